#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "e2e/e2e.h"
#include "protocol/message.h"
#include "protocol/websocket.h"

namespace tarnu::console {

// The supporter's side for development, demos and tests: claims a code through the relay,
// derives the keys as initiator, seals commands and opens replies.
// A tool request spelt out in the console's short form: `click X Y [DISPLAY]` (fractions of the
// display), `type TEXT`, `key NAME [ctrl|alt|shift|meta ...]`; nothing for any other line.
struct ToolCall {
  std::string tool;
  core::StringMap args;
};
std::optional<ToolCall> inputShortcut(const std::vector<std::string>& words);

// The relay's WebSocket for consoles under the relay's base URL.
std::string consoleEndpoint(std::string relayUrl);

class Console {
 public:
  struct Claim {
    bool allowed = false;
    std::string sas;  // derived on our side; empty when refused before the keys were shown
  };
  struct Reply {
    std::string output;
    std::string error;       // the tool's error, from the sealed reply
    std::string plainError;  // an error the agent could not seal
  };
  // A fork of crypto() for one sequence of requests that runs beside others, since the agent
  // accepts each sender's numbers only in rising order. It goes back to the console with the
  // handle and is handed out again, so that an access uses only as many senders as ever ran at
  // once: the agent refuses senders beyond its replay table.
  class Lane {
   public:
    Lane(Lane&& other) noexcept = default;
    Lane& operator=(Lane&&) = delete;
    ~Lane();
    e2e::Session& operator*() const { return *crypto_; }

   private:
    friend class Console;
    Lane(Console& console, std::shared_ptr<e2e::Session> crypto, std::uint64_t grant)
        : console_(&console), crypto_(std::move(crypto)), grant_(grant) {}
    Console* console_;
    std::shared_ptr<e2e::Session> crypto_;
    std::uint64_t grant_;
  };

  static core::Result<std::unique_ptr<Console>> connect(const core::ContextPtr& ctx,
                                                        const std::string& relayUrl);
  explicit Console(std::shared_ptr<protocol::WebSocket> socket);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  ~Console();

  // Claims `code` as `op`: promises our key, learns the agent's, then shows ours. `onCode` gets
  // the safety code before the customer answers, so that the supporter can read it out.
  core::Result<Claim> claim(const core::ContextPtr& ctx, const std::string& code,
                            const std::string& op,
                            const std::function<void(const std::string&)>& onCode = {});
  core::Result<Reply> exec(const core::ContextPtr& ctx, const std::string& tool,
                           const core::StringMap& args);
  // The same, sealed with `crypto`: a lane's for each sequence of requests that runs beside others.
  core::Result<Reply> execWith(const core::ContextPtr& ctx, e2e::Session& crypto,
                               const std::string& tool, const core::StringMap& args);
  // An idle lane of the current access, else a new one; none without access.
  std::optional<Lane> lane();
  // Sends one exec with a sealed text made elsewhere (replays, foreign keys) and returns the
  // raw result message.
  core::Result<protocol::Message> execRaw(const core::ContextPtr& ctx,
                                          const protocol::Message& exec);
  // One relay frame of display `display`, at most `maxw` pixels wide, as JPEG bytes.
  core::Result<std::vector<std::uint8_t>> frame(const core::ContextPtr& ctx, int display, int maxw);
  core::Result<> release();
  std::shared_ptr<e2e::Session> crypto() const;
  // Messages that answer no request of ours (bye, rebooting, errors).
  core::Result<protocol::Message> nextUnsolicited(const core::ContextPtr& ctx);

 private:
  void readLoop();
  core::Result<protocol::Message> request(const core::ContextPtr& ctx, const protocol::Message& m);

  std::shared_ptr<protocol::WebSocket> socket_;
  core::ContextPtr ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::optional<protocol::Message>> waiting_;  // id -> reply once it came
  std::deque<protocol::Message> unsolicited_;
  bool closed_ = false;
  std::shared_ptr<e2e::Session> crypto_;
  std::uint64_t grant_ = 0;  // counts the accesses, so that a lane of an earlier one is not kept
  std::vector<std::shared_ptr<e2e::Session>> idleLanes_;
  std::thread reader_;
};

}  // namespace tarnu::console
