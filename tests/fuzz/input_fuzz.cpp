// An input event from any arguments ("key=value" lines): parseInput never fails and keeps its
// values in range, and posting it through a bridge costs a bounded number of events. Valid
// UTF-8 typed as text goes out as exactly its code points.
#include <cmath>

#include "agentcore/input.h"
#include "core/encoding.h"
#include "fuzz/fuzz_check.h"
#include "support/platform_fake/fake_bridge.h"
#include "support/platform_fake/fake_desktop_actions.h"

namespace {

using namespace tarnu;

core::StringMap argsOf(std::string_view text) {
  core::StringMap args;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const auto eq = line.find('=');
    if (eq != std::string_view::npos) args[std::string(line.substr(0, eq))] = line.substr(eq + 1);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return args;
}

// Code points back to UTF-8, the plain way, for valid input only.
std::string utf8Of(const std::u32string& codePoints) {
  std::string out;
  for (char32_t cp : codePoints) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::StringMap args = argsOf(fuzzText(data, size));
  const agentcore::InputEvent ev = agentcore::parseInput(args);
  FUZZ_CHECK(std::isfinite(ev.x) && ev.x >= 0 && ev.x <= 1);
  FUZZ_CHECK(std::isfinite(ev.y) && ev.y >= 0 && ev.y <= 1);
  FUZZ_CHECK(ev.clicks >= 1 && ev.clicks <= agentcore::kMaxClicks);

  const std::u32string codePoints = agentcore::codePoints(ev.text);
  FUZZ_CHECK(codePoints.size() <= ev.text.size());
  if (core::validUtf8(ev.text)) FUZZ_CHECK(utf8Of(codePoints) == ev.text);

  platform::FakeBridge bridge;
  bridge.setDisplays({{.id = 1, .width = 1920, .height = 1080},
                      {.id = 2, .x = 1920, .width = 1280, .height = 1024}});
  const platform::FakeDesktopActions actions;
  auto error = agentcore::sendInput(core::Context::background(), bridge, actions.keyCodes(), ev);
  const auto events = bridge.events();
  if (error) FUZZ_CHECK(events.empty());
  const std::size_t bound = std::max<std::size_t>(1 + 2 * agentcore::kMaxClicks,
                                                  2 * (ev.text.size() + ev.key.size()) + 2);
  FUZZ_CHECK(events.size() <= bound);
  for (const auto& e : events) {
    if (e.kind != platform::FakeBridge::Event::Kind::Mouse) continue;
    FUZZ_CHECK(e.x >= 0 && e.x <= 1920 + 1280 && e.y >= 0 && e.y <= 1080);
  }
  return 0;
}
