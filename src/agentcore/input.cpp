#include "agentcore/input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "agentcore/capture.h"
#include "agentcore/permissions.h"
#include "version/version.h"

namespace tarnu::agentcore {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

int toInt(std::int64_t value) {
  constexpr std::int64_t lo = std::numeric_limits<int>::min();
  constexpr std::int64_t hi = std::numeric_limits<int>::max();
  return static_cast<int>(value < lo ? lo : (value > hi ? hi : value));
}

// A decimal floating-point number; 0 when unreadable or not a number.
double parseFloat(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return 0;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
    used += cp < 0x10000 ? 1 : 2;
    if (used > units) break;
    pos += len;
  }
  text.resize(pos);
  return text;
}

void postKey(const core::ContextPtr& ctx, platform::Bridge& bridge, const InputEvent& ev) {
  platform::EventFlags flags = 0;
  if (ev.shift) flags |= platform::kFlagShift;
  if (ev.ctrl) flags |= platform::kFlagControl;
  if (ev.alt) flags |= platform::kFlagAlternate;
  if (ev.meta) flags |= platform::kFlagCommand;
  const auto& table = keyCodes();
  auto found = table.find(ev.key);
  if (found == table.end()) found = table.find(lower(ev.key));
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
                                     const InputEvent& ev) {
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
    for (int i = 1; i <= ev.clicks && !ctx->done(); ++i) {
      mouse(down, i);
      mouse(up, i);
    }
  } else if (ev.kind == "scroll") {
    // Negated in 64 bits, so the most negative distance cannot overflow.
    auto negated = [](int v) { return toInt(-static_cast<std::int64_t>(v)); };
    bridge.trnScroll(negated(ev.dy), negated(ev.dx));
  } else if (ev.kind == "key") {
    postKey(ctx, bridge, ev);
  } else if (ev.kind == "text") {
    typeText(ctx, bridge, ev.text);
  } else {
    return core::Error{kUnknownInputKind};
  }
  // What the platform could not post (control not granted, a character no key types).
  if (std::string why = bridge.takeError(); !why.empty()) return core::Error{why};
  return std::nullopt;
}

std::u16string utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decodeAt(text, pos);
    pos += len;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

void typeText(const core::ContextPtr& ctx, platform::Bridge& bridge, std::string_view text) {
  for (char16_t unit : utf16(text)) {
    if (ctx->done()) return;
    bridge.trnType(&unit, 1);
  }
}

bool isChar(std::string_view key) {
  if (key.empty()) return false;
  return decodeAt(key, 0).second == key.size();
}

std::string lower(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::map<std::string, platform::KeyCode>& macKeyCodes() {
  static const std::map<std::string, platform::KeyCode> table = {
      {"Enter", 36},
      {"Tab", 48},
      {" ", 49},
      {"Backspace", 51},
      {"Escape", 53},
      {"Delete", 117},
      {"Home", 115},
      {"End", 119},
      {"PageUp", 116},
      {"PageDown", 121},
      {"ArrowLeft", 123},
      {"ArrowRight", 124},
      {"ArrowDown", 125},
      {"ArrowUp", 126},
      {"F1", 122},
      {"F2", 120},
      {"F3", 99},
      {"F4", 118},
      {"F5", 96},
      {"F6", 97},
      {"F7", 98},
      {"F8", 100},
      {"F9", 101},
      {"F10", 109},
      {"F11", 103},
      {"F12", 111},
      // Character keys: the key of the US layout that types the character unshifted.
      {"a", 0},
      {"s", 1},
      {"d", 2},
      {"f", 3},
      {"h", 4},
      {"g", 5},
      {"z", 6},
      {"x", 7},
      {"c", 8},
      {"v", 9},
      {"b", 11},
      {"q", 12},
      {"w", 13},
      {"e", 14},
      {"r", 15},
      {"y", 16},
      {"t", 17},
      {"1", 18},
      {"2", 19},
      {"3", 20},
      {"4", 21},
      {"6", 22},
      {"5", 23},
      {"=", 24},
      {"9", 25},
      {"7", 26},
      {"-", 27},
      {"8", 28},
      {"0", 29},
      {"]", 30},
      {"o", 31},
      {"u", 32},
      {"[", 33},
      {"i", 34},
      {"p", 35},
      {"l", 37},
      {"j", 38},
      {"'", 39},
      {"k", 40},
      {";", 41},
      {"\\", 42},
      {",", 43},
      {"/", 44},
      {"n", 45},
      {"m", 46},
      {".", 47},
      {"`", 50},
  };
  return table;
}

const std::map<std::string, platform::KeyCode>& x11KeySyms() {
  // The same keys as X keysyms: the named keys from the 0xff00 block, and every character key
  // as its own Latin-1 keysym, which equals its code.
  static const std::map<std::string, platform::KeyCode> table = [] {
    std::map<std::string, platform::KeyCode> t = {
        {"Enter", 0xff0d},     {"Tab", 0xff09},      {" ", 0x0020},         {"Backspace", 0xff08},
        {"Escape", 0xff1b},    {"Delete", 0xffff},   {"Home", 0xff50},      {"End", 0xff57},
        {"PageUp", 0xff55},    {"PageDown", 0xff56}, {"ArrowLeft", 0xff51}, {"ArrowRight", 0xff53},
        {"ArrowDown", 0xff54}, {"ArrowUp", 0xff52},
    };
    for (int i = 0; i < 12; ++i) {
      t["F" + std::to_string(i + 1)] = static_cast<platform::KeyCode>(0xffbe + i);  // XK_F1 …
    }
    for (const auto& [name, code] : macKeyCodes()) {
      if (name.size() == 1 && name != " ") t[name] = static_cast<unsigned char>(name[0]);
    }
    return t;
  }();
  return table;
}

const std::map<std::string, platform::KeyCode>& keyCodes() {
  static const bool mac = std::string_view(version::kOS) == "darwin";
  return mac ? macKeyCodes() : x11KeySyms();
}

}  // namespace tarnu::agentcore
