#pragma once

// The web pages built into the programs: the stream viewer (served by the console, and beside the
// supporter's page) and the supporter's page (served by the console from the supporter's own
// machine, and by the relay for demos).

#include <string>
#include <string_view>

namespace tarnu::pages {

const std::string& viewerPage();
// The relay's copy: it speaks to the WebSocket of the origin it came from.
const std::string& supporterPage();
// The copy that speaks to the relay's console WebSocket at `endpoint`, which the page reads from a
// meta element; `endpoint` must hold no character that HTML would read as markup.
std::string supporterPageFor(std::string_view endpoint);

// A Content-Security-Policy for a page whose one inline script and one inline style are allowed
// by their hashes and nothing else by default: `script` adds to script-src (e.g.
// "'wasm-unsafe-eval'"), `more` adds directives, each ending in "; ".
std::string inlinePolicy(std::string_view page, std::string_view script, std::string_view more);

// The supporter page's policy: it may connect only to `connect` (a source list), run WebAssembly
// for its crypto library, show data: images and fonts, and frame the viewer of its own origin.
std::string supporterPolicy(std::string_view connect);
// The viewer's policy where only the supporter's page of its origin may frame it.
std::string framedViewerPolicy(std::string_view connect);

}  // namespace tarnu::pages
