// The stream_start and stream_stop tools: one direct stream per supporter, held by their access.
#include "agentcore/access.h"
#include "agentcore/stream.h"
#include "agentcore/tool_call.h"

namespace tarnu::agentcore {

namespace {

ToolResult streamStart(ToolHost& host, const ToolCall& call) {
  if (!host.peers()) return toolError("webrtc: no WebRTC stack");
  auto created = host.peers()(ICEServers());
  if (!created) return toolError(created.error().message);
  std::optional<stream::Codec> codec;
  if (call.args.has("codecs")) codec = stream::pickCodec(call.args.str("codecs"));
  auto stream = std::make_shared<DirectStream>(
      StreamHost{host.captures(), call.access.presence(), host.bridge(), host.actions()->keyCodes(),
                 host.timings().keyFrameInterval},
      call.access.context(), *created,
      DirectStream::Settings{.display = call.args.integer("display"),
                             .maxW = streamMaxWidth(call.args.str("maxw")),
                             .fps = streamFps(call.args.str("fps")),
                             .codec = codec});
  // Held by the access before it negotiates, so that the end of the access also ends a stream
  // that is still gathering.
  std::shared_ptr<DirectStream> replaced;
  if (!call.access.adoptStream(stream, replaced)) {
    stream->close();
    return toolError(kNotGranted);
  }
  if (replaced) replaced->close();  // one stream at a time
  // An explicit start: the system's dialog may ask once more after the person declined it.
  call.access.beginDesktop();
  auto answer = stream->answer(call.args.str("sdp"), host.timings().gatherWait);
  if (!answer) {
    stream->close();
    return toolError(answer.error().message);
  }
  return toolOk(std::move(*answer));
}

// A stream the stack refused tells its supporter why as it goes.
ToolResult streamStop(ToolHost&, const ToolCall& call) {
  auto stream = call.access.takeStream();
  if (!stream) return toolOk("ok");
  stream->close();
  if (auto failure = stream->failure()) return toolError(failure->message);
  return toolOk("ok");
}

}  // namespace

std::span<const ToolRow> streamTools() {
  using enum Deadline;
  static constexpr ToolRow kRows[] = {
      {"stream_start", nullptr, kNone, true, streamStart},
      {"stream_stop", nullptr, kNone, true, streamStop},
  };
  return kRows;
}

}  // namespace tarnu::agentcore
