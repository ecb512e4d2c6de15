#include "agentcore/capture.h"

#include <stdlib.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "agentcore/bridge_frames.h"
#include "agentcore/permissions.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/process.h"
#include "core/scale.h"
#include "platform/desktop_actions.h"

namespace tarnu::agentcore {

namespace {

using core::Image;
using core::Result;

// A screenshot command that hangs must not hold its request for ever.
constexpr auto kScreenshotTimeout = std::chrono::seconds(30);
// A single grab asks the capture for its first frame, which comes at once.
constexpr int kGrabFps = 30;
constexpr std::chrono::milliseconds kGrabTimeout{5000};
constexpr const char* kCaptureEnded = "screen capture ended";

// A folder of our own in the temporary folder, removed with what it holds when this goes. Nobody
// else can create or replace a file in it, so the screenshot cannot be swapped for a link.
class PrivateTempDir {
 public:
  static Result<std::unique_ptr<PrivateTempDir>> create(const std::string& parent) {
    std::string pattern = (parent.empty() ? std::string("/tmp") : parent) + "/tarnu-frame-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return core::fail("screenshot: " + std::string(std::strerror(errno)));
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

// The platform's screenshot command writing a JPEG into a fresh file of a private folder, whose
// path it is given as its last argument.
Result<Image> commandScreenshot(const core::ContextPtr& ctx, const std::string& tempDir,
                                std::vector<std::string> command) {
  auto dir = PrivateTempDir::create(tempDir);
  if (!dir) return std::unexpected(dir.error());
  std::string path = (*dir)->path() + "/tarnu-frame-XXXXXX.jpg";
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return core::fail("screenshot: " + std::string(std::strerror(errno)));
  ::close(fd);

  auto limited = core::Context::withTimeout(ctx, kScreenshotTimeout);
  command.push_back(path);
  auto run = core::runProcess(limited, command);
  limited->cancel();
  if (auto failed = platform::commandError(run)) {
    return core::fail(command.front() + ": " + run.output + failed->message);
  }
  auto bytes = core::readWholeFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeJpeg(core::asBytes(*bytes));
}

Image scaled(const Image& src, int width, int height) {
  Image dst = Image::create(width, height);
  core::scaleOpaque({src.data(), src.width(), src.height(), src.stride()}, dst.data(), width,
                    height, dst.stride());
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

Image toRGBA(const Image& image, int maxW) {
  const int w = image.width(), h = image.height();
  if (maxW > 0 && maxW < w) return scaled(image, maxW, core::scaledHeight(w, h, maxW));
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

// Reads the hub's capture for one stream: each frame is written straight into the picture it
// hands out, whose buffer serves again for the next frame once the caller has let go of it.
class HubReader final : public FrameSource {
 public:
  HubReader(std::shared_ptr<CaptureHub> hub, std::uint64_t generation, int maxW)
      : hub_(std::move(hub)), generation_(generation), maxW_(maxW) {}
  ~HubReader() override { Close(); }

  Result<std::optional<Image>> Next(const core::ContextPtr& ctx,
                                    std::chrono::milliseconds timeout) override {
    return read(ctx, timeout, false);
  }

  // The bridge keeps its newest frame, so asking for one newer than the frame before the last
  // one handed out gives the newest again.
  Result<std::optional<Image>> Again(const core::ContextPtr& ctx) override {
    if (last_ == 0) return std::optional<Image>();
    return read(ctx, std::chrono::milliseconds(0), true);
  }

  void Close() override {
    if (std::exchange(closed_, true)) return;
    hub_->leave(generation_);
  }

  std::string Kind() const override { return hub_->screen_.bridge->captureKind(); }

 private:
  Result<std::optional<Image>> read(const core::ContextPtr& ctx, std::chrono::milliseconds timeout,
                                    bool again) {
    if (ctx->done()) return std::unexpected(*ctx->err());
    if (closed_) return core::fail(kCaptureEnded);
    std::int64_t after;
    {
      std::lock_guard lock(hub_->mu_);
      if (!hub_->liveLocked()) return core::fail(hub_->endReason());
      if (hub_->generation_ != generation_) return core::fail(kCaptureEnded);
      after = std::max(again ? last_ - 1 : last_, hub_->running_.floor);
    }
    auto n = takeNewestFrame(*hub_->screen().bridge, after, timeout, frame_);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::optional<Image>();
    {
      // A single frame of another display may have been taken while we waited.
      std::lock_guard lock(hub_->mu_);
      if (*n <= hub_->running_.floor) return std::optional<Image>();
    }
    last_ = *n;
    if (maxW_ > 0 && frame_.width() > maxW_) return std::optional<Image>(toRGBA(frame_, maxW_));
    return std::optional<Image>(frame_);
  }

  const std::shared_ptr<CaptureHub> hub_;
  const std::uint64_t generation_;  // the capture this reader joined
  const int maxW_;
  std::int64_t last_ = 0;
  Image frame_;
  bool closed_ = false;
};

CaptureHub::CaptureHub(Screen screen) : screen_(std::move(screen)) {}

bool CaptureHub::liveLocked() {
  return running_.serial != 0 && screen_.bridge->captureSerial() == running_.serial;
}

std::string CaptureHub::startError(int rc) {
  std::string why = screen_.bridge->takeError();
  return why.empty() ? "screen capture: start failed (" + std::to_string(rc) + ")" : why;
}

std::string CaptureHub::endReason() {
  std::string why = screen_.bridge->takeError();
  return why.empty() ? kCaptureEnded : why;
}

int CaptureHub::startLocked(platform::DisplayID id, int fps) {
  const std::int64_t before = newestFrameNumber(*screen_.bridge);
  const int rc = screen_.bridge->trnSCKStart(id, 0, fps);
  if (rc != platform::kCaptureStarted) {
    running_ = Running{};
    return rc;
  }
  running_.serial = screen_.bridge->captureSerial();
  running_.id = id;
  running_.fps = fps;
  running_.floor = std::max(running_.floor, before);
  return rc;
}

Result<std::unique_ptr<FrameSource>> CaptureHub::openStream(int display, int maxW, int fps) {
  if (!PermissionStatus(*screen_.bridge).screen) return core::fail(kScreenPermissionError);
  auto ids = displayIDs(*screen_.bridge);
  if (display < 0 || static_cast<std::size_t>(display) >= ids.size()) display = 0;
  const platform::DisplayID id = ids.empty() ? 0 : ids[static_cast<std::size_t>(display)];
  std::unique_lock lock(mu_);
  const bool live = liveLocked();
  if (live && running_.readers > 0 && running_.id != id) {
    return core::fail("screen capture: another display is being streamed");
  }
  int rc = platform::kCaptureStarted;
  if (!live || running_.id != id) {
    if (running_.serial != 0) screen_.bridge->stopCapture(running_.serial);
    running_.readers = 0;
    ++generation_;  // readers of an ended capture count no more
    rc = startLocked(id, fps);
  } else if (fps > running_.fps) {
    rc = startLocked(id, fps);  // the readers it has keep reading the same display
  }
  if (rc == platform::kCaptureStarted) {
    ++running_.readers;
    return std::make_unique<HubReader>(shared_from_this(), generation_, maxW);
  }
  lock.unlock();
  if (const char* debug = std::getenv("TARNU_DEBUG"); debug != nullptr && *debug != '\0') {
    std::fprintf(stderr, "screencapturekit start failed: rc=%d display=%d id=%u\n", rc, display,
                 id);
  }
  // A start the bridge can say why it refused (the person declined the system's dialog) is not
  // retried by screenshots, each of which would ask again.
  if (std::string why = screen_.bridge->takeError(); !why.empty()) return core::fail(why);
  return std::unique_ptr<FrameSource>(
      std::make_unique<PollSource>(shared_from_this(), display, maxW));
}

void CaptureHub::leave(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  if (running_.readers > 0 && --running_.readers > 0) return;
  if (running_.serial != 0) screen_.bridge->stopCapture(running_.serial);
  running_.serial = 0;
}

Result<Image> CaptureHub::latestLocked(std::int64_t after) {
  Image picture;
  auto n = takeNewestFrame(*screen_.bridge, after, kGrabTimeout, picture);
  if (!n || *n == 0) return core::fail("screen capture: no picture");
  return picture;
}

Result<Image> CaptureHub::oneShotLocked(platform::DisplayID id) {
  const Running resume = liveLocked() && running_.readers > 0 ? running_ : Running{};
  if (running_.serial != 0) screen_.bridge->stopCapture(running_.serial);
  const int rc = startLocked(id, kGrabFps);
  Result<Image> picture = core::fail(startError(rc));
  if (rc == platform::kCaptureStarted) {
    picture = latestLocked(running_.floor);
    screen_.bridge->stopCapture(running_.serial);
  }
  running_.serial = 0;
  // The streams of the other display go on; the picture just taken is not theirs.
  if (resume.serial != 0 && startLocked(resume.id, resume.fps) == platform::kCaptureStarted) {
    running_.readers = resume.readers;
  }
  return picture;
}

Result<Image> CaptureHub::grab(const core::ContextPtr& ctx, int display) {
  if (screen_.bridge->trnScreenAccess(0) == 0) return core::fail(kScreenPermissionError);
  auto command =
      screen_.actions ? screen_.actions->screenshotCommand(display) : std::vector<std::string>{};
  if (!command.empty()) return commandScreenshot(ctx, screen_.tempDir, std::move(command));
  auto ids = displayIDs(*screen_.bridge);
  if (display < 0 || static_cast<std::size_t>(display) >= ids.size()) {
    return core::fail("screen capture: no display " + std::to_string(display));
  }
  const platform::DisplayID id = ids[static_cast<std::size_t>(display)];
  std::lock_guard lock(mu_);
  if (liveLocked() && running_.id == id) return latestLocked(running_.floor);
  return oneShotLocked(id);
}

PollSource::PollSource(std::shared_ptr<CaptureHub> hub, int display, int maxW)
    : hub_(std::move(hub)), display_(display), maxW_(maxW) {}

Result<std::optional<Image>> PollSource::Next(const core::ContextPtr& ctx,
                                              std::chrono::milliseconds) {
  auto now = std::chrono::steady_clock::now();
  if (last_ && now - *last_ < kEvery) {
    if (ctx->waitFor(kEvery - (now - *last_))) return std::unexpected(*ctx->err());
  }
  last_ = std::chrono::steady_clock::now();
  auto picture = hub_->grab(ctx, display_);
  // A screenshot cut short by the caller's end fails for that reason, as the wait before it does.
  if (!picture) return std::unexpected(ctx->done() ? *ctx->err() : picture.error());
  return std::optional<Image>(toRGBA(*picture, maxW_));
}

}  // namespace tarnu::agentcore
