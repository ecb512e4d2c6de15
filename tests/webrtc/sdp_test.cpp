// SDP text handling around webrtcbin.
#include "webrtc/sdp.h"

#include <gtest/gtest.h>

namespace tarnu::webrtc {
namespace {

// One media section, so only index 0 exists for addCandidate. Its first candidate has an mDNS host
// name ending in .local and the second a plain IP address.
const char* kOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2113937151 3f0e7e1c-1b7a-4f0e-9c1a-2b8f0e4d5c6a.local 51000 typ host\r\n"
    "a=candidate:2 1 udp 2113939711 127.0.0.1 51001 typ host generation 0\r\n"
    "a=mid:0\r\n";

TEST(Sdp, MdnsCandidatesAreStrippedAndTheRestKept) {
  auto out = stripMdnsCandidates(kOffer);
  EXPECT_EQ(out.find(".local"), std::string::npos);
  EXPECT_NE(out.find("a=candidate:2 1 udp 2113939711 127.0.0.1 51001 typ host generation 0\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("a=mid:0\r\n"), std::string::npos);
  // The exact length shows that one whole line went, its line break included, and nothing else was
  // touched.
  EXPECT_EQ(out.size(), std::string(kOffer).size() -
                            std::string("a=candidate:1 1 udp 2113937151 "
                                        "3f0e7e1c-1b7a-4f0e-9c1a-2b8f0e4d5c6a.local 51000 typ "
                                        "host\r\n")
                                .size());
}

TEST(Sdp, CandidateIsAddedToItsSectionOnce) {
  const std::string cand = "candidate:9 1 UDP 2015363327 127.0.0.1 40000 typ host";
  // The candidate is passed without "a=" and without a line break; addCandidate supplies both.
  auto out = addCandidate(kOffer, 0, cand);
  EXPECT_NE(out.find("a=" + cand + "\r\n"), std::string::npos);
  // Adding a candidate that is already there must return the text unchanged, not a second copy of
  // the line.
  EXPECT_EQ(addCandidate(out, 0, cand), out);
  EXPECT_EQ(addCandidate(kOffer, 1, cand), kOffer);  // no second section
}

TEST(Sdp, CandidateGoesBeforeEndOfCandidates) {
  std::string sdp = std::string(kOffer) + "a=end-of-candidates\r\n";
  auto out = addCandidate(sdp, 0, "candidate:9 1 UDP 1 127.0.0.1 1 typ host");
  // If the candidate had not been added, the first find would give npos, the largest value, and
  // the comparison would fail, so this checks presence as well as order.
  EXPECT_LT(out.find("127.0.0.1 1 typ host"), out.find("a=end-of-candidates"));
}

TEST(Sdp, ServerURIsInTheFormWebrtcbinTakes) {
  // The short form gains "//" after the scheme, a URI that has it stays as it is, and a scheme of
  // the other kind or an empty string gives an empty result.
  EXPECT_EQ(stunServerURI("stun:stun.example.org:3478"), "stun://stun.example.org:3478");
  EXPECT_EQ(stunServerURI("stun://127.0.0.1:19302"), "stun://127.0.0.1:19302");
  EXPECT_EQ(stunServerURI("turn:x:1"), "");
  EXPECT_EQ(stunServerURI(""), "");
  // The query is dropped: "?transport=udp" does not appear in the result.
  EXPECT_EQ(turnServerURI("turn:t.example:3478?transport=udp"), "turn://t.example:3478");
  EXPECT_EQ(turnServerURI("turns:t.example:5349"), "turns://t.example:5349");
  EXPECT_EQ(turnServerURI("stun:x:1"), "");
}

struct FingerprintCase {
  const char* name;
  std::string sdp;
  std::vector<Fingerprint> want;
};

// The bytes that AB:01:CD stands for, in whichever letter case a case spells it.
const std::vector<std::uint8_t> kAB = {0xab, 0x01, 0xcd};

// Session-level fingerprints come before those of the media section, and algorithm names are
// expected in lower case however the SDP writes them. A malformed line is skipped without losing
// the valid one after it.
TEST(Sdp, FingerprintsOfSessionAndMediaInTheirOrder) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const FingerprintCase cases[] = {
      {"none", head + media, {}},
      {"session level", head + "a=fingerprint:sha-256 AB:01:CD\r\n" + media, {{"sha-256", kAB}}},
      {"media level, lower case, LF only",
       head + "m=application 9 x\na=fingerprint:sha-1 ab:01:cd\n",
       {{"sha-1", kAB}}},
      {"algorithm in upper case",
       head + media + "a=fingerprint:SHA-512 Ab:01:cD\r\n",
       {{"sha-512", kAB}}},
      {"session and media level",
       head + "a=fingerprint:sha-384 00\r\n" + media + "a=fingerprint:sha-256 AB:01:CD\r\n",
       {{"sha-384", {0x00}}, {"sha-256", kAB}}},
      {"malformed ones left out",
       head + media +
           "a=fingerprint:sha-256 AB:01:C\r\n"    // odd digit
           "a=fingerprint:sha-256 AB01CD\r\n"     // no colons
           "a=fingerprint:sha-256 AB:01:\r\n"     // trailing colon
           "a=fingerprint:sha-256 AB:0G:CD\r\n"   // not hex
           "a=fingerprint:sha-256 \r\n"           // no digest
           "a=fingerprint: AB:01:CD\r\n"          // no algorithm
           "a=fingerprint:sha-256\r\n"            // nothing after it
           "a=fingerprint:sha-256 AB:01:CD\r\n",  // the one that counts
       {{"sha-256", kAB}}},
  };
  // The vectors are compared whole, so a missing, extra or reordered fingerprint fails the case.
  for (const auto& c : cases) EXPECT_EQ(fingerprints(c.sdp), c.want) << c.name;
}

}  // namespace
}  // namespace tarnu::webrtc
