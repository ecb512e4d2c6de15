#include "agentcore/capture.h"

#include <pixman.h>
#include <stdlib.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "agentcore/permissions.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/process.h"
#include "platform/desktop_actions.h"
#include "version/version.h"

namespace tarnu::agentcore {

namespace {

using core::Image;
using core::Result;

// A screenshot command that hangs must not hold its request for ever.
constexpr auto kScreenshotTimeout = std::chrono::seconds(30);
// A single grab asks the capture for its first frame, which comes at once.
constexpr int kGrabFps = 30;
constexpr int kGrabTimeoutMs = 5000;

bool isDarwin() { return std::string_view(version::kOS) == "darwin"; }

// A folder of our own in the temporary folder, removed with what it holds when this goes. Nobody
// else can create or replace a file in it, so the screenshot cannot be swapped for a link.
class PrivateTempDir {
 public:
  static Result<std::unique_ptr<PrivateTempDir>> create(const std::string& parent) {
    std::string pattern = (parent.empty() ? std::string("/tmp") : parent) + "/tarnu-frame-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return core::fail("screencapture: " + std::string(std::strerror(errno)));
    }
    return std::make_unique<PrivateTempDir>(pattern);
  }
  explicit PrivateTempDir(std::string path) : path_(std::move(path)) {}
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The platform's screenshot command writing a JPEG into a fresh file of a private folder.
Result<Image> commandScreenshot(const core::ContextPtr& ctx, const Screen& screen, int display) {
  auto dir = PrivateTempDir::create(screen.tempDir);
  if (!dir) return std::unexpected(dir.error());
  std::string path = (*dir)->path() + "/tarnu-frame-XXXXXX.jpg";
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return core::fail("screencapture: " + std::string(std::strerror(errno)));
  ::close(fd);

  auto limited = core::Context::withTimeout(ctx, kScreenshotTimeout);
  auto run = core::runProcess(
      limited, {"screencapture", "-x", "-D", std::to_string(display + 1), "-t", "jpg", path});
  limited->cancel();
  if (auto failed = platform::commandError(run)) {
    return core::fail("screencapture: " + run.output + failed->message);
  }
  auto bytes = core::readWholeFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeJpeg(core::asBytes(*bytes));
}

// The continuous capture a stream started: which display it shows, by the serial it runs under.
struct RunningCapture {
  std::mutex mu;
  std::uint64_t serial = 0;
  platform::DisplayID id = 0;
};

RunningCapture& runningCapture() {
  static RunningCapture running;
  return running;
}

// The latest frame of a capture that runs anyway; waits for a first one if there is none yet.
Result<Image> latestFrame(platform::Bridge& bridge) {
  std::int32_t w = 0, h = 0;
  std::vector<std::uint8_t> buf(1);
  std::int64_t n = bridge.trnSCKFrame(buf.data(), buf.size(), w, h, 0, kGrabTimeoutMs);
  if (n < 0 && w > 0 && h > 0) {
    buf.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * Image::kBytesPerPixel);
    n = bridge.trnSCKFrame(buf.data(), buf.size(), w, h, 0, kGrabTimeoutMs);
  }
  if (n <= 0 || w <= 0 || h <= 0) return core::fail("screen capture: no picture");
  Image picture = Image::create(w, h);
  std::memcpy(picture.data(), buf.data(), picture.size());
  return picture;
}

// One frame of the display through the bridge's capture, started for this picture only, or,
// while a stream captures that display, the stream's latest frame.
Result<Image> bridgeScreenshot(platform::Bridge& bridge, int display) {
  static std::mutex oneCapture;  // the process has one capture, so grabs take turns
  std::lock_guard turn(oneCapture);
  auto ids = displayIDs(bridge);
  if (display < 0 || static_cast<std::size_t>(display) >= ids.size()) {
    return core::fail("screen capture: no display " + std::to_string(display));
  }
  if (const auto serial = bridge.captureSerial(); serial != 0) {
    bool streamed;
    {
      std::lock_guard lock(runningCapture().mu);
      streamed = runningCapture().serial == serial &&
                 runningCapture().id == ids[static_cast<std::size_t>(display)];
    }
    if (streamed) return latestFrame(bridge);
    return core::fail("screen capture: the screen is being streamed");
  }
  // The frame counter survives stops; a picture of an earlier capture must not count as ours.
  std::int32_t w = 0, h = 0;
  std::uint8_t probe = 0;
  std::int64_t before = bridge.trnSCKFrame(&probe, 0, w, h, 0, 0);
  if (before < 0) before = -before;

  int rc = bridge.trnSCKStart(ids[static_cast<std::size_t>(display)], 0, kGrabFps);
  if (rc != platform::kCaptureStarted) {
    return core::fail("screen capture: start failed (" + std::to_string(rc) + ")");
  }
  const std::uint64_t serial = bridge.captureSerial();
  std::vector<std::uint8_t> buf(1);
  std::int64_t n = bridge.trnSCKFrame(buf.data(), buf.size(), w, h, before, kGrabTimeoutMs);
  if (n < 0 && w > 0 && h > 0) {
    buf.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * Image::kBytesPerPixel);
    n = bridge.trnSCKFrame(buf.data(), buf.size(), w, h, before, kGrabTimeoutMs);
  }
  bridge.stopCapture(serial);
  if (n <= 0 || n == before || w <= 0 || h <= 0) return core::fail("screen capture: no picture");
  Image picture = Image::create(w, h);
  std::memcpy(picture.data(), buf.data(), picture.size());
  return picture;
}

struct PixmanImage {
  pixman_image_t* p;
  ~PixmanImage() {
    if (p != nullptr) pixman_image_unref(p);
  }
};

Image scaled(const Image& src, int width, int height) {
  Image dst = Image::create(width, height);
  // Our byte order R, G, B, A is pixman's a8b8g8r8 on a little-endian machine. The source's alpha
  // is ignored, so every pixel of the result is opaque.
  PixmanImage from{pixman_image_create_bits(PIXMAN_x8b8g8r8, src.width(), src.height(),
                                            reinterpret_cast<std::uint32_t*>(src.data()),
                                            static_cast<int>(src.stride()))};
  PixmanImage to{pixman_image_create_bits(PIXMAN_a8b8g8r8, width, height,
                                          reinterpret_cast<std::uint32_t*>(dst.data()),
                                          static_cast<int>(dst.stride()))};
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(static_cast<double>(src.width()) / width),
                              pixman_double_to_fixed(static_cast<double>(src.height()) / height));
  pixman_image_set_transform(from.p, &t);
  pixman_image_set_filter(from.p, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  pixman_image_set_repeat(from.p, PIXMAN_REPEAT_PAD);  // edge pixels, not transparent black
  pixman_image_composite32(PIXMAN_OP_SRC, from.p, nullptr, to.p, 0, 0, 0, 0, 0, 0, width, height);
  return dst;
}

Image copied(const Image& src) {
  Image dst = Image::create(src.width(), src.height());
  const std::size_t rowBytes = static_cast<std::size_t>(src.width()) * Image::kBytesPerPixel;
  for (int j = 0; j < src.height(); ++j) std::memcpy(dst.row(j), src.row(j), rowBytes);
  return dst;
}

}  // namespace

core::Json toJson(const Display& d) {
  core::Json j;
  j["index"] = d.index;
  j["width"] = d.width;
  j["height"] = d.height;
  j["primary"] = d.primary;
  return j;
}

ScreenshotMethod hostScreenshotMethod() {
  return isDarwin() ? ScreenshotMethod::kCommand : ScreenshotMethod::kBridgeGrab;
}

std::vector<platform::DisplayID> displayIDs(platform::Bridge& bridge) {
  std::vector<platform::DisplayID> ids(platform::kMaxDisplays);
  int n = bridge.trnDisplays(ids.data(), platform::kMaxDisplays);
  ids.resize(static_cast<std::size_t>(std::clamp(n, 0, platform::kMaxDisplays)));
  return ids;
}

std::vector<Display> listDisplays(platform::Bridge& bridge) {
  std::vector<Display> out;
  auto ids = displayIDs(bridge);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    double x = 0, y = 0, w = 0, h = 0;
    bridge.trnBounds(ids[i], x, y, w, h);
    out.push_back(Display{static_cast<int>(i), static_cast<int>(w), static_cast<int>(h), i == 0});
  }
  return out;
}

std::string screenListJson(platform::Bridge& bridge) {
  return core::dump(
      core::listOrNull(listDisplays(bridge), [](const Display& d) { return toJson(d); }));
}

Result<Image> captureScreen(const core::ContextPtr& ctx, const Screen& screen, int display) {
  if (screen.bridge->trnScreenAccess(0) == 0) return core::fail(kScreenPermissionError);
  if (screen.method == ScreenshotMethod::kCommand) return commandScreenshot(ctx, screen, display);
  return bridgeScreenshot(*screen.bridge, display);
}

Image toRGBA(const Image& image, int maxW) {
  const int w = image.width(), h = image.height();
  if (maxW > 0 && maxW < w) {
    int height = static_cast<int>(static_cast<std::int64_t>(h) * maxW / w);
    if (height < 1) height = 1;
    return scaled(image, maxW, height);
  }
  if (image.x() == 0 && image.y() == 0) return image;
  return copied(image);
}

Result<std::vector<std::uint8_t>> encodeJpeg(const Image& image, int quality) {
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return core::fail(tjGetErrorStr2(nullptr));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, image.data(), image.width(), static_cast<int>(image.stride()),
                       image.height(), TJPF_RGBA, &jpeg, &size, TJSAMP_420, quality, 0);
  Result<std::vector<std::uint8_t>> out;
  if (rc != 0) {
    out = core::fail(tjGetErrorStr2(tj));
  } else {
    out = std::vector<std::uint8_t>(jpeg, jpeg + size);
  }
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

Result<Image> decodeJpeg(std::span<const std::uint8_t> jpeg) {
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return core::fail(tjGetErrorStr2(nullptr));
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  Result<Image> out;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsampling, &colorspace) != 0 ||
      w <= 0 || h <= 0) {
    out = core::fail(std::string("jpeg: ") + tjGetErrorStr2(tj));
  } else {
    Image image = Image::create(w, h);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), image.data(), w,
                      static_cast<int>(image.stride()), h, TJPF_RGBA, 0) != 0) {
      out = core::fail(std::string("jpeg: ") + tjGetErrorStr2(tj));
    } else {
      out = image;
    }
  }
  tjDestroy(tj);
  return out;
}

SckSource::SckSource(std::shared_ptr<platform::Bridge> bridge)
    : bridge_(std::move(bridge)), serial_(bridge_->captureSerial()) {}

// The bridge writes each frame straight into the picture handed out. Its buffer is used again for
// the next frame once the caller has let go of it, which spares a copy and fresh memory per frame.
Result<std::optional<Image>> SckSource::Next(const core::ContextPtr& ctx,
                                             std::chrono::milliseconds timeout) {
  if (ctx->done()) return std::unexpected(*ctx->err());
  const int timeoutMs = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (frame_.shared()) frame_ = Image::create(frame_.width(), frame_.height());
    std::uint8_t probe = 0;
    std::uint8_t* dst = frame_.empty() ? &probe : frame_.data();
    const std::uint64_t size = frame_.empty() ? 1 : frame_.size();
    std::int32_t w = 0, h = 0;
    std::int64_t n = bridge_->trnSCKFrame(dst, size, w, h, last_, timeoutMs);
    if (n == last_ || w <= 0 || h <= 0) return std::optional<Image>();
    if (n < 0 || w != frame_.width() || h != frame_.height()) {
      // A new size: the same frame is taken again into a picture of that size.
      frame_ = Image::create(w, h);
      continue;
    }
    last_ = n;
    return std::optional<Image>(frame_);
  }
  return core::fail("capture buffer");
}

// A newer stream may have started its own capture since; that one is not ours to stop.
void SckSource::Close() { bridge_->stopCapture(serial_); }

// The continuous capture is ScreenCaptureKit on macOS and MIT-SHM grabs on X11.
std::string SckSource::Kind() const { return isDarwin() ? "screencapturekit" : "x11-shm"; }

PollSource::PollSource(Screen screen, int display, int maxW)
    : screen_(std::move(screen)), display_(display), maxW_(maxW) {}

Result<std::optional<Image>> PollSource::Next(const core::ContextPtr& ctx,
                                              std::chrono::milliseconds) {
  auto now = std::chrono::steady_clock::now();
  if (last_ && now - *last_ < every_) {
    if (ctx->waitFor(every_ - (now - *last_))) return std::unexpected(*ctx->err());
  }
  last_ = std::chrono::steady_clock::now();
  auto picture = captureScreen(ctx, screen_, display_);
  if (!picture) return std::unexpected(picture.error());
  return std::optional<Image>(toRGBA(*picture, maxW_));
}

std::unique_ptr<FrameSource> newPollSource(const Screen& screen, int display, int maxW) {
  return std::make_unique<PollSource>(screen, display, maxW);
}

Result<std::unique_ptr<FrameSource>> newFrameSource(const Screen& screen, int display, int maxW,
                                                    int fps) {
  if (!PermissionStatus(*screen.bridge).screen) return core::fail(kScreenPermissionError);
  auto ids = displayIDs(*screen.bridge);
  if (display < 0 || static_cast<std::size_t>(display) >= ids.size()) display = 0;
  const platform::DisplayID id = ids.empty() ? 0 : ids[static_cast<std::size_t>(display)];
  screen.bridge->trnSCKStop();
  int rc = screen.bridge->trnSCKStart(id, maxW, fps);
  if (rc == 0) {
    std::lock_guard lock(runningCapture().mu);
    runningCapture().serial = screen.bridge->captureSerial();
    runningCapture().id = id;
    return std::make_unique<SckSource>(screen.bridge);
  }
  if (const char* debug = std::getenv("TARNU_DEBUG"); debug != nullptr && *debug != '\0') {
    std::fprintf(stderr, "screencapturekit start failed: rc=%d display=%d id=%u\n", rc, display,
                 id);
  }
  return newPollSource(screen, display, maxW);
}

}  // namespace tarnu::agentcore
