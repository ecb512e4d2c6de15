#pragma once

#include <string>
#include <string_view>

namespace tarnu::webrtc {

// The SDP text without candidates whose address is an mDNS name (".local"): resolving them leaves
// threads behind, and the connection forms through peer-reflexive candidates without them.
std::string stripMdnsCandidates(std::string_view sdp);

// The SDP text with the candidate line ("candidate:…", without "a=") added to media section
// `mline` (from 0) unless that section already holds it.
std::string addCandidate(std::string_view sdp, unsigned mline, std::string_view candidate);

// The URL in the form webrtcbin takes ("stun://host:port", "turn://host:port"); empty when the
// URL is not of the scheme (stun and stuns, or turn and turns).
std::string stunServerURI(std::string_view url);
std::string turnServerURI(std::string_view url);

}  // namespace tarnu::webrtc
