#pragma once

namespace tarnu::platform {

// Scroll distances in pixels as wheel clicks: small distances add up until they make a click, so
// that a touchpad's many small steps scroll too. Not safe for concurrent use.
class ScrollAccumulator {
 public:
  // Scroll distance of one wheel click: toolkits scroll about three lines per click.
  static constexpr int kPixelsPerClick = 50;

  struct Clicks {
    int vertical = 0, horizontal = 0;
    bool operator==(const Clicks&) const = default;
  };

  // The whole clicks the distances complete, with the signs of the distances; the rest is kept.
  Clicks add(int vertical, int horizontal) {
    return {take(restVertical_, vertical), take(restHorizontal_, horizontal)};
  }

 private:
  static int take(int& rest, int pixels) {
    rest += pixels;
    const int clicks = rest / kPixelsPerClick;
    rest -= clicks * kPixelsPerClick;
    return clicks;
  }

  int restVertical_ = 0, restHorizontal_ = 0;
};

}  // namespace tarnu::platform
