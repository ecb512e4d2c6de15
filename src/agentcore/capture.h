#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/image.h"
#include "core/json.h"
#include "platform/bridge.h"

namespace tarnu::agentcore {

// One entry of the display list; sizes in points of the global display space.
struct Display {
  int index = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};
core::Json toJson(const Display& d);

// How single screenshots are taken: an in-process grab through the bridge (Linux), or the
// platform's screenshot command into a private temporary file (macOS).
enum class ScreenshotMethod { kBridgeGrab, kCommand };
ScreenshotMethod hostScreenshotMethod();

// What capturing needs of the platform.
struct Screen {
  std::shared_ptr<platform::Bridge> bridge;
  std::string tempDir;  // where the screenshot command writes
  ScreenshotMethod method = hostScreenshotMethod();
};

// The display ids, main display first, at most kMaxDisplays; empty when there is none.
std::vector<platform::DisplayID> displayIDs(platform::Bridge& bridge);
// Never fails; an empty list when there is no display.
std::vector<Display> listDisplays(platform::Bridge& bridge);

// One screenshot of display number `display` (from 0), as an RGBA picture.
core::Result<core::Image> captureScreen(const core::ContextPtr& ctx, const Screen& screen,
                                        int display);

// The picture with its corner at (0,0), scaled down (approximate bilinear) to at most maxW pixels
// width when maxW > 0. A picture that needs neither is returned as it is, without copying.
core::Image toRGBA(const core::Image& image, int maxW);

// Baseline JPEG of the picture, 4:2:0, at the given quality.
core::Result<std::vector<std::uint8_t>> encodeJpeg(const core::Image& image, int quality);
core::Result<core::Image> decodeJpeg(std::span<const std::uint8_t> jpeg);

// The picture supply of the direct stream. Used by one task; not safe for concurrent use.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next new frame, or nothing (and no error) when none came within timeout.
  virtual core::Result<std::optional<core::Image>> Next(const core::ContextPtr& ctx,
                                                        std::chrono::milliseconds timeout) = 0;
  // Releases what the source holds; called once when the stream ends.
  virtual void Close() = 0;
  virtual std::string Kind() const = 0;
};

// Frames from the bridge's continuous capture.
class SckSource final : public FrameSource {
 public:
  explicit SckSource(std::shared_ptr<platform::Bridge> bridge);
  core::Result<std::optional<core::Image>> Next(const core::ContextPtr& ctx,
                                                std::chrono::milliseconds timeout) override;
  void Close() override;
  std::string Kind() const override;

 private:
  std::shared_ptr<platform::Bridge> bridge_;
  std::uint64_t serial_;  // the capture this source started, which only it may stop
  std::int64_t last_ = 0;
  core::Image frame_;  // the last frame handed out, whose buffer serves again when free
};

// One screenshot at most every `every`, for when the continuous capture cannot start.
class PollSource final : public FrameSource {
 public:
  static constexpr std::chrono::milliseconds kEvery{200};

  PollSource(Screen screen, int display, int maxW);
  core::Result<std::optional<core::Image>> Next(const core::ContextPtr& ctx,
                                                std::chrono::milliseconds timeout) override;
  void Close() override {}
  std::string Kind() const override { return kind_; }

 private:
  Screen screen_;
  int display_;
  int maxW_;
  std::chrono::milliseconds every_ = kEvery;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::string kind_ = "screenshot";
};

std::unique_ptr<FrameSource> newPollSource(const Screen& screen, int display, int maxW);

// Starts the continuous capture of display index `display` (the first display when there is no
// such one), or falls back to screenshots when it cannot start.
core::Result<std::unique_ptr<FrameSource>> newFrameSource(const Screen& screen, int display,
                                                          int maxW, int fps);

// The display list as the screen_list tool answers: a JSON array, or null with no display.
std::string screenListJson(platform::Bridge& bridge);

}  // namespace tarnu::agentcore
