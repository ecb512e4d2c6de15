// Encoder cost against what it cannot beat, measured in the same run on screen-like frames:
// an unchanged frame against one memcmp of its bytes, a key frame against one TurboJPEG
// compression of the whole frame with the same settings (and the speed-up of encoding its tiles on
// all cores over one), and a typical update. Each ratio is the encoder's time over the baseline's.
// Then the video encoders against the tiles on the live benchmark's moving picture at 1080p and
// 30 frames a second: CPU per frame (all threads) and bytes per frame of each.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "core/image.h"
#include "cpu_time.h"
#include "moving_picture.h"
#include "stream/encoder.h"
#include "stream/video_encoder.h"

namespace tarnu::stream {
namespace {

using core::Image;
using Clock = std::chrono::steady_clock;

struct Rgb {
  std::uint8_t r, g, b;
};

void fill(const Image& image, int x, int y, int w, int h, Rgb c) {
  for (int j = std::max(0, y); j < std::min(image.height(), y + h); ++j) {
    std::uint8_t* p = image.row(j) + std::max(0, x) * 4;
    for (int i = std::max(0, x); i < std::min(image.width(), x + w); ++i, p += 4) {
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  }
}

std::uint32_t hash(std::uint32_t a, std::uint32_t b) {
  std::uint32_t h = a * 2654435761u ^ (b + 0x9E3779B9u) * 40503u;
  return h ^ (h >> 15);
}

// Lines of text: glyphs of one-pixel strokes with a grey edge, as anti-aliased text looks.
void text(const Image& image, int x, int y, int w, int h, int seed) {
  constexpr int kGlyphW = 8, kLine = 18;
  for (int line = 0; line + kLine <= h; line += kLine) {
    const int length = w * (50 + static_cast<int>(hash(line, seed) % 50)) / 100;
    for (int gx = 0; gx + kGlyphW <= length; gx += kGlyphW) {
      const std::uint32_t g = hash(gx + seed, line);
      if (g % 7 == 0) continue;  // a space
      const int top = y + line + 3, left = x + gx;
      auto ink = [&](int i, int j, std::uint8_t v) {
        std::uint8_t* p = image.row(top + j) + (left + i) * 4;
        p[0] = std::min(p[0], v), p[1] = std::min(p[1], v), p[2] = std::min(p[2], v);
      };
      for (int j = 0; j < 11; ++j) {
        if (g & 1) ink(1, j, 40), ink(2, j, 150);
        if (g & 2) ink(5, j, 40), ink(6, j, 150);
      }
      for (int i = 1; i < 6; ++i) {
        if (g & 4) ink(i, 5, 40);
        if (g & 8) ink(i, 10, 40);
        if (g & 16) ink(i, 0, 60);
      }
    }
  }
}

// A desktop: gradient wallpaper, a task bar, and windows with title bars, side bars, buttons and
// text. `seed` changes the text only.
Image desktop(int width, int height, int seed = 0) {
  Image image = Image::create(width, height);
  for (int j = 0; j < height; ++j) {
    std::uint8_t* p = image.row(j);
    for (int i = 0; i < width; ++i, p += 4) {
      p[0] = static_cast<std::uint8_t>(20 + 60 * j / height);
      p[1] = static_cast<std::uint8_t>(60 + 80 * i / width);
      p[2] = static_cast<std::uint8_t>(120 + 100 * (i + j) / (width + height));
      p[3] = 255;
    }
  }
  fill(image, 0, height - 40, width, 40, {32, 34, 40});
  struct Window {
    int x, y, w, h;
  };
  const Window windows[] = {{width / 20, height / 15, width / 2, height * 2 / 3},
                            {width * 2 / 5, height / 4, width / 2, height / 2},
                            {width * 3 / 4, height / 10, width / 5, height / 3}};
  int n = 0;
  for (const Window& win : windows) {
    fill(image, win.x - 1, win.y - 1, win.w + 2, win.h + 2, {90, 90, 96});
    for (int j = 0; j < 32; ++j) {
      fill(image, win.x, win.y + j, win.w, 1,
           {static_cast<std::uint8_t>(200 - j), static_cast<std::uint8_t>(205 - j), 215});
    }
    fill(image, win.x + win.w - 28, win.y + 8, 16, 16, {220, 80, 70});
    fill(image, win.x, win.y + 32, win.w, win.h - 32, {250, 250, 250});
    fill(image, win.x, win.y + 32, win.w / 5, win.h - 32, {236, 238, 242});
    text(image, win.x + 8, win.y + 44, win.w / 5 - 16, win.h - 60, 100 + n);
    text(image, win.x + win.w / 5 + 12, win.y + 44, win.w * 4 / 5 - 24, win.h - 100, seed + n);
    fill(image, win.x + win.w - 110, win.y + win.h - 44, 96, 30, {40, 110, 220});
    ++n;
  }
  return image;
}

// The shortest of all runs of one step: other processes on the machine only ever add time, so the
// minimum is the figure that repeats.
class Fastest {
 public:
  template <class F>
  auto time(F&& step) {
    const auto start = Clock::now();
    auto result = step();
    seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    best_ = std::min(best_, seconds_);
    return result;
  }
  double last() const { return seconds_; }
  double best() const { return best_; }

 private:
  double seconds_ = 0;
  double best_ = 1e9;
};

// One TurboJPEG compression of the whole frame, with the encoder's settings.
class WholeFrameJpeg {
 public:
  explicit WholeFrameJpeg(const Image& frame)
      : tj_(tjInitCompress()), out_(tjBufSize(frame.width(), frame.height(), TJSAMP_420)) {}
  ~WholeFrameJpeg() { tjDestroy(tj_); }
  unsigned long compress(const Image& frame) {
    unsigned char* jpeg = out_.data();
    unsigned long size = out_.size();
    if (tjCompress2(tj_, frame.data(), frame.width(), static_cast<int>(frame.stride()),
                    frame.height(), TJPF_RGBA, &jpeg, &size, TJSAMP_420, kJpegQuality,
                    TJFLAG_NOREALLOC) != 0) {
      std::abort();
    }
    return size;
  }

 private:
  tjhandle tj_;
  std::vector<std::uint8_t> out_;
};

std::size_t bytesOf(const std::vector<Message>& messages) {
  std::size_t n = 0;
  for (const Message& m : messages) n += m.size();
  return n;
}

std::vector<Message> encodeOrDie(Encoder& encoder, const Image& frame, bool key) {
  auto messages = encoder.Encode(frame, key);
  if (!messages) std::abort();
  return std::move(*messages);
}

// Times in milliseconds and the ratio of the encoder's time to the baseline's.
void report(benchmark::State& state, const char* baseline, const Fastest& base,
            const Fastest& encode) {
  state.counters[std::string(baseline) + "_ms"] = 1e3 * base.best();
  state.counters["encode_ms"] = 1e3 * encode.best();
  state.counters["ratio"] = encode.best() / base.best();
}

// Unchanged frame: Encode against one memcmp of the frame's bytes with an equal copy.
void unchangedFrame(benchmark::State& state) {
  const Image frame = desktop(state.range(0), state.range(1));
  const std::vector<std::uint8_t> copy(frame.data(), frame.data() + frame.size());
  Encoder encoder;
  encodeOrDie(encoder, frame, true);
  Fastest memcmp, encode;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        memcmp.time([&] { return std::memcmp(frame.data(), copy.data(), copy.size()); }));
    if (!encode.time([&] { return encodeOrDie(encoder, frame, false); }).empty()) std::abort();
    state.SetIterationTime(encode.last());
  }
  report(state, "memcmp", memcmp, encode);
}

// Key frame: Encode against one compression of the whole frame, on all cores and on one.
void keyFrame(benchmark::State& state) {
  const Image frame = desktop(state.range(0), state.range(1));
  WholeFrameJpeg whole(frame);
  Encoder encoder;
  Encoder serialEncoder(1);
  Fastest jpeg, encode, serial;
  std::size_t jpegBytes = 0, encodeBytes = 0;
  for (auto _ : state) {
    jpegBytes = jpeg.time([&] { return whole.compress(frame); });
    encodeBytes = bytesOf(encode.time([&] { return encodeOrDie(encoder, frame, true); }));
    serial.time([&] { return encodeOrDie(serialEncoder, frame, true); });
    state.SetIterationTime(encode.last());
  }
  report(state, "jpeg", jpeg, encode);
  state.counters["serial_ms"] = 1e3 * serial.best();
  state.counters["serial_ratio"] = serial.best() / jpeg.best();
  state.counters["speedup"] = serial.best() / encode.best();
  state.counters["jpeg_kB"] = jpegBytes / 1e3;
  state.counters["encode_kB"] = encodeBytes / 1e3;
}

// A typical update: a 400×300 region changes between two frames, for instance a scrolled text.
void typicalUpdate(benchmark::State& state) {
  const int w = state.range(0), h = state.range(1);
  const Image before = desktop(w, h);
  const Image after = desktop(w, h);
  const int x = w / 2 - 130, y = h / 2 - 120;
  fill(after, x, y, 400, 300, {250, 250, 250});
  text(after, x, y, 400, 300, 7);
  WholeFrameJpeg whole(before);
  Encoder encoder;
  encodeOrDie(encoder, before, true);
  Fastest jpeg, encode;
  std::size_t bytes = 0, tiles = 0;
  bool flip = false;
  for (auto _ : state) {
    jpeg.time([&] { return whole.compress(before); });
    flip = !flip;
    auto messages = encode.time([&] { return encodeOrDie(encoder, flip ? after : before, false); });
    state.SetIterationTime(encode.last());
    bytes += bytesOf(messages);
    tiles += messages.size() - 1;
  }
  report(state, "jpeg", jpeg, encode);
  state.counters["update_kB"] = bytes / 1e3 / state.iterations();
  state.counters["tiles"] = static_cast<double>(tiles) / state.iterations();
}

void sizes(benchmark::internal::Benchmark* b) {
  // Long enough to catch runs that no other process on the machine interrupted.
  b->Args({1920, 1080})
      ->Args({2880, 1800})
      ->UseManualTime()
      ->MinTime(2)
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(unchangedFrame)->Apply(sizes);
BENCHMARK(keyFrame)->Apply(sizes);
BENCHMARK(typicalUpdate)->Apply(sizes);

// The moving picture panning as the live benchmark's capture sees it at 30 frames a second:
// two periods side by side, each frame a window into them two drawing steps further on.
class Pan {
 public:
  Pan(int width, int height) : width_(width), height_(height) {
    strip_ = Image::create(2 * width, height);
    for (int j = 0; j < height; ++j) {
      std::uint8_t* p = strip_.row(j);
      for (int i = 0; i < 2 * width; ++i, p += 4) {
        const unsigned long rgb = bench::photo(i % width, j, width, height);
        p[0] = static_cast<std::uint8_t>(rgb >> 16);
        p[1] = static_cast<std::uint8_t>(rgb >> 8);
        p[2] = static_cast<std::uint8_t>(rgb);
        p[3] = 255;
      }
    }
  }
  Image frame(int n) const {
    const int offset = (n * 2 * bench::kPanStep) % width_;
    return strip_.sub(offset, 0, width_, height_);
  }

 private:
  int width_, height_;
  Image strip_;
};

constexpr int kPanFrames = 90;  // three seconds at 30 frames a second

// CPU per frame and bytes per frame of the video encoder at its target rate, and of the tiles on
// the same frames; "ratio" = video CPU / tiles CPU. Argument: the target in kbit/s.
void panningVideo(benchmark::State& state, Codec codec) {
  const auto kbit = static_cast<std::uint32_t>(state.range(0));
  const Pan pan(1920, 1080);
  double videoCpu = 0, tilesCpu = 0, videoWall = 0;
  std::size_t videoBytes = 0, tilesBytes = 0;
  int frames = 0;
  for (auto _ : state) {
    auto video = VideoEncoder::New(codec, std::thread::hardware_concurrency());
    if (!video) return state.SkipWithError(video.error().message.c_str());
    (*video)->setBitrate(kbit);
    Encoder tiles;
    // The first frame of each is a key frame; the rate settles after it.
    if (!(*video)->encode(pan.frame(0), false) || !tiles.Encode(pan.frame(0), true)) std::abort();
    for (int n = 1; n <= kPanFrames; ++n) {
      const Image frame = pan.frame(n);
      const double cpu0 = bench::processCpuSeconds();
      const auto wall0 = Clock::now();
      auto encoded = (*video)->encode(frame, false);
      const double cpu1 = bench::processCpuSeconds();
      videoWall += std::chrono::duration<double>(Clock::now() - wall0).count();
      if (!encoded) return state.SkipWithError(encoded.error().message.c_str());
      videoBytes += encoded->data.size();
      videoCpu += cpu1 - cpu0;
      tilesBytes += bytesOf(encodeOrDie(tiles, frame, false));
      tilesCpu += bench::processCpuSeconds() - cpu1;
      ++frames;
    }
    state.SetIterationTime(videoWall);
  }
  state.counters["video_cpu_ms"] = 1e3 * videoCpu / frames;
  state.counters["video_wall_ms"] = 1e3 * videoWall / frames;
  state.counters["video_kB"] = videoBytes / 1e3 / frames;
  state.counters["tiles_cpu_ms"] = 1e3 * tilesCpu / frames;
  state.counters["tiles_kB"] = tilesBytes / 1e3 / frames;
  state.counters["ratio"] = videoCpu / tilesCpu;
}

void videoCases(benchmark::internal::Benchmark* b) {
  b->Arg(6000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(panningVideo, vp9, Codec::kVp9)->Apply(videoCases);
BENCHMARK_CAPTURE(panningVideo, vp8, Codec::kVp8)->Apply(videoCases);

}  // namespace
}  // namespace tarnu::stream

BENCHMARK_MAIN();
