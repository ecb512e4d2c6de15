// SDP text handling around webrtcbin.
#include "webrtc/sdp.h"

#include <gtest/gtest.h>

namespace tarnu::webrtc {
namespace {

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
  EXPECT_EQ(out.size(), std::string(kOffer).size() -
                            std::string("a=candidate:1 1 udp 2113937151 "
                                        "3f0e7e1c-1b7a-4f0e-9c1a-2b8f0e4d5c6a.local 51000 typ "
                                        "host\r\n")
                                .size());
}

TEST(Sdp, CandidateIsAddedToItsSectionOnce) {
  const std::string cand = "candidate:9 1 UDP 2015363327 127.0.0.1 40000 typ host";
  auto out = addCandidate(kOffer, 0, cand);
  EXPECT_NE(out.find("a=" + cand + "\r\n"), std::string::npos);
  EXPECT_EQ(addCandidate(out, 0, cand), out);
  EXPECT_EQ(addCandidate(kOffer, 1, cand), kOffer);  // no second section
}

TEST(Sdp, CandidateGoesBeforeEndOfCandidates) {
  std::string sdp = std::string(kOffer) + "a=end-of-candidates\r\n";
  auto out = addCandidate(sdp, 0, "candidate:9 1 UDP 1 127.0.0.1 1 typ host");
  EXPECT_LT(out.find("127.0.0.1 1 typ host"), out.find("a=end-of-candidates"));
}

TEST(Sdp, ServerURIsInTheFormWebrtcbinTakes) {
  EXPECT_EQ(stunServerURI("stun:stun.example.org:3478"), "stun://stun.example.org:3478");
  EXPECT_EQ(stunServerURI("stun://127.0.0.1:19302"), "stun://127.0.0.1:19302");
  EXPECT_EQ(stunServerURI("turn:x:1"), "");
  EXPECT_EQ(stunServerURI(""), "");
  EXPECT_EQ(turnServerURI("turn:t.example:3478?transport=udp"), "turn://t.example:3478");
  EXPECT_EQ(turnServerURI("turns:t.example:5349"), "turns://t.example:5349");
  EXPECT_EQ(turnServerURI("stun:x:1"), "");
}

}  // namespace
}  // namespace tarnu::webrtc
