#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A certificate fingerprint of a description: "a=fingerprint:sha-256 4A:AD:…".
struct Fingerprint {
  std::string algorithm;             // as named, in lower case ("sha-256")
  std::vector<std::uint8_t> digest;  // the hex pairs, read in either case
  bool operator==(const Fingerprint&) const = default;
};

// Every well-formed fingerprint of the description, at session level and in every media section,
// in their order; a line whose digest is not hex pairs between colons is left out.
std::vector<Fingerprint> fingerprints(std::string_view sdp);

}  // namespace tarnu::webrtc
