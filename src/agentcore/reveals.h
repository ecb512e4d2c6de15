#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"

namespace tarnu::agentcore {

// The keys of committed claims, handed from the read loop to the claims that wait for them. A
// console reveals its key once: a second reveal means someone else speaks for it, so the claim
// ends.
class Reveals {
 public:
  // The claim `id` waits for its reveal from now on; `claim` is cancelled by a second reveal.
  // False when a claim of that id already waits.
  bool expect(const std::string& id, core::ContextPtr claim);
  void forget(const std::string& id);
  // A reveal from the relay; one for a claim that does not wait is dropped.
  void deliver(const std::string& id, std::string key);
  // The revealed key once it came; nullopt when it did not within `patience`, came twice, or
  // the claim ended.
  std::optional<std::string> await(const std::string& id, std::chrono::milliseconds patience);

 private:
  struct Waiting {
    core::ContextPtr claim;
    std::optional<std::string> key;
    bool repeated = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Waiting> waiting_;
};

}  // namespace tarnu::agentcore
