/*
 * Turns one input event, given as a map of strings, into mouse, scroll, key and text calls on the
 * platform bridge. parseInput comes first and brings the numbers and the text into range;
 * sendInput then checks the control permission, maps the pointer position onto a display and posts
 * what the event's kind asks for. Cutting, typing and the single-character test all decode UTF-8
 * with decodeAt, so they agree on where a character ends. No state is kept here between events: a
 * press and its release may come as separate ones.
 */
#include "agentcore/input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "agentcore/capture.h"
#include "agentcore/permissions.h"

namespace tarnu::agentcore {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Saturates instead of wrapping: negating -2147483648 gives 2147483648 in 64 bits, which becomes
// 2147483647 here.
int toInt(std::int64_t value) {
  constexpr std::int64_t lo = std::numeric_limits<int>::min();
  constexpr std::int64_t hi = std::numeric_limits<int>::max();
  return static_cast<int>(value < lo ? lo : (value > hi ? hi : value));
}

// A decimal floating-point number; 0 when unreadable or not a number.
double parseFloat(std::string_view text) {
  // from_chars accepts a minus but no leading plus, so one is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return 0;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "0.5x" gives 0. NaN is caught here because both
  // comparisons in clampUnit are false for it and would let it through.
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(value)) return 0;
  return value;
}

// A modifier key is held for "true" and, as the viewer sends it, for "1".
bool held(const Args& args, const char* key) { return args.flag(key) || args.str(key) == "1"; }

double clampUnit(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// The code point starting at text[pos] and its length in bytes; an invalid or cut-off sequence
// is one byte standing for U+FFFD.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this many bytes; the check after the loop uses it
    // to reject overlong forms. The bytes C0 AF decode to 0x2F, below 0x80, and so count as
    // invalid.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (pos + len > text.size()) return {kReplacement, 1};
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, len};
}

// The longest start of text that is whole characters and at most `units` UTF-16 code units.
std::string cutToUnits(std::string text, std::size_t units) {
  if (text.size() <= units) return text;  // never more units than bytes
  std::size_t pos = 0;
  for (std::size_t used = 0; pos < text.size();) {
    auto [cp, len] = decodeAt(text, pos);
    // Code points from 0x10000 up take a surrogate pair in UTF-16. With a limit of 2, "a" followed
    // by an emoji would need 3 units, so only the "a" stays.
    used += cp < 0x10000 ? 1 : 2;
    if (used > units) break;
    pos += len;
  }
  text.resize(pos);
  return text;
}

void postKey(const core::ContextPtr& ctx, platform::Bridge& bridge, const platform::KeyTable& table,
             const InputEvent& ev) {
  platform::EventFlags flags = 0;
  if (ev.shift) flags |= platform::kFlagShift;
  if (ev.ctrl) flags |= platform::kFlagControl;
  if (ev.alt) flags |= platform::kFlagAlternate;
  if (ev.meta) flags |= platform::kFlagCommand;
  auto found = table.find(ev.key);
  // The exact spelling wins; lower case is only the second try, so Ctrl with "C" can still find an
  // entry for "c".
  if (found == table.end()) found = table.find(lower(ev.key));
  // A single character goes out as a key press only together with ctrl, alt or meta; otherwise it
  // is typed as text, even if the table has it. A longer name missing from the table posts
  // nothing.
  if (found != table.end() && (!isChar(ev.key) || ev.ctrl || ev.alt || ev.meta)) {
    bridge.trnKey(found->second, 1, flags);
    bridge.trnKey(found->second, 0, flags);
    return;
  }
  // A character already is what is meant, so shift plays no part ("A" types a capital A).
  if (isChar(ev.key)) typeText(ctx, bridge, ev.key);
}

}  // namespace

InputEvent parseInput(const core::StringMap& map) {
  const Args args(map);
  InputEvent ev;
  ev.kind = args.str("kind");
  ev.display = args.integer("display");
  ev.x = clampUnit(parseFloat(args.str("x")));
  ev.y = clampUnit(parseFloat(args.str("y")));
  ev.button = args.integer("button");
  // At least one click, so a count of 0 still clicks once.
  ev.clicks = std::clamp(args.integer("clicks"), 1, kMaxClicks);
  ev.dy = std::clamp(args.integer("dy"), -kMaxScrollDistance, kMaxScrollDistance);
  ev.dx = std::clamp(args.integer("dx"), -kMaxScrollDistance, kMaxScrollDistance);
  ev.key = args.str("key");
  ev.ctrl = held(args, "ctrl");
  ev.alt = held(args, "alt");
  ev.shift = held(args, "shift");
  ev.meta = held(args, "meta");
  ev.text = cutToUnits(args.str("text"), kMaxTextUnits);
  return ev;
}

// Scales the fractions by the display's size and adds its origin: x 0.5 on a display 1280 wide
// starting at 1920 gives 2560. An index out of range falls back to the first display.
std::pair<double, double> displayPoint(platform::Bridge& bridge, int display, double x, double y) {
  auto ids = displayIDs(bridge);
  if (display < 0 || static_cast<std::size_t>(display) >= ids.size()) display = 0;
  if (!ids.empty()) {
    double ox = 0, oy = 0, w = 0, h = 0;
    bridge.trnBounds(ids[static_cast<std::size_t>(display)], ox, oy, w, h);
    return {x * w + ox, y * h + oy};
  }
  double w = 0, h = 0;
  bridge.trnDisplay(w, h);
  return {x * w, y * h};
}

std::optional<core::Error> sendInput(const core::ContextPtr& ctx, platform::Bridge& bridge,
                                     const platform::KeyTable& keys, const InputEvent& ev) {
  if (bridge.trnAXTrusted(0) == 0) return core::Error{kControlPermissionError};
  auto [px, py] = displayPoint(bridge, ev.display, ev.x, ev.y);
  const bool right = ev.button == 2;
  const std::uint32_t button = right ? platform::kMouseButtonRight : platform::kMouseButtonLeft;
  const std::uint32_t down = right ? platform::kRightMouseDown : platform::kLeftMouseDown;
  const std::uint32_t up = right ? platform::kRightMouseUp : platform::kLeftMouseUp;
  auto mouse = [&](std::uint32_t type, int clickState) {
    bridge.trnMouse(type, px, py, button, clickState);
  };

  if (ev.kind == "move") {
    mouse(platform::kMouseMoved, 1);
  } else if (ev.kind == "down") {
    mouse(down, 1);
  } else if (ev.kind == "up") {
    mouse(up, 1);
  } else if (ev.kind == "drag") {
    mouse(platform::kLeftMouseDragged, 1);
  } else if (ev.kind == "click") {
    mouse(platform::kMouseMoved, 1);
    // The click state counts up with each pair, which marks the second as a double click. ctx is
    // checked only between pairs, so no button stays pressed when it ends.
    for (int i = 1; i <= ev.clicks && !ctx->done(); ++i) {
      mouse(down, i);
      mouse(up, i);
    }
  } else if (ev.kind == "scroll") {
    // Negated in 64 bits, so the most negative distance cannot overflow.
    auto negated = [](int v) { return toInt(-static_cast<std::int64_t>(v)); };
    bridge.trnScroll(negated(ev.dy), negated(ev.dx));
  } else if (ev.kind == "key") {
    postKey(ctx, bridge, keys, ev);
  } else if (ev.kind == "text") {
    typeText(ctx, bridge, ev.text);
  } else {
    return core::Error{kUnknownInputKind};
  }
  // What the platform could not post (control not granted, a character no key types).
  if (std::string why = bridge.takeError(); !why.empty()) return core::Error{why};
  return std::nullopt;
}

std::u32string codePoints(std::string_view text) {
  std::u32string out;
  // Enough for any input, as each code point uses up at least one byte.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decodeAt(text, pos);
    pos += len;
    out.push_back(cp);
  }
  return out;
}

void typeText(const core::ContextPtr& ctx, platform::Bridge& bridge, std::string_view text) {
  for (char32_t cp : codePoints(text)) {
    if (ctx->done()) return;
    // One character per call lets ctx stop a long text midway; the rest is dropped without an
    // error from here.
    bridge.trnType(&cp, 1);
  }
}

bool isChar(std::string_view key) {
  if (key.empty()) return false;
  // "é" is two bytes but one character, so it passes, while "Enter" does not.
  return decodeAt(key, 0).second == key.size();
}

std::string lower(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    // Only ASCII letters change; bytes of longer UTF-8 sequences lie outside this range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tarnu::agentcore
