// Remote view and control through the relay: single frames, input and the input lock.
#include "agentcore/access.h"
#include "agentcore/capture.h"
#include "agentcore/input.h"
#include "agentcore/lock_hold.h"
#include "agentcore/presence.h"
#include "agentcore/tool_call.h"
#include "core/encoding.h"

namespace tarnu::agentcore {

using core::ContextPtr;

namespace {

constexpr const char* kLockUnavailable = "Eingabesperre ist auf diesem System nicht verfügbar";
constexpr const char* kLockRefused = "Eingabesperre abgelehnt";
constexpr int kFrameQuality = 62;
// The widest relay frame; it bounds the size of one sealed result message.
constexpr int kMaxFrameWidth = 1600;

ToolResult screenFrame(ToolHost& host, const ToolCall& call) {
  // The first frame of a view is an explicit start, which may ask once more after the person
  // declined the system's dialog; the frames that follow are not.
  Presence& presence = *call.access.presence();
  if (presence.viewed()) call.access.beginDesktop();
  presence.beforeDesktop(*host.bridge());
  auto picture = host.captures()->grab(call.ctx, call.args.integer("display"));
  if (!picture) return toolError(picture.error().message);
  int maxw = call.args.integer("maxw");
  if (maxw < 1 || maxw > kMaxFrameWidth) maxw = kMaxFrameWidth;
  auto jpeg = encodeJpeg(toRGBA(*picture, maxw), kFrameQuality);
  if (!jpeg) return toolError(jpeg.error().message);
  return toolOk(core::base64Encode(*jpeg));
}

ToolResult screenEnd(ToolHost&, const ToolCall& call) {
  call.access.presence()->endView();
  return toolOk("ok");
}

ToolResult screenList(ToolHost& host, const ToolCall&) {
  return toolOk(screenListJson(*host.bridge()));
}

ToolResult input(ToolHost& host, const ToolCall& call) {
  call.access.presence()->controlled();
  call.access.presence()->beforeDesktop(*host.bridge());
  return ToolResult{"ok", sendInput(call.ctx, *host.bridge(), host.actions()->keyCodes(),
                                    parseInput(call.args.all()))};
}

ToolResult lockInput(ToolHost& host, const ToolCall& call) {
  if (!call.args.flag("on")) {
    if (auto hold = call.access.takeLock()) hold->end();
    call.report("hat die Sperre aufgehoben", "");
    return toolOk("ok");
  }
  if (!host.inputLock()->available()) return toolError(kLockUnavailable);
  if (call.access.locked()) return toolOk("ok");
  if (!host.ask(call.ctx, host.timings().askTimeout, Question{.kind = "lock", .op = call.op()})) {
    return toolError(kLockRefused);
  }
  // The lock lasts as long as the access, and never longer than its deadline.
  auto hold =
      LockHold::take(*host.inputLock(),
                     core::Context::withTimeout(call.access.context(), host.timings().lockTimeout),
                     host.stateReport());
  if (!hold) return toolError(hold.error().message);
  if (!call.access.adoptLock(*hold)) {
    const bool ended = call.access.ended();
    (*hold)->end();
    if (ended) return toolError(kNotGranted);
    return toolOk("ok");  // a lock asked for twice at once: the other one holds
  }
  call.report("sperrt Maus und Tastatur", "");
  host.stateReport()();
  return toolOk("ok");
}

}  // namespace

std::span<const ToolRow> remoteTools() {
  using enum Deadline;
  static constexpr ToolRow kRows[] = {
      {"screen_list", nullptr, kNone, false, screenList},
      {"screen_frame", nullptr, kNone, false, screenFrame},
      {"screen_end", nullptr, kNone, true, screenEnd},
      {"input", nullptr, kNone, true, input},
      {"lock_input", nullptr, kNone, true, lockInput},
  };
  return kRows;
}

}  // namespace tarnu::agentcore
