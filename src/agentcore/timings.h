#pragma once

#include <chrono>

namespace tarnu::agentcore {

using namespace std::chrono_literals;

// Timings of a session; tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds connectTimeout = 15s;
  std::chrono::milliseconds keepAliveInterval = 25s;
  std::chrono::milliseconds pingTimeout = 15s;
  std::chrono::milliseconds byeTimeout = 2s;
  std::chrono::milliseconds askTimeout = 110s;     // one access question
  std::chrono::milliseconds consentWindow = 180s;  // a remembered consent stays usable
  std::chrono::milliseconds toolTimeout = 80s;     // one diagnostic command
  std::chrono::milliseconds watchdogTick = 2s;     // the viewing watchdog's period
  std::chrono::milliseconds viewIdle = 6s;         // no frame for this long: no longer viewing
  std::chrono::milliseconds controlIdle = 8s;      // no input for this long: no longer controlling
  std::chrono::milliseconds consentRefresh = 30s;  // the remembered consent is renewed this often
  std::chrono::milliseconds rebootWindow = 15min;  // consent kept across a restart
  std::chrono::milliseconds rebootDelay = 3s;      // from the reboot reply to the restart
  std::chrono::milliseconds keyFrameInterval = 10s;  // the direct stream sends a whole frame
  std::chrono::milliseconds gatherWait = 5s;         // candidates gathered for a stream's answer
  std::chrono::milliseconds lockTimeout = 15min;     // the person's input lock ends by itself
  std::chrono::milliseconds revealTimeout = 30s;     // a committed claim's key is shown within
  // After a few committed claims without a matching reveal, new claims wait this long, twice as
  // long after each further one, up to claimPauseLimit (see FailedClaims).
  std::chrono::milliseconds claimPause = 30s;
  std::chrono::milliseconds claimPauseLimit = 1h;
  // The identity file is waited for this long before an answer that relies on it.
  std::chrono::milliseconds identitySave = 3s;
};

}  // namespace tarnu::agentcore
