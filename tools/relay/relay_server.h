#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/task_group.h"
#include "protocol/message.h"
#include "protocol/websocket.h"

namespace tarnu::relay {

// One connected peer (agent or console) as the relay sees it. Tests use it to watch what a
// peer sent and to speak to it directly.
class Link {
 public:
  explicit Link(std::shared_ptr<protocol::WebSocket> socket) : socket_(std::move(socket)) {}

  // The next message the peer sent (raw text), waiting until ctx ends.
  core::Result<std::string> next(const core::ContextPtr& ctx);
  // The next message of the given type, skipping others.
  core::Result<protocol::Message> nextOfType(const core::ContextPtr& ctx, const std::string& type);
  core::Result<> send(const protocol::Message& m);
  core::Result<> sendRaw(const std::string& data, bool binary = false);
  core::Result<> close(std::uint16_t code, const std::string& reason);
  void drop() { socket_->closeNow(); }
  bool closed() const;
  std::optional<protocol::WebSocket::CloseStatus> peerClose() const { return socket_->peerClose(); }

  std::shared_ptr<protocol::WebSocket> socket() const { return socket_; }
  void deliver(std::string text);
  void markClosed();

 private:
  std::shared_ptr<protocol::WebSocket> socket_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::size_t inboxBytes_ = 0;
  bool closed_ = false;
};

// How the relay answers an agent's hello; the other choices exist for tests.
enum class Greeting { kWelcome, kSilence, kWrongType, kClose };

// A small relay for development, demos and tests. Agents connect at "/agent/connect" and get a
// nine-digit code (the same again for the same secret); consoles connect at "/console/connect",
// claim a code under a supporter name and talk to the agent through the relay. The supporter's
// page, a console in the browser, is served at "/".
class RelayServer {
 public:
  // How long a new connection may take to send its request and, for a WebSocket, to finish the
  // handshake.
  static constexpr std::chrono::seconds kHandshakeTimeout{10};

  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    // When set, the files of this folder are served over plain HTTP under "/updates/".
    std::string updatesDir;
    // Keeps each new agent for nextAgent and what it sends for Link::next, where a test reads
    // them; the program turns it off, as nobody reads them there and every file chunk would be
    // copied once more.
    bool watchAgents = true;
    std::chrono::steady_clock::duration handshakeTimeout = kHandshakeTimeout;
  };
  static core::Result<std::unique_ptr<RelayServer>> start(const Options& options);
  ~RelayServer();

  // The error of the result that answers a command from a console whose claim was not granted.
  static constexpr const char* kNotAttached = "not attached to a session";

  std::uint16_t port() const;
  std::string url() const;

  // Test hooks.
  void setGreeting(Greeting greeting);
  // Names this supporter in every welcome, attached or not.
  void setWelcomeOperator(const std::string& op);
  // With false, agent connections are not read after welcome, so pings go unanswered.
  void setReadAfterWelcome(bool read);
  // The targets of the plain HTTP requests received so far, in arrival order.
  std::vector<std::string> httpRequests();
  // Waits for the next agent that has sent its hello.
  core::Result<std::shared_ptr<Link>> nextAgent(const core::ContextPtr& ctx);
  // The entries the relay holds for its peers; those of a peer go when it leaves.
  struct Holdings {
    std::size_t agents = 0;
    std::size_t routes = 0;
    std::size_t attachments = 0;
    std::size_t unreadAgents = 0;  // kept for nextAgent
    friend bool operator==(const Holdings&, const Holdings&) = default;
  };
  Holdings holdings();

 private:
  struct Attachment {
    std::shared_ptr<Link> console;
    std::string op;
  };
  // Where the answer to a request goes, and the agent whose answer it awaits.
  struct Route {
    std::shared_ptr<Link> console;
    const Link* agent = nullptr;  // compared, never followed
    std::string op;               // the supporter's name, for a claim
  };

  RelayServer() = default;
  void acceptLoop();
  // One connection from its handshake to its end, on a thread of its own.
  void serveConnection(protocol::WebSocketListener::Incoming& incoming);
  void serve(std::shared_ptr<protocol::WebSocket> socket, std::string target);
  void serveHttp(const std::shared_ptr<protocol::HttpExchange>& exchange);
  void serveAgent(const std::shared_ptr<Link>& link);
  // Answers the hello as the tests ask; false when the agent is sent away.
  bool greet(Link& link, Greeting greeting, const protocol::Message& welcome);
  // Passes the agent's answers on to the consoles that wait for them, until it leaves.
  void relayAgent(const std::shared_ptr<Link>& link, const std::string& code);
  // Forgets an agent that left, with the requests that wait for its answers.
  void dropAgent(const std::shared_ptr<Link>& link, const std::string& code);
  void serveConsole(const std::shared_ptr<Link>& link);
  std::string codeFor(const std::string& secret);
  std::shared_ptr<Link> agentFor(const std::string& code);
  // Routes the answer to request `id` as `where` says and gives the code's agent to send the
  // request to; nullptr when that agent is not connected. In one step with the agent's lookup, so
  // that no route outlives its agent.
  std::shared_ptr<Link> route(const std::string& id, const std::string& code, Route where);
  // The same for command `id`, with the console told why when the console does not hold the code
  // (kNotAttached) or that agent is not connected.
  std::shared_ptr<Link> routeExec(const std::shared_ptr<Link>& console, const std::string& code,
                                  const std::string& id);
  // Detaches the console from the code and tells the agent its supporter has left.
  void release(const std::string& code, const std::shared_ptr<Link>& console);
  // Forgets a console that left: its requests, and every code it held, as a release.
  void dropConsole(const std::shared_ptr<Link>& console);

  std::string updatesDir_;
  bool watchAgents_ = true;
  std::chrono::steady_clock::duration handshakeTimeout_{};
  std::unique_ptr<protocol::WebSocketListener> listener_;
  core::ContextPtr ctx_;
  std::thread acceptThread_;
  core::TaskGroup connections_;  // one task per connection, from its handshake on

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> codes_;             // secret -> code
  std::map<std::string, std::shared_ptr<Link>> agents_;  // code -> connected agent
  std::map<std::string, Attachment> attached_;           // code -> supporter holding it
  std::map<std::string, Route> routes_;                  // request id -> where its answer goes
  std::deque<std::shared_ptr<Link>> newAgents_;
  Greeting greeting_ = Greeting::kWelcome;
  bool readAfterWelcome_ = true;
  std::string welcomeOperator_;
  std::vector<std::string> httpRequests_;
};

}  // namespace tarnu::relay
