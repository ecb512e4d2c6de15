#pragma once

#include <string_view>
#include <vector>

#include "webrtc/sdp.h"

namespace tarnu::webrtc {

// The fingerprints of `offered` whose algorithm is strong enough to tie a peer to its offer:
// sha-256, sha-384 and sha-512. A SHA-1 fingerprint could be met by a second certificate.
std::vector<Fingerprint> strongFingerprints(std::vector<Fingerprint> offered);

// True when the first certificate of `pem` hashes to one of `expected` under that fingerprint's
// algorithm (those strongFingerprints keeps; others match nothing).
bool certificateMatches(std::string_view pem, const std::vector<Fingerprint>& expected);

}  // namespace tarnu::webrtc
