// Matching a peer's certificate against the fingerprints its offer announced.
#include "webrtc/certificate.h"

#include <gtest/gtest.h>

namespace tarnu::webrtc {
namespace {

// A self-signed certificate; its fingerprints below are what `openssl x509 -fingerprint` gives.
const char* kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdjCCAR2gAwIBAgIUJTaYTzcwsdT2orA+I1BU3JflYgUwCgYIKoZIzj0EAwIw\n"
    "ETEPMA0GA1UEAwwGdmlld2VyMB4XDTI2MTIxNzA0MzMzNFoXDTM2MTIxNDA0MzMz\n"
    "NFowETEPMA0GA1UEAwwGdmlld2VyMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n"
    "FR9A4Arfd1RXV9OwNiWz5AGc0cl4N8Ls9LoebwIOntgA3ZTJ5MOX/drFVsaxscPU\n"
    "0JwVLWHM1SLcJjZNBskaCKNTMFEwHQYDVR0OBBYEFKtCZNbjUmATXjuh31MsbIaI\n"
    "9ZWJMB8GA1UdIwQYMBaAFKtCZNbjUmATXjuh31MsbIaI9ZWJMA8GA1UdEwEB/wQF\n"
    "MAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgQ0ec3ghteFnI3bkbfXAp0LpJHsnJx+YG\n"
    "yGLFgrtizgwCICiIIl0h8eC17vGP52IS07DGWXyMxYLoushH9Q08teeA\n"
    "-----END CERTIFICATE-----\n";

// All four digests belong to the one certificate above, so a case that uses one unaltered, under
// its own name and with the whole PEM, turns on the algorithm alone.
const char* kSha1 = "B3:B2:45:03:F0:5A:86:A0:CE:9A:59:09:90:3E:06:AD:32:4D:B9:C8";
const char* kSha256 =
    "15:5E:59:FB:A2:10:96:5B:4A:2F:DE:59:EF:51:65:EC:69:78:25:C1:41:76:8C:3F:42:C7:FF:8D:18:79:64:"
    "70";
const char* kSha384 =
    "68:4C:13:B1:A8:A9:7A:F7:E2:67:B1:1D:09:71:61:7D:E1:2C:0F:CE:2A:57:14:F4:7C:56:65:A0:D1:AB:6F:"
    "64:E3:70:95:BF:33:C9:81:21:54:0E:2F:9E:04:7B:81:6D";
const char* kSha512 =
    "9D:D3:D7:97:E2:B1:F9:EC:F4:41:00:66:06:6A:DC:8F:F6:AC:A1:D5:C9:25:8A:5D:87:37:EE:44:81:2C:FA:"
    "93:8B:82:E5:A6:AE:78:AD:34:79:C5:21:78:20:B4:CB:27:2F:FC:CB:4B:1B:14:AC:AF:EF:4F:26:72:9E:FF:"
    "5A:6A";

// The fingerprints of an offer holding these lines.
std::vector<Fingerprint> offered(const std::vector<std::string>& lines) {
  // The lines pass through the real SDP parser, so the cases also cover how fingerprints() reads
  // them. With no lines the SDP is just its version line and offers nothing.
  std::string sdp = "v=0\r\n";
  for (const auto& l : lines) sdp += "a=fingerprint:" + l + "\r\n";
  return fingerprints(sdp);
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char may hold,
  // hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The digest with its last byte changed.
std::string altered(std::string hex) {
  // A final '0' becomes '1' and anything else becomes '0', so the text differs while staying
  // well-formed hex of the same length: kSha256 ends in "70" and comes back ending in "71". The
  // string must not be empty, as back() needs a character.
  hex.back() = hex.back() == '0' ? '1' : '0';
  return hex;
}

TEST(Certificate, MatchesWhenAnyOfferedFingerprintFits) {
  struct Case {
    const char* name;
    std::string pem;
    std::vector<std::string> lines;
    bool match;
  };
  // Held as a std::string so that one case can cut it. The first 200 characters are the BEGIN
  // line, two full Base64 lines and part of a third, with no END line.
  const std::string pem = kPem;
  const Case cases[] = {
      // SHA-1 is too weak to tie the peer to its offer, even when it fits.
      {"sha-1", pem, {std::string("sha-1 ") + kSha1}, false},
      {"sha-1 beside an altered sha-256",
       pem,
       {"sha-256 " + altered(kSha256), std::string("sha-1 ") + kSha1},
       false},
      {"sha-256", pem, {std::string("sha-256 ") + kSha256}, true},
      {"sha-384", pem, {std::string("sha-384 ") + kSha384}, true},
      {"sha-512", pem, {std::string("sha-512 ") + kSha512}, true},
      {"lower-case digest", pem, {"sha-256 " + lower(kSha256)}, true},
      {"second of two",
       pem,
       {std::string("sha-1 ") + kSha1, std::string("sha-512 ") + kSha512},
       true},
      {"altered digest", pem, {"sha-256 " + altered(kSha256)}, false},
      {"digest under another algorithm", pem, {std::string("sha-384 ") + kSha256}, false},
      {"algorithm not supported", pem, {std::string("md5 ") + kSha256}, false},
      {"no fingerprint", pem, {}, false},
      {"no certificate", "", {std::string("sha-256 ") + kSha256}, false},
      {"certificate cut short", pem.substr(0, 200), {std::string("sha-256 ") + kSha256}, false},
  };
  // The case's name is printed on a failure, since the loop reports the same source line for each
  // case.
  for (const auto& c : cases)
    EXPECT_EQ(certificateMatches(c.pem, offered(c.lines)), c.match) << c.name;
}

// The digest given for md5 is well-formed hex, so that line has to go because of its algorithm.
TEST(Certificate, OnlySha256AndStrongerAreKeptFromAnOffer) {
  auto kept = strongFingerprints(
      offered({std::string("sha-1 ") + kSha1, std::string("md5 ") + kSha1,
               std::string("SHA-256 ") + kSha256, std::string("sha-384 ") + kSha384,
               std::string("sha-512 ") + kSha512}));
  std::vector<std::string> algorithms;
  for (const auto& fp : kept) algorithms.push_back(fp.algorithm);
  // Comparing whole vectors also fixes the order of the offer and shows that "SHA-256" comes out
  // in lower case.
  EXPECT_EQ(algorithms, (std::vector<std::string>{"sha-256", "sha-384", "sha-512"}));
  // An offer with nothing strong yields an empty list; SHA-1 is not kept as a last resort.
  EXPECT_TRUE(strongFingerprints(offered({std::string("sha-1 ") + kSha1})).empty());
}

}  // namespace
}  // namespace tarnu::webrtc
