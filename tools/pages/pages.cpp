/*
 * Hands out the built-in web pages and builds the Content-Security-Policy that goes with each. The
 * policies are computed from the page text itself, so a changed script or style gets a matching
 * hash without further work. The supporter and viewer policies differ only in what they pass to
 * inlinePolicy.
 */
#include "pages/pages.h"

#include <openssl/sha.h>

#include <cstdint>
#include <span>

#include "core/encoding.h"
#include "pages/viewer_page.h"

namespace tarnu::pages {
namespace {

// "'sha256-…'" of the text between the first `open` and the `close` after it in the page.
std::string inlineHash(std::string_view page, std::string_view open, std::string_view close) {
  // Looks for the literal tag, so a script or style tag with attributes is not found. The hash
  // covers the exact text between the tags, line breaks included, as browsers compare it.
  auto start = page.find(open);
  if (start == std::string_view::npos) return "'none'";
  start += open.size();
  const auto end = page.find(close, start);
  if (end == std::string_view::npos) return "'none'";
  const auto text = page.substr(start, end - start);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + core::base64Encode(std::span<const std::uint8_t>(digest)) + "'";
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::string& viewerPage() {
  static const std::string page = kViewerPage;
  return page;
}

std::string inlinePolicy(std::string_view page, std::string_view script, std::string_view more) {
  std::string policy =
      "default-src 'none'; script-src " + inlineHash(page, "<script>", "</script>");
  if (!script.empty()) policy += " " + std::string(script);
  // `more` is followed directly by the base-uri directive, which is why each of its directives
  // must bring its own "; ".
  policy += "; style-src " + inlineHash(page, "<style>", "</style>") + "; ";
  policy += more;
  policy += "base-uri 'none'; form-action 'none'";
  return policy;
}

std::string supporterPageFor(std::string_view endpoint) {
  std::string page = supporterPage();
  constexpr std::string_view kHead = "<head>\n";
  const auto at = page.find(kHead) + kHead.size();
  // Goes in outside the inline script and style, so the hashes in supporterPolicy, taken from the
  // page without this element, still fit.
  page.insert(at, "<meta name=\"tarnu-relay\" content=\"" + std::string(endpoint) + "\">\n");
  return page;
}

std::string supporterPolicy(std::string_view connect) {
  return inlinePolicy(supporterPage(), "'wasm-unsafe-eval'",
                      "connect-src " + std::string(connect) +
                          "; img-src data: blob:; font-src data:; frame-src 'self'; "
                          "frame-ancestors 'none'; ");
}

std::string framedViewerPolicy(std::string_view connect) {
  return inlinePolicy(viewerPage(), "",
                      "connect-src " + std::string(connect) + "; frame-ancestors 'self'; ");
}

}  // namespace tarnu::pages
