#pragma once

// The web pages built into the programs: the stream viewer (served by the console, and by the
// relay for the supporter's page) and the supporter's page (served by the relay).

#include <string>
#include <string_view>

namespace tarnu::pages {

const std::string& viewerPage();
const std::string& supporterPage();

// A Content-Security-Policy for a page whose one inline script and one inline style are allowed
// by their hashes and nothing else by default: `script` adds to script-src (e.g.
// "'wasm-unsafe-eval'"), `more` adds directives, each ending in "; ".
std::string inlinePolicy(std::string_view page, std::string_view script, std::string_view more);

}  // namespace tarnu::pages
