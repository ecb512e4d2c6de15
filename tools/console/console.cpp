/*
 * Claims a code over a relay WebSocket and then exchanges sealed commands and replies with the
 * agent. One reader thread takes in each message and hands it to the request waiting under its id,
 * or else to the unsolicited queue; callers sleep on one condition variable until their part of
 * that state changes. mu_ guards the waiting slots, the queue, the session and the idle lanes. A
 * claim has to be allowed before exec() or lane() has a session to work with, and release() drops
 * it again.
 */
#include "console/console.h"

#include "core/encoding.h"

namespace tarnu::console {

using core::ContextPtr;
using core::Result;
using protocol::Message;

std::string consoleEndpoint(std::string relayUrl) {
  while (!relayUrl.empty() && relayUrl.back() == '/') relayUrl.pop_back();
  // Trailing slashes are gone by now, so "relay//" gives "relay/console/connect" and not a path
  // with empty segments.
  return relayUrl + "/console/connect";
}

Result<std::unique_ptr<Console>> Console::connect(const ContextPtr& ctx,
                                                  const std::string& relayUrl) {
  // ctx is used for dialling only; the reader runs on a context of the console's own, so ctx may
  // end later without closing the connection.
  auto socket = protocol::WebSocket::dial(ctx, consoleEndpoint(relayUrl));
  if (!socket) return std::unexpected(socket.error());
  return std::make_unique<Console>(*socket);
}

// The reader starts during construction and uses the other members at once, so reader_ must stay
// the last one declared in the class.
Console::Console(std::shared_ptr<protocol::WebSocket> socket)
    : socket_(std::move(socket)),
      ctx_(core::Context::withCancel(core::Context::background())),
      reader_([this] { readLoop(); }) {}

Console::~Console() {
  // The cancel must come before the join, since the loop ends only when read() fails. The join in
  // turn keeps the members alive until the thread is done with them.
  ctx_->cancel();
  reader_.join();
}

void Console::readLoop() {
  while (true) {
    // Read without holding mu_, or no request could register while the socket is quiet.
    auto text = socket_->read(ctx_);
    std::lock_guard lock(mu_);
    if (!text) {
      closed_ = true;
      cv_.notify_all();
      return;
    }
    auto m = protocol::decode(*text);
    if (!m) continue;
    // A message with an empty id counts as unsolicited, and so does a late reply whose request has
    // given up and erased its slot.
    if (auto it = waiting_.find(m->id); !m->id.empty() && it != waiting_.end()) {
      it->second = *m;
    } else {
      unsolicited_.push_back(*m);
    }
    // Requests and nextUnsolicited() share this condition variable, so all are woken and each
    // checks its own condition.
    cv_.notify_all();
  }
}

// m.id must not be empty and must differ from that of any other request in flight, because the
// slot in waiting_ is found by it alone.
Result<Message> Console::request(const ContextPtr& ctx, const Message& m) {
  {
    std::lock_guard lock(mu_);
    // Creates the empty slot before sending; a quick reply would otherwise find nobody waiting and
    // land in the unsolicited queue.
    waiting_[m.id];
  }
  if (auto sent = socket_->write(ctx, protocol::encode(m)); !sent) {
    std::lock_guard lock(mu_);
    waiting_.erase(m.id);
    return std::unexpected(sent.error());
  }
  // Taking mu_ here keeps the wake-up from falling between the waiter's check of ctx and its going
  // to sleep, where it would be lost.
  auto wake = ctx->onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waiting_[m.id].has_value() || closed_ || ctx->done(); });
  auto reply = std::move(waiting_[m.id]);
  waiting_.erase(m.id);
  // A reply that has come wins over a closed connection or an ended ctx.
  if (reply) return *reply;
  if (closed_) return core::fail("relay connection closed");
  return std::unexpected(*ctx->err());
}

Result<Console::Claim> Console::claim(const ContextPtr& ctx, const std::string& code,
                                      const std::string& op,
                                      const std::function<void(const std::string&)>& onCode) {
  auto pair = e2e::NewKeyPair();
  if (!pair) return std::unexpected(pair.error());
  // Only a commitment to our key goes out first. The key itself follows in the reveal, once the
  // agent's key is known, so neither side can pick its key to suit the other's.
  auto commitment = e2e::KeyCommitment(pair->Public(), op);
  if (!commitment) return std::unexpected(commitment.error());
  Message m;
  m.type = protocol::msg::kClaim;
  m.id = protocol::NewID();
  m.code = code;
  m.op = op;
  m.keyCommit = *commitment;
  auto shown = request(ctx, m);
  if (!shown) return std::unexpected(shown.error());
  if (shown->type == protocol::msg::kError) return core::fail(shown->error);
  if (shown->type != protocol::msg::kClaimKey) return Claim{};
  const std::string agentKey = shown->key;
  auto crypto = e2e::Derive(*pair, agentKey, pair->Public(), agentKey, code, true);
  if (!crypto) return std::unexpected(crypto.error());
  const std::string sas = (*crypto)->SAS();
  if (onCode) onCode(sas);

  Message reveal;
  reveal.type = protocol::msg::kClaimReveal;
  // The reveal can reuse the claim's id because the first request() has already erased its slot.
  reveal.id = m.id;
  reveal.key = pair->Public();
  auto reply = request(ctx, reveal);
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == protocol::msg::kError) return core::fail(reply->error);
  if (!reply->allowed) return Claim{false, sas};
  // The session was derived from the first key, so a final reply naming another one must not be
  // accepted.
  if (reply->key != agentKey) return core::fail("the agent's key changed during the claim");
  std::lock_guard lock(mu_);
  crypto_ = *crypto;
  // A new grant number makes lanes still out from an earlier access drop their session instead of
  // returning it.
  ++grant_;
  idleLanes_.clear();
  return Claim{true, sas};
}

std::optional<Console::Lane> Console::lane() {
  std::lock_guard lock(mu_);
  if (!crypto_) return std::nullopt;
  if (idleLanes_.empty()) return Lane(*this, crypto_->Fork(), grant_);
  Lane idle(*this, std::move(idleLanes_.back()), grant_);
  idleLanes_.pop_back();
  return idle;
}

Console::Lane::~Lane() {
  // This return also prevents a deadlock: lane() destroys its moved-from Lane while still holding
  // mu_, which cannot be locked twice.
  if (!crypto_) return;  // moved from
  std::lock_guard lock(console_->mu_);
  if (grant_ == console_->grant_) console_->idleLanes_.push_back(std::move(crypto_));
}

Result<Console::Reply> Console::exec(const ContextPtr& ctx, const std::string& tool,
                                     const core::StringMap& args) {
  // The shared pointer keeps the session alive for this call even if release() runs meanwhile.
  auto crypto = this->crypto();
  if (!crypto) return core::fail("no access granted");
  return execWith(ctx, *crypto, tool, args);
}

Result<Console::Reply> Console::execWith(const ContextPtr& ctx, e2e::Session& crypto,
                                         const std::string& tool, const core::StringMap& args) {
  core::Json payload;
  payload["args"] = args;
  auto sealed = crypto.Seal(tool, payload, 0);
  if (!sealed) return std::unexpected(sealed.error());
  Message m;
  m.type = protocol::msg::kExec;
  m.id = protocol::NewID();
  m.tool = tool;
  m.sealed = std::move(sealed->text);
  auto reply = execRaw(ctx, m);
  if (!reply) return std::unexpected(reply.error());
  // Without a sealed part there is only the message's open error text, kept apart in plainError so
  // that callers can tell it from the tool's own error.
  if (reply->sealed.empty()) return Reply{"", "", reply->error};
  auto opened = crypto.Open(tool, reply->sealed, true);
  if (!opened) return std::unexpected(opened.error());
  // Opening proves the keys but not which request is answered, so the number the reply refers to
  // must be the one just sealed.
  if (opened->re != sealed->n) return core::fail("reply answers another request");
  // The output may be a file chunk of megabytes: only its string is decoded, without a tree.
  auto members = core::rawMembers(opened->payload);
  if (!members) return core::fail("bad reply payload");
  Reply out;
  for (const auto& [key, raw] : *members) {
    std::string* field = key == "output" ? &out.output : key == "error" ? &out.error : nullptr;
    // Unknown members are ignored, and a null leaves its field empty.
    if (!field || raw == "null") continue;
    auto text = core::decodeString(raw);
    if (!text) return core::fail("bad reply payload");
    *field = std::move(*text);
  }
  return out;
}

Result<std::vector<std::uint8_t>> Console::frame(const ContextPtr& ctx, int display, int maxw) {
  auto reply = exec(ctx, "screen_frame",
                    {{"display", std::to_string(display)}, {"maxw", std::to_string(maxw)}});
  if (!reply) return std::unexpected(reply.error());
  if (!reply->plainError.empty()) return core::fail(reply->plainError);
  if (!reply->error.empty()) return core::fail(reply->error);
  auto jpeg = core::base64Decode(reply->output);
  if (!jpeg) return core::fail("frame is not Base64");
  return *jpeg;
}

std::optional<ToolCall> inputShortcut(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  const std::string& verb = words[0];
  if (verb == "click" && (words.size() == 3 || words.size() == 4)) {
    ToolCall call{"input", {{"kind", "click"}, {"x", words[1]}, {"y", words[2]}}};
    if (words.size() == 4) call.args["display"] = words[3];
    return call;
  }
  if (verb == "type" && words.size() >= 2) {
    std::string text = words[1];
    for (std::size_t i = 2; i < words.size(); ++i) text += " " + words[i];
    return ToolCall{"input", {{"kind", "text"}, {"text", text}}};
  }
  if (verb == "key" && words.size() >= 2) {
    ToolCall call{"input", {{"kind", "key"}, {"key", words[1]}}};
    for (std::size_t i = 2; i < words.size(); ++i) {
      // One unknown modifier voids the whole line, so a misspelt one does not send the bare key.
      // "key c ctrl" gives key=c and ctrl=true.
      if (words[i] != "ctrl" && words[i] != "alt" && words[i] != "shift" && words[i] != "meta") {
        return std::nullopt;
      }
      call.args[words[i]] = "true";
    }
    return call;
  }
  return std::nullopt;
}

Result<Message> Console::execRaw(const ContextPtr& ctx, const Message& exec) {
  return request(ctx, exec);
}

Result<> Console::release() {
  Message m;
  m.type = protocol::msg::kRelease;
  {
    std::lock_guard lock(mu_);
    // Access is forgotten locally before anything is sent, so it is gone even if the write fails.
    crypto_.reset();
    ++grant_;
    idleLanes_.clear();
  }
  return socket_->write(
      core::Context::withTimeout(core::Context::background(), std::chrono::seconds(5)),
      protocol::encode(m));
}

std::shared_ptr<e2e::Session> Console::crypto() const {
  std::lock_guard lock(mu_);
  return crypto_;
}

Result<Message> Console::nextUnsolicited(const ContextPtr& ctx) {
  auto wake = ctx->onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !unsolicited_.empty() || closed_ || ctx->done(); });
  // Queued messages are still handed out, oldest first, after the connection has closed.
  if (!unsolicited_.empty()) {
    Message m = unsolicited_.front();
    unsolicited_.pop_front();
    return m;
  }
  if (closed_) return core::fail("relay connection closed");
  return std::unexpected(*ctx->err());
}

}  // namespace tarnu::console
