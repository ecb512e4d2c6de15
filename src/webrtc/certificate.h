#pragma once

#include <string_view>
#include <vector>

#include "webrtc/sdp.h"

namespace tarnu::webrtc {

// True when the first certificate of `pem` hashes to one of `expected` under that fingerprint's
// algorithm (sha-1, sha-256, sha-384 or sha-512; others match nothing).
bool certificateMatches(std::string_view pem, const std::vector<Fingerprint>& expected);

}  // namespace tarnu::webrtc
