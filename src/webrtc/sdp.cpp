#include "webrtc/sdp.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace tarnu::webrtc {

namespace {

// The lines of an SDP text, each without its line ending.
std::vector<std::string_view> lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  while (!sdp.empty()) {
    auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& ls) {
  std::string out;
  for (auto l : ls) {
    out.append(l);
    out.append("\r\n");
  }
  return out;
}

// The n-th space-separated field of a line (from 0), empty when there is none.
std::string_view field(std::string_view line, int n) {
  for (int i = 0; i < n; ++i) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  return line.substr(0, line.find(' '));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The rest of the URL after its scheme, when the scheme is one of the two; "//" is optional.
std::string afterScheme(std::string_view url, std::string_view a, std::string_view b) {
  for (auto scheme : {a, b}) {
    if (url.substr(0, scheme.size()) == scheme) {
      url.remove_prefix(scheme.size());
      if (url.substr(0, 2) == "//") url.remove_prefix(2);
      if (auto query = url.find('?'); query != std::string_view::npos) url = url.substr(0, query);
      return std::string(url);
    }
  }
  return {};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "AB:cd:01" as its bytes; nothing unless it is one or more hex pairs between colons.
std::optional<std::vector<std::uint8_t>> hexPairs(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (;;) {
    if (text.size() < 2) return std::nullopt;
    const int hi = hexValue(text[0]), lo = hexValue(text[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    text.remove_prefix(2);
    if (text.empty()) return out;
    if (text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
  }
}

}  // namespace

std::string stripMdnsCandidates(std::string_view sdp) {
  std::vector<std::string_view> kept;
  for (auto line : lines(sdp)) {
    // a=candidate:<foundation> <component> <transport> <priority> <address> <port> typ …
    if (line.starts_with("a=candidate:") && endsWith(field(line, 4), ".local")) continue;
    kept.push_back(line);
  }
  return joined(kept);
}

std::string addCandidate(std::string_view sdp, unsigned mline, std::string_view candidate) {
  const std::string line = "a=" + std::string(candidate);
  auto ls = lines(sdp);
  // The section's lines are [begin, end): from its "m=" line to the next one.
  std::size_t begin = ls.size(), end = ls.size();
  unsigned seen = 0;
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (!ls[i].starts_with("m=")) continue;
    if (begin != ls.size()) {
      end = i;
      break;
    }
    if (seen++ == mline) begin = i;
  }
  if (begin == ls.size()) return std::string(sdp);  // no such section
  std::size_t insertAt = end;
  for (std::size_t i = begin; i < end; ++i) {
    if (ls[i] == line) return std::string(sdp);
    if (ls[i] == "a=end-of-candidates") insertAt = i;  // candidates go before it
  }
  ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(insertAt), line);
  return joined(ls);
}

std::vector<Fingerprint> fingerprints(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  std::vector<Fingerprint> out;
  for (auto line : lines(sdp)) {
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    // a=fingerprint:<hash function> <digest>
    auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    auto digest = hexPairs(line.substr(space + 1));
    if (!digest) continue;
    std::string algorithm(line.substr(0, space));
    std::ranges::transform(algorithm, algorithm.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.push_back(Fingerprint{std::move(algorithm), std::move(*digest)});
  }
  return out;
}

std::string stunServerURI(std::string_view url) {
  auto rest = afterScheme(url, "stun:", "stuns:");
  return rest.empty() ? std::string() : "stun://" + rest;
}

std::string turnServerURI(std::string_view url) {
  if (url.starts_with("turns:")) {
    auto rest = afterScheme(url, "turns:", "turns:");
    return rest.empty() ? std::string() : "turns://" + rest;
  }
  auto rest = afterScheme(url, "turn:", "turn:");
  return rest.empty() ? std::string() : "turn://" + rest;
}

}  // namespace tarnu::webrtc
