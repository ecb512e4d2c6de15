#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agentcore/args.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/bridge.h"
#include "platform/desktop_actions.h"

namespace tarnu::agentcore {

// One input event of the supporter, parsed from its flat map of strings.
struct InputEvent {
  std::string kind;  // "move", "down", "up", "click", "drag", "scroll", "key", "text"
  int display = 0;
  double x = 0;  // fraction of the display's width, 0 … 1
  double y = 0;  // fraction of the display's height, 0 … 1
  int button = 0;
  int clicks = 1;
  int dy = 0;
  int dx = 0;
  std::string key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  std::string text;
};

// A click count beyond any the desktop tells apart; keeps one request from posting millions of
// events.
inline constexpr int kMaxClicks = 10;
// The longest scroll of one event, in pixels (about 100 wheel clicks), and the most UTF-16 code
// units one text event types: one event never posts more than a person could wait for.
inline constexpr int kMaxScrollDistance = 5000;
inline constexpr std::size_t kMaxTextUnits = 65536;

inline constexpr const char* kUnknownInputKind = "unknown input kind";

// Never fails: what cannot be read counts as 0 (clicks as 1); x and y are clamped to 0 … 1, the
// clicks, scroll distances and text to the limits above.
InputEvent parseInput(const core::StringMap& args);

// Injects the event through the bridge, a key as its code in `keys`; the error when input may not
// be posted or the kind is unknown, and then nothing is posted. Posting stops between two platform
// events once ctx ends.
std::optional<core::Error> sendInput(const core::ContextPtr& ctx, platform::Bridge& bridge,
                                     const platform::KeyTable& keys, const InputEvent& ev);

// A fractional position on display number `display` (the first display when there is no such
// one) in the global display space.
std::pair<double, double> displayPoint(platform::Bridge& bridge, int display, double x, double y);

// Types the text as Unicode keyboard events, one code point per event pair, until ctx ends.
void typeText(const core::ContextPtr& ctx, platform::Bridge& bridge, std::string_view text);

// True when key is exactly one Unicode character.
bool isChar(std::string_view key);
// The lower-case form of key, for the second lookup in the key table.
std::string lower(std::string_view key);

// The code points of UTF-8 text; invalid sequences become U+FFFD.
std::u32string codePoints(std::string_view text);

}  // namespace tarnu::agentcore
