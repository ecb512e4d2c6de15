// Seal and Open of a file-transfer reply (one 1 MiB chunk as Base64 inside the reply object)
// against the bare XChaCha20-Poly1305 over the same number of bytes, timed in the same loop.
// The Base64 and JSON columns show where the rest of the time goes. e2e_faults counts the page
// faults of one call: fresh memory costs about as much as the whole encryption on a virtual
// machine, so a call that stops reusing its buffers shows there first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <sys/resource.h>

#include "core/encoding.h"
#include "core/json.h"
#include "e2e/e2e.h"

namespace tarnu::e2e {
namespace {

constexpr std::size_t kChunk = 1 << 20;

double cpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

long pageFaults() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// The fastest of all runs of one operation, in seconds of the thread's CPU time, so that other
// work on a busy machine does not distort the comparison; and the page faults of an average run.
class Fastest {
 public:
  template <class F>
  void time(F&& f) {
    const long faults = pageFaults();
    const double start = cpuSeconds();
    benchmark::DoNotOptimize(f());
    last_ = cpuSeconds() - start;
    best_ = std::min(best_, last_);
    faults_ += pageFaults() - faults;
    ++runs_;
  }
  double last() const { return last_; }
  double best() const { return best_; }
  double faultsPerRun() const { return runs_ == 0 ? 0 : static_cast<double>(faults_) / runs_; }

 private:
  double last_ = 0;
  double best_ = 1e9;
  long faults_ = 0;
  long runs_ = 0;
};

// The reply to a file_get request: its output text is the chunk record as JSON.
core::Json chunkReply() {
  const core::Json chunk = {{"data", core::base64Encode(core::randomBytes(kChunk))},
                            {"eof", false},
                            {"name", "archive.zip"},
                            {"size", 8 * kChunk}};
  return {{"output", core::dump(chunk)}};
}

struct Sides {
  std::shared_ptr<Session> console;
  std::shared_ptr<Session> agent;
};

Sides agree() {
  const KeyPair consoleKeys = *NewKeyPair();
  const KeyPair agentKeys = *NewKeyPair();
  const std::string c = consoleKeys.Public();
  const std::string a = agentKeys.Public();
  return {*Derive(consoleKeys, a, c, a, "123456789", true),
          *Derive(agentKeys, c, c, a, "123456789", false)};
}

void report(benchmark::State& state, const Fastest& aead, const Fastest& subject,
            const Fastest& base64, const Fastest& json) {
  state.counters["aead_ms"] = 1e3 * aead.best();
  state.counters["e2e_ms"] = 1e3 * subject.best();
  state.counters["base64_ms"] = 1e3 * base64.best();
  state.counters["json_ms"] = 1e3 * json.best();
  state.counters["ratio"] = subject.best() / aead.best();
  state.counters["e2e_faults"] = subject.faultsPerRun();
}

void sealReply(benchmark::State& state) {
  auto [console, agent] = agree();
  const core::Json reply = chunkReply();
  const std::size_t envelopeSize = core::dump(reply).size() + 64;
  const std::string plain(envelopeSize, 'x');
  const core::Bytes nonce = core::randomBytes(kNonceSize);
  const Key key = *toKey(core::randomBytes(kKeySize));
  core::Bytes out(kNonceSize + envelopeSize + kTagSize);

  Fastest aead, seal, base64, json;
  for (auto _ : state) {
    aead.time([&] {
      aeadEncrypt(key, NonceView(nonce.data(), kNonceSize), core::asBytes(plain), "aad",
                  std::span(out).subspan(kNonceSize));
      return out[kNonceSize];
    });
    seal.time([&] {
      auto sealed = agent->Seal("file_get", reply, 1);
      if (!sealed) std::abort();
      return sealed->text.size();
    });
    base64.time([&] { return core::base64Encode(out).size(); });
    json.time([&] { return core::dump(reply).size(); });
    state.SetIterationTime(seal.last());
  }
  report(state, aead, seal, base64, json);
}

void openReply(benchmark::State& state) {
  auto [console, agent] = agree();
  const core::Json reply = chunkReply();
  const std::string sealedText = agent->Seal("file_get", reply, 1)->text;
  const core::Bytes sealed = *core::base64Decode(sealedText);
  const std::string envelope(sealed.size() - kNonceSize - kTagSize, 'x');
  const Key key = *toKey(core::randomBytes(kKeySize));
  core::Bytes ciphertext(envelope.size() + kTagSize);
  aeadEncrypt(key, NonceView(sealed.data(), kNonceSize), core::asBytes(envelope), "aad",
              ciphertext);
  core::Bytes plain(envelope.size());
  const std::string envelopeJson = core::dump({{"s", "0011223344556677"}, {"n", 1}, {"b", reply}});
  if (!core::rawMembers(envelopeJson)) std::abort();

  Fastest aead, open, base64, json;
  for (auto _ : state) {
    aead.time([&] {
      if (!aeadDecrypt(key, NonceView(sealed.data(), kNonceSize), ciphertext, "aad", plain)) {
        std::abort();
      }
      return plain[0];
    });
    open.time([&] {
      // Not strict: the same sealed text is opened again in every round.
      auto opened = console->Open("file_get", sealedText, false);
      if (!opened) std::abort();
      return opened->payload.size();
    });
    base64.time([&] { return core::base64Decode(sealedText)->size(); });
    json.time([&] { return core::rawMembers(envelopeJson)->size(); });
    state.SetIterationTime(open.last());
  }
  report(state, aead, open, base64, json);
}

BENCHMARK(sealReply)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(openReply)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tarnu::e2e

BENCHMARK_MAIN();
