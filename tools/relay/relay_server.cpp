/*
 * Relays messages between agents and the consoles that claim them by code, and serves the web
 * pages and update files over HTTP on the same port. One thread accepts; each connection is then
 * served by a task of its own, which reads its socket until it closes. The tasks meet in three
 * maps under mu_: agents_ by code, routes_ for requests awaiting an answer by id, and attached_
 * for the console that holds a code. A claim opens a route, the agent's consent turns it into an
 * attachment, and only then are commands passed on. Messages to other links are sent after mu_ is
 * released, so a slow peer does not block the maps.
 */
#include "relay/relay_server.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "core/encoding.h"
#include "core/files.h"
#include "pages/pages.h"

namespace tarnu::relay {

using core::ContextPtr;
using core::Result;
using protocol::Message;

namespace {
// What a link keeps of its peer's messages for tests to read: the latest, within both limits, so
// that a long session moving files does not pile up its chunks in the relay.
constexpr std::size_t kInboxLimit = 1000;
// 16 << 20 is 16777216 bytes, or 16 MiB.
constexpr std::size_t kInboxBytes = 16 << 20;
constexpr std::size_t kCodeDigits = 9;
// Time a client gets to take one file of the update folder.
constexpr auto kHttpWriteTimeout = std::chrono::seconds(120);

Message typed(const char* type) {
  Message m;
  m.type = type;
  return m;
}

const char* contentType(std::string_view name) {
  if (name.ends_with(".json")) return "application/json";
  if (name.ends_with(".zip")) return "application/zip";
  if (name.ends_with(".sig")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Holds references only, so both strings must outlive the response; webPage points them at strings
// that live as long as the program.
struct WebPage {
  const std::string& body;
  const std::string& policy;
};

// The supporter's page at "/" and the stream viewer it holds in a frame at "/viewer"; both speak
// only to this relay.
std::optional<WebPage> webPage(std::string_view path) {
  if (path == "/") {
    // Built at the first request and reused, since neither the page nor the source list changes.
    static const std::string policy = pages::supporterPolicy("'self'");
    return WebPage{pages::supporterPage(), policy};
  }
  if (path == "/viewer") {
    static const std::string policy = pages::framedViewerPolicy("'self'");
    return WebPage{pages::viewerPage(), policy};
  }
  return std::nullopt;
}

// The type and id of a message that can go on as it came: a JSON object whose members are all
// strings and among `names`. Read without building the message, so that a file chunk's envelope
// is neither copied nor parsed twice more on its way through.
struct PassThrough {
  std::string type;
  std::string id;
};
std::optional<PassThrough> passThrough(std::string_view text,
                                       std::initializer_list<std::string_view> names) {
  auto members = core::rawMembers(text);
  if (!members) return std::nullopt;
  PassThrough fields;
  for (const auto& [name, token] : *members) {
    // One unknown name or one value that is not a string sends the message down the slower path. A
    // result with only type, id and sealed passes; one with a number or a boolean in it does not.
    if (std::ranges::find(names, name) == names.end() || !token.starts_with('"')) {
      return std::nullopt;
    }
    if (name == "type" || name == "id") {
      auto value = core::decodeString(token);
      // Only type and id are decoded, as routing needs nothing else; the other tokens stay as they
      // are in the text.
      if (!value) return std::nullopt;
      (name == "type" ? fields.type : fields.id) = std::move(*value);
    }
  }
  return fields;
}

std::string newCode() {
  std::string code;
  for (auto b : core::randomBytes(kCodeDigits)) code += static_cast<char>('0' + b % 10);
  return code;
}
}  // namespace

// A message already in the inbox is returned even after a close or a cancel, so nothing that was
// kept is lost to a reader who comes late.
Result<std::string> Link::next(const ContextPtr& ctx) {
  auto wake = ctx->onCancel([this] {
    // Taking mu_ before the notify closes the gap between a waiter's test of ctx->done() and its
    // sleep; a wake-up in that gap would be missed.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !inbox_.empty() || closed_ || ctx->done(); });
  if (!inbox_.empty()) {
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    inboxBytes_ -= text.size();
    return text;
  }
  if (closed_) return core::fail("connection closed");
  return std::unexpected(*ctx->err());
}

// Messages of other types, and those that do not decode, are taken out of the inbox and dropped on
// the way.
Result<Message> Link::nextOfType(const ContextPtr& ctx, const std::string& type) {
  while (true) {
    auto text = next(ctx);
    if (!text) return std::unexpected(text.error());
    auto m = protocol::decode(*text);
    if (m && m->type == type) return m;
  }
}

Result<> Link::send(const Message& m) { return sendRaw(protocol::encode(m)); }

// Has a time limit of its own and does not depend on the server's context, so a peer that stops
// reading holds the sending task for 10 seconds at most.
Result<> Link::sendRaw(const std::string& data, bool binary) {
  return socket_->write(
      core::Context::withTimeout(core::Context::background(), std::chrono::seconds(10)), data,
      binary);
}

Result<> Link::close(std::uint16_t code, const std::string& reason) {
  return socket_->close(
      core::Context::withTimeout(core::Context::background(), std::chrono::seconds(5)), code,
      reason);
}

bool Link::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Link::deliver(std::string text) {
  std::lock_guard lock(mu_);
  inboxBytes_ += text.size();
  inbox_.push_back(std::move(text));
  // Drops the oldest first. The byte limit keeps at least one message, so a single text larger
  // than the limit can still be read.
  while (inbox_.size() > kInboxLimit || (inboxBytes_ > kInboxBytes && inbox_.size() > 1)) {
    inboxBytes_ -= inbox_.front().size();
    inbox_.pop_front();
  }
  cv_.notify_all();
}

// Wakes readers blocked in next(), which then drain the inbox before they see the close.
void Link::markClosed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// The thread starts last, because acceptLoop and the tasks it spawns use the fields set above it,
// ctx_ among them.
Result<std::unique_ptr<RelayServer>> RelayServer::start(const Options& options) {
  auto listener = protocol::WebSocketListener::listen(options.host, options.port);
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<RelayServer> server(new RelayServer());
  server->listener_ = std::move(*listener);
  server->updatesDir_ = options.updatesDir;
  server->watchAgents_ = options.watchAgents;
  server->handshakeTimeout_ = options.handshakeTimeout;
  server->ctx_ = core::Context::withCancel(core::Context::background());
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

RelayServer::~RelayServer() {
  // The order matters: the cancel makes a failed accept end the loop instead of retrying, and the
  // accept thread is joined before connections_.wait() because it is what spawns new connections.
  ctx_->cancel();
  listener_->close();
  acceptThread_.join();
  connections_.wait();
}

std::uint16_t RelayServer::port() const { return listener_->port(); }
std::string RelayServer::url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

void RelayServer::setGreeting(Greeting greeting) {
  std::lock_guard lock(mu_);
  greeting_ = greeting;
}

void RelayServer::setWelcomeOperator(const std::string& op) {
  std::lock_guard lock(mu_);
  welcomeOperator_ = op;
}

void RelayServer::setReadAfterWelcome(bool read) {
  std::lock_guard lock(mu_);
  readAfterWelcome_ = read;
}

// Hands out agents in the order they said hello, each once. The queue is filled only when
// watchAgents_ is set; otherwise this waits until ctx ends.
Result<std::shared_ptr<Link>> RelayServer::nextAgent(const ContextPtr& ctx) {
  auto wake = ctx->onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !newAgents_.empty() || ctx->done(); });
  if (newAgents_.empty()) return std::unexpected(*ctx->err());
  auto link = newAgents_.front();
  newAgents_.pop_front();
  return link;
}

RelayServer::Holdings RelayServer::holdings() {
  std::lock_guard lock(mu_);
  return {.agents = agents_.size(),
          .routes = routes_.size(),
          .attachments = attached_.size(),
          .unreadAgents = newAgents_.size()};
}

// Only the TCP accept happens here: a connection that sends nothing holds up no other.
void RelayServer::acceptLoop() {
  while (!ctx_->done()) {
    auto incoming = listener_->accept(ctx_);
    if (!incoming) {
      if (ctx_->done()) return;
      continue;
    }
    // The shared pointer keeps the connection alive until its task has finished, after this loop
    // has moved on to the next one.
    connections_.spawn(
        [this, in = std::shared_ptr(std::move(*incoming))] { serveConnection(*in); });
  }
}

void RelayServer::serveConnection(protocol::WebSocketListener::Incoming& incoming) {
  // The time limit frees the task of a client that connects and then does not complete its
  // handshake.
  auto accepted = incoming.handshake(core::Context::withTimeout(ctx_, handshakeTimeout_));
  if (!accepted) return;
  if (!accepted->http) return serve(accepted->socket, accepted->target);
  {
    std::lock_guard lock(mu_);
    httpRequests_.push_back(accepted->target);
  }
  serveHttp(accepted->http);
}

std::vector<std::string> RelayServer::httpRequests() {
  std::lock_guard lock(mu_);
  return httpRequests_;
}

void RelayServer::serveHttp(const std::shared_ptr<protocol::HttpExchange>& exchange) {
  constexpr std::string_view kPrefix = "/updates/";
  constexpr unsigned kOK = 200;
  constexpr unsigned kNotFound = 404;
  constexpr unsigned kMethodNotAllowed = 405;
  auto ctx = core::Context::withTimeout(ctx_, kHttpWriteTimeout);
  if (exchange->method() != "GET") {
    (void)exchange->respond(ctx, kMethodNotAllowed, "text/plain", "method not allowed\n");
    return;
  }
  std::string_view target = exchange->target();
  // Cuts off the query: "/updates/app.zip?x=1" becomes "/updates/app.zip". Without a '?' find
  // returns npos and the target stays whole.
  target = target.substr(0, target.find('?'));
  if (auto page = webPage(target)) {
    (void)exchange->respond(ctx, kOK, "text/html; charset=utf-8", page->body,
                            {{"Content-Security-Policy", page->policy},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Referrer-Policy", "no-referrer"},
                             {"Cache-Control", "no-store"}});
    return;
  }
  // A target outside the prefix becomes an empty name, which the test below turns into a 404.
  std::string name(target.starts_with(kPrefix) ? target.substr(kPrefix.size()) : "");
  // One plain file name of the folder, nothing above or below it.
  bool plainName = !name.empty() && name.find('/') == std::string::npos &&
                   name.find('\\') == std::string::npos && name != "." && name != "..";
  // With no update folder set, each update request gets the same 404 as a file that is not there.
  if (updatesDir_.empty() || !plainName) {
    (void)exchange->respond(ctx, kNotFound, "text/plain", "404 page not found\n");
    return;
  }
  auto data = core::readWholeFile(updatesDir_ + "/" + name);
  if (!data) {
    (void)exchange->respond(ctx, kNotFound, "text/plain", "404 page not found\n");
    return;
  }
  (void)exchange->respond(ctx, kOK, contentType(name), std::move(*data));
}

// Whichever way the connection ends, the link is marked closed, so code that still holds the
// shared pointer, such as a reader in next(), learns of it.
void RelayServer::serve(std::shared_ptr<protocol::WebSocket> socket, std::string target) {
  auto link = std::make_shared<Link>(socket);
  if (target == "/agent/connect") {
    serveAgent(link);
  } else if (target == "/console/connect") {
    serveConsole(link);
  } else {
    (void)link->close(1008, "unknown path");
  }
  link->drop();
  link->markClosed();
}

// Called with mu_ held. The same secret gets the same code for as long as the relay runs, so an
// agent that reconnects keeps its code; without a secret each connection gets a new one.
std::string RelayServer::codeFor(const std::string& secret) {
  if (!secret.empty()) {
    if (auto it = codes_.find(secret); it != codes_.end()) return it->second;
  }
  std::string code = newCode();
  if (!secret.empty()) codes_[secret] = code;
  return code;
}

std::shared_ptr<Link> RelayServer::agentFor(const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = agents_.find(code);
  return it == agents_.end() ? nullptr : it->second;
}

void RelayServer::serveAgent(const std::shared_ptr<Link>& link) {
  auto first = link->socket()->read(ctx_);
  if (!first) return;
  link->deliver(*first);
  auto hello = protocol::decode(*first);
  // Anything other than a hello as the first message ends the connection before a code is given
  // out.
  if (!hello || hello->type != protocol::msg::kHello || !hello->hello) return;

  Message welcome = typed(protocol::msg::kWelcome);
  Greeting greeting;
  bool readOn;
  {
    std::lock_guard lock(mu_);
    welcome.code = codeFor(hello->hello->secret);
    // An attachment outlives the agent's connection, so a returning agent is told which operator
    // still holds it, unless that console has closed.
    if (auto it = attached_.find(welcome.code);
        it != attached_.end() && !it->second.console->closed()) {
      welcome.op = it->second.op;
    }
    if (!welcomeOperator_.empty()) welcome.op = welcomeOperator_;
    // Replaces an older link under the same code; dropAgent allows for that when the older one
    // ends.
    agents_[welcome.code] = link;
    if (watchAgents_) newAgents_.push_back(link);
    greeting = greeting_;
    readOn = readAfterWelcome_;
    cv_.notify_all();
  }
  if (greet(*link, greeting, welcome)) {
    if (readOn) {
      relayAgent(link, welcome.code);
    } else {
      // Keeps the connection open without reading from it until the server stops.
      ctx_->wait();
    }
  }
  dropAgent(link, welcome.code);
}

// Returns false only when the link was closed, in which case serveAgent skips the relaying. A
// failed send is ignored here, as the next read then ends the loop.
bool RelayServer::greet(Link& link, Greeting greeting, const Message& welcome) {
  switch (greeting) {
    case Greeting::kWelcome:
      (void)link.send(welcome);
      break;
    case Greeting::kWrongType:
      (void)link.send(typed("surprise"));
      break;
    case Greeting::kClose:
      (void)link.close(1000, "go away");
      return false;
    case Greeting::kSilence:
      break;
  }
  return true;
}

// Runs until the agent's socket ends. A message that belongs to no route or attachment is dropped
// without an answer.
void RelayServer::relayAgent(const std::shared_ptr<Link>& link, const std::string& code) {
  while (true) {
    auto text = link->socket()->read(ctx_);
    if (!text) break;
    if (watchAgents_) link->deliver(*text);
    // A result goes on as it came; anything else is read in full and sent anew.
    auto raw = passThrough(*text, {"type", "id", "sealed", "error"});
    // Only results may skip decoding: the other types need fields that passThrough does not
    // return. It also means that a claim response below has `m` filled, so m->allowed can be read.
    if (raw && raw->type != protocol::msg::kResult) raw.reset();
    std::optional<Message> m;
    if (!raw) {
      auto decoded = protocol::decode(*text);
      if (!decoded) continue;
      m = std::move(*decoded);
    }
    const std::string& type = raw ? raw->type : m->type;
    const std::string& id = raw ? raw->id : m->id;
    std::shared_ptr<Link> console;
    {
      std::lock_guard lock(mu_);
      if (type == protocol::msg::kClaimKey) {
        // The agent's key of a committed claim; the claim goes on to its response.
        if (auto it = routes_.find(id); it != routes_.end()) console = it->second.console;
      } else if (type == protocol::msg::kClaimResponse || type == protocol::msg::kResult) {
        // The answer uses up its route, so a second response or result with the same id goes
        // nowhere. A claim key leaves the route in place, because the response is still to come.
        if (auto it = routes_.find(id); it != routes_.end()) {
          console = it->second.console;
          if (type == protocol::msg::kClaimResponse && m->allowed) {
            // Consent makes this console the holder of the code and replaces an earlier one, whose
            // commands routeExec then refuses.
            attached_[code] = Attachment{console, it->second.op};
          }
          routes_.erase(it);
        }
      } else if (type == protocol::msg::kBye || type == protocol::msg::kRebooting) {
        // These carry no request id, so they go to whichever console holds the agent.
        if (auto it = attached_.find(code); it != attached_.end()) console = it->second.console;
      }
    }
    if (!console) continue;
    if (raw) {
      (void)console->sendRaw(*text);
    } else {
      (void)console->send(*m);
    }
  }
}

void RelayServer::dropAgent(const std::shared_ptr<Link>& link, const std::string& code) {
  std::lock_guard lock(mu_);
  // Removes the entry only if it is still this link; an agent that has already reconnected under
  // the same code has put its new link there. The attachment is left for that new link.
  if (auto it = agents_.find(code); it != agents_.end() && it->second == link) agents_.erase(it);
  // Requests still open on this link can no longer be answered, so their routes go. The agent
  // pointer is only compared, not followed.
  std::erase_if(routes_, [&](const auto& entry) { return entry.second.agent == link.get(); });
}

void RelayServer::serveConsole(const std::shared_ptr<Link>& link) {
  std::string code;  // the code this console holds
  while (true) {
    auto text = link->socket()->read(ctx_);
    if (!text) break;
    // A command goes on as it came when it holds nothing but its envelope.
    if (auto raw = passThrough(*text, {"type", "id", "tool", "sealed"});
        raw && raw->type == protocol::msg::kExec) {
      // On a refusal routeExec has already answered the console, so nothing more is needed here.
      if (auto agent = routeExec(link, code, raw->id)) (void)agent->sendRaw(*text);
      continue;
    }
    auto m = protocol::decode(*text);
    if (!m) continue;
    if (m->type == protocol::msg::kClaim) {
      Message request = typed(protocol::msg::kClaimRequest);
      // A console may leave out the id; the relay then makes one, since the agent's answer finds
      // its way back only by id.
      request.id = m->id.empty() ? protocol::NewID() : m->id;
      request.op = m->op;
      request.key = m->key;
      request.keyCommit = m->keyCommit;
      // The route is entered before the request is sent, so an answer cannot arrive ahead of it.
      auto agent = route(request.id, m->code, Route{.console = link, .op = m->op});
      if (!agent) {
        // With the claim's id, so that a console waiting for that id gets its answer.
        Message err = typed(protocol::msg::kError);
        err.id = request.id;
        err.error = "unknown code";
        (void)link->send(err);
        continue;
      }
      // Set only after the code was found; a claim with an unknown code leaves the earlier one in
      // place.
      code = m->code;
      (void)agent->send(request);
    } else if (m->type == protocol::msg::kClaimReveal && !code.empty()) {
      bool claiming;
      {
        std::lock_guard lock(mu_);
        auto it = routes_.find(m->id);
        // The reveal goes on only while this console's own claim is open. Once the agent has
        // answered, the route is gone and a late reveal is dropped.
        claiming = it != routes_.end() && it->second.console == link;
      }
      auto agent = claiming ? agentFor(code) : nullptr;
      if (!agent) continue;
      Message reveal = typed(protocol::msg::kClaimReveal);
      reveal.id = m->id;
      reveal.key = m->key;
      (void)agent->send(reveal);
    } else if (m->type == protocol::msg::kExec) {
      auto agent = routeExec(link, code, m->id);
      if (!agent) continue;
      // Rebuilt from the envelope's fields, so additional members of the console's message do not
      // reach the agent.
      Message exec = typed(protocol::msg::kExec);
      exec.id = m->id;
      exec.tool = m->tool;
      exec.sealed = std::move(m->sealed);
      (void)agent->send(exec);
    } else if (m->type == protocol::msg::kRelease && !code.empty()) {
      release(code, link);
    }
  }
  dropConsole(link);
}

// Finds the agent and records the route under one lock, so dropAgent cannot run between the two
// and leave a route to a link that is gone. Null means that no agent has this code, and then no
// route is added.
std::shared_ptr<Link> RelayServer::route(const std::string& id, const std::string& code,
                                         Route where) {
  std::lock_guard lock(mu_);
  auto it = agents_.find(code);
  if (it == agents_.end()) return nullptr;
  where.agent = it->second.get();
  routes_[id] = std::move(where);
  return it->second;
}

std::shared_ptr<Link> RelayServer::routeExec(const std::shared_ptr<Link>& console,
                                             const std::string& code, const std::string& id) {
  // Only the console whose claim the agent granted speaks to it; a claim still open, refused
  // or taken over by another supporter sends nothing on.
  bool holds;
  {
    std::lock_guard lock(mu_);
    auto held = attached_.find(code);
    holds = held != attached_.end() && held->second.console == console;
  }
  // Refusals go out as a result with the command's id, so the console can match them to the call
  // it is waiting for.
  Message err = typed(protocol::msg::kResult);
  err.id = id;
  if (!holds) {
    // Checked before the agent is looked up, so a console without the attachment does not learn
    // whether the agent is connected.
    err.error = kNotAttached;
  } else if (auto agent = route(id, code, Route{.console = console})) {
    return agent;
  } else {
    err.error = "agent not connected";
  }
  (void)console->send(err);
  return nullptr;
}

void RelayServer::release(const std::string& code, const std::shared_ptr<Link>& console) {
  {
    std::lock_guard lock(mu_);
    auto it = attached_.find(code);
    // A release from a console that no longer holds the code is ignored, so it cannot end the
    // session of the one that took over.
    if (it == attached_.end() || it->second.console != console) return;
    attached_.erase(it);
  }
  if (auto agent = agentFor(code)) (void)agent->send(typed(protocol::msg::kRelease));
}

void RelayServer::dropConsole(const std::shared_ptr<Link>& console) {
  // The agents are collected under the lock and told after it: a send may take up to 10 seconds,
  // and mu_ would block all other connections for that time.
  std::vector<std::shared_ptr<Link>> released;
  {
    std::lock_guard lock(mu_);
    std::erase_if(routes_, [&](const auto& entry) { return entry.second.console == console; });
    for (auto it = attached_.begin(); it != attached_.end();) {
      if (it->second.console != console) {
        ++it;
        continue;
      }
      if (auto agent = agents_.find(it->first); agent != agents_.end()) {
        released.push_back(agent->second);
      }
      // erase returns the next entry, so the loop moves forward only in the branch that keeps an
      // entry.
      it = attached_.erase(it);
    }
  }
  for (const auto& agent : released) (void)agent->send(typed(protocol::msg::kRelease));
}

}  // namespace tarnu::relay
