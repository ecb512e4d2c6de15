#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/image.h"
#include "core/json.h"
#include "platform/bridge.h"
#include "platform/desktop_actions.h"

namespace tarnu::agentcore {

// One entry of the display list; sizes in points of the global display space.
struct Display {
  int index = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};
core::Json toJson(const Display& d);

// What capturing needs of the platform. Single screenshots come from the desktop actions'
// screenshot command, into a private temporary file, where they name one; otherwise (and without
// actions) the bridge grabs them in-process.
struct Screen {
  std::shared_ptr<platform::Bridge> bridge;
  std::string tempDir;  // where the screenshot command writes
  std::shared_ptr<const platform::DesktopActions> actions;
};

// The display ids, main display first, at most kMaxDisplays; empty when there is none.
std::vector<platform::DisplayID> displayIDs(platform::Bridge& bridge);
// Never fails; an empty list when there is no display.
std::vector<Display> listDisplays(platform::Bridge& bridge);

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
  // The latest frame once more (a viewer asked for a whole picture on a still screen); nothing
  // when this source cannot give one again.
  virtual core::Result<std::optional<core::Image>> Again(const core::ContextPtr& ctx) = 0;
  // Releases what the source holds; called once when the stream ends.
  virtual void Close() = 0;
  virtual std::string Kind() const = 0;
};

// The bridge's one continuous capture, shared by everyone who reads the screen: streams read it
// frame by frame, single frames take its latest picture. It runs on one display at a time, at the
// display's full size; each reader scales for itself. Frames of a capture that ran before (or of
// a single frame of another display taken in between) never reach a reader.
class CaptureHub : public std::enable_shared_from_this<CaptureHub> {
 public:
  explicit CaptureHub(Screen screen);
  CaptureHub(const CaptureHub&) = delete;
  CaptureHub& operator=(const CaptureHub&) = delete;

  const Screen& screen() const { return screen_; }

  // A reader of display `display` (the first display when there is no such one) at up to `fps`
  // frames a second, scaled to at most maxW pixels wide. It joins the capture of that display
  // when one runs, else starts it; it falls back to screenshots when the capture cannot start.
  // An error when another display is being streamed, or without screen permission.
  core::Result<std::unique_ptr<FrameSource>> openStream(int display, int maxW, int fps);

  // One picture of display number `display` (from 0): the latest frame while its capture runs,
  // else one from a capture started for it alone, during which another display's capture pauses.
  core::Result<core::Image> grab(const core::ContextPtr& ctx, int display);

 private:
  friend class HubReader;
  struct Running {
    std::uint64_t serial = 0;  // the bridge's serial of the capture; 0 when none runs
    platform::DisplayID id = 0;
    int fps = 0;
    int readers = 0;
    std::int64_t floor = 0;  // frames up to this number are not of this capture
  };

  bool liveLocked();
  // Why the capture is no longer live: the bridge's reason when it ended by itself.
  std::string endReason();
  // Why start code `rc` came: the bridge's reason, else the code.
  std::string startError(int rc);
  int startLocked(platform::DisplayID id, int fps);
  core::Result<core::Image> latestLocked(std::int64_t after);
  core::Result<core::Image> oneShotLocked(platform::DisplayID id);
  void leave(std::uint64_t generation);

  const Screen screen_;
  std::mutex mu_;  // one start, stop or single frame at a time; guards what follows
  Running running_;
  std::uint64_t generation_ = 0;  // grows whenever a capture starts afresh for new readers
};

// Screenshots at most every PollSource::kEvery, for when the continuous capture cannot start.
class PollSource final : public FrameSource {
 public:
  static constexpr std::chrono::milliseconds kEvery{200};

  PollSource(std::shared_ptr<CaptureHub> hub, int display, int maxW);
  core::Result<std::optional<core::Image>> Next(const core::ContextPtr& ctx,
                                                std::chrono::milliseconds timeout) override;
  // Every screenshot is a whole new picture anyway.
  core::Result<std::optional<core::Image>> Again(const core::ContextPtr&) override {
    return std::optional<core::Image>();
  }
  void Close() override {}
  std::string Kind() const override { return "screenshot"; }

 private:
  std::shared_ptr<CaptureHub> hub_;
  int display_;
  int maxW_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The display list as the screen_list tool answers: a JSON array, or null with no display.
std::string screenListJson(platform::Bridge& bridge);

}  // namespace tarnu::agentcore
