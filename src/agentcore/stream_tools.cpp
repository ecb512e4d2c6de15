// The stream_start and stream_stop tools: one direct stream per supporter, held by their access.
#include "agentcore/access.h"
#include "agentcore/session.h"
#include "agentcore/stream.h"
#include "agentcore/tool_call.h"

namespace tarnu::agentcore {

ToolResult Session::streamStart(const ToolCall& call) {
  if (!env_.newPeer) return toolError("webrtc: no WebRTC stack");
  auto created = env_.newPeer(ICEServers());
  if (!created) return toolError(created.error().message);
  std::optional<stream::Codec> codec;
  if (call.args.contains("codecs")) codec = stream::pickCodec(call.str("codecs"));
  auto stream = std::make_shared<DirectStream>(
      StreamHost{captures_, call.access.presence(), env_.bridge, env_.actions->keyCodes(),
                 env_.timings.keyFrameInterval},
      call.access.context(), *created,
      DirectStream::Settings{.display = call.integer("display"),
                             .maxW = streamMaxWidth(call.str("maxw")),
                             .fps = streamFps(call.str("fps")),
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
  auto answer = stream->answer(call.str("sdp"), env_.timings.gatherWait);
  if (!answer) {
    stream->close();
    return toolError(answer.error().message);
  }
  return toolOk(std::move(*answer));
}

// A stream the stack refused tells its supporter why as it goes.
ToolResult Session::streamStop(const ToolCall& call) {
  auto stream = call.access.takeStream();
  if (!stream) return toolOk("ok");
  stream->close();
  if (auto failure = stream->failure()) return toolError(failure->message);
  return toolOk("ok");
}

}  // namespace tarnu::agentcore
