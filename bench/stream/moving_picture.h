#pragma once

// The moving picture of the stream benchmarks: a photo-like picture (smooth colour fields with a
// fine grain, which JPEG cannot make trivially small) that repeats every `period` pixels sideways,
// so that panning can go on for ever: every wave has a whole number of cycles across the period.
#include <cmath>
#include <cstdint>

namespace tarnu::bench {

inline constexpr int kPanRate = 60;  // pictures per second
inline constexpr int kPanStep = 8;   // pixels the picture moves per picture
// The scrolling page moves up by this many pixels per picture (240 a second) and repeats after
// kPagePeriod rows.
inline constexpr int kScrollStep = 4;
inline constexpr int kPagePeriod = 2016;

inline std::uint32_t grain(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = x * 374761393u + y * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

inline std::uint8_t clampByte(double v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The picture's pixel as 0xRRGGBB.
inline unsigned long photo(int x, int y, int period, int height) {
  constexpr double kPi = 3.14159265358979323846;
  const double u = 2 * kPi * x / period;
  const double v = kPi * y / height;
  const double sky = 0.5 + 0.5 * std::sin(u * 2 + v * 1.5);
  const double hills = 0.5 + 0.5 * std::sin(u * 5 - v * 3 + std::sin(u * 3) * 1.2);
  const double ripple = 0.5 + 0.5 * std::sin(u * 23 + v * 17);
  const int g = static_cast<int>(grain(static_cast<std::uint32_t>(x), y) % 25) - 12;
  const std::uint8_t r = clampByte(40 + 150 * sky + 40 * ripple * hills + g);
  const std::uint8_t gr = clampByte(60 + 120 * hills + 30 * v + g);
  const std::uint8_t b = clampByte(200 - 120 * hills + 50 * sky * ripple + g);
  return static_cast<unsigned long>(r) << 16 | static_cast<unsigned long>(gr) << 8 | b;
}

// A page of text as 0xRRGGBB: dark glyphs of one-pixel strokes on white in lines of 21 pixels
// between margins, a grey side bar, headings now and then. Repeats every kPagePeriod rows.
inline unsigned long page(int x, int y, int width) {
  y %= kPagePeriod;
  if (x < width / 6) return 0xeceef2;
  if (x < width / 6 + 40 || x > width * 5 / 6) return 0xffffff;
  const int line = y / 21, cy = y % 21, cx = (x - width / 6) % 9;
  const std::uint32_t words = grain(static_cast<std::uint32_t>(line), 7);
  const int length = width * (30 + static_cast<int>(words % 50)) / 100;
  if (x - width / 6 - 40 > length || line % 12 == 11) return 0xffffff;  // line end, paragraph
  const std::uint32_t g = grain(static_cast<std::uint32_t>((x - width / 6) / 9), line);
  if (g % 6 == 0) return 0xffffff;  // a space
  const bool heading = line % 12 == 0;
  const bool ink =
      (cy >= 4 && cy < 16) &&
      (((g & 1) && cx == 1) || ((g & 2) && cx == 6) || ((g & 4) && cy == 9 && cx >= 1 && cx <= 6) ||
       ((g & 8) && cy == 15 && cx >= 1 && cx <= 6) || (heading && cx == 2));
  if (!ink) return 0xffffff;
  return heading ? 0x1a4a9a : (g & 16) ? 0x202020 : 0x606060;  // anti-aliased edges are grey
}

}  // namespace tarnu::bench
