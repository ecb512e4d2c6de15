// Parsing cost of the largest message the relay may send (4 MiB): the worst shape, an object with
// as many keys as fit, against one string of the same size. Both should be linear in the size.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"

namespace {

constexpr std::size_t kMessageSize = 4 * 1024 * 1024;

// {"k0":0,"k1":0,...} up to about kMessageSize bytes (about 400,000 keys).
std::string manyKeys() {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < kMessageSize - 32; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":0";
  }
  return text + "}";
}

std::string oneString() { return "{\"s\":\"" + std::string(kMessageSize - 8, 'a') + "\"}"; }

void parseText(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto parsed = tarnu::core::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The baseline.
void BM_ParseOneString(benchmark::State& state) { parseText(state, oneString()); }
// Goal: at most 5 times the baseline.
void BM_ParseManyKeys(benchmark::State& state) { parseText(state, manyKeys()); }

BENCHMARK(BM_ParseOneString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
