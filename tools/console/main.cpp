// tarnu-console: claims an agent's session through the relay and runs its tools.
//
//   tarnu-console --relay ws://127.0.0.1:8765 --code 123456789 --name "Anna Muster"
//   tarnu-console --relay ... --code ... --name ... stream [DISPLAY] [FPS] [MAXW]
//
// With "stream" it serves the viewer of the direct stream on 127.0.0.1 and prints its address;
// open it in a browser on this machine. Otherwise:
//
// Then one command a line: a tool name followed by key=value arguments (values may be quoted),
// for example:  run_command command="uname -a"   or   chat_send text="Hallo"
// Short forms for the screen: frame [DISPLAY] [MAXW] [FILE] saves one frame as a JPEG file
// (frame.jpg by default); click X Y [DISPLAY] with X and Y as fractions of the display (0.5 0.5 is
// its middle); type TEXT; key NAME [ctrl|alt|shift|meta ...].
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "console/console.h"
#include "console/stream_server.h"

namespace {

using namespace std::chrono_literals;
using tarnu::core::Context;

// Splits a line into words; double quotes group, a backslash escapes the next character.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      any = true;
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) out.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) out.push_back(word);
  return out;
}

// frame [DISPLAY] [MAXW] [FILE]
void saveFrame(tarnu::console::Console& console, const std::vector<std::string>& parts) {
  int display = parts.size() > 1 ? std::atoi(parts[1].c_str()) : 0;
  int maxw = parts.size() > 2 ? std::atoi(parts[2].c_str()) : 0;
  std::string file = parts.size() > 3 ? parts[3] : "frame.jpg";
  auto jpeg = console.frame(Context::withTimeout(Context::background(), 2min), display, maxw);
  if (!jpeg) {
    std::printf("error: %s\n", jpeg.error().message.c_str());
    return;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(jpeg->data()),
            static_cast<std::streamsize>(jpeg->size()));
  out.close();
  if (!out) {
    std::printf("error: cannot write %s\n", file.c_str());
    return;
  }
  std::printf("saved %zu bytes to %s\n", jpeg->size(), file.c_str());
}

int number(const std::vector<std::string>& args, std::size_t i, int fallback) {
  if (i >= args.size()) return fallback;
  try {
    return std::stoi(args[i]);
  } catch (...) {
    return fallback;
  }
}

// Serves the viewer until the input ends, then stops the stream and releases the session.
int streamViewer(tarnu::console::Console& console, const std::vector<std::string>& args) {
  tarnu::console::StreamServer::Settings settings;
  settings.display = number(args, 1, 0);
  settings.fps = number(args, 2, 30);
  settings.maxw = number(args, 3, 1600);
  auto server = tarnu::console::StreamServer::start(console, settings);
  if (!server) {
    std::fprintf(stderr, "tarnu-console: %s\n", server.error().message.c_str());
    return 1;
  }
  std::printf("Viewer: open %s in a browser on this machine (Enter ends).\n",
              (*server)->url().c_str());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  (void)console.exec(Context::withTimeout(Context::background(), 10s), "stream_stop", {});
  server->reset();
  (void)console.release();
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: tarnu-console --relay URL --code CODE --name NAME "
               "[stream [DISPLAY] [FPS] [MAXW]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay, code, name;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--relay")
        relay = value;
      else if (arg == "--code")
        code = value;
      else if (arg == "--name")
        name = value;
      else
        return usage();
    } else {
      positional.push_back(arg);
    }
  }
  if (relay.empty() || code.empty() || name.empty()) return usage();
  if (!positional.empty() && (positional[0] != "stream" || positional.size() > 4)) return usage();
  for (auto it = code.begin(); it != code.end();) it = (*it == ' ') ? code.erase(it) : it + 1;

  auto console =
      tarnu::console::Console::connect(Context::withTimeout(Context::background(), 15s), relay);
  if (!console) {
    std::fprintf(stderr, "tarnu-console: %s\n", console.error().message.c_str());
    return 1;
  }
  std::printf("Claiming %s as %s; waiting for the customer's answer …\n", code.c_str(),
              name.c_str());
  std::fflush(stdout);
  auto claim = (*console)->claim(Context::withTimeout(Context::background(), 5min), code, name);
  if (!claim) {
    std::fprintf(stderr, "tarnu-console: %s\n", claim.error().message.c_str());
    return 1;
  }
  if (!claim->allowed) {
    std::printf("Access refused.\n");
    return 1;
  }
  std::printf("Access granted. Safety code: %s\n", claim->sas.c_str());
  if (!positional.empty()) return streamViewer(**console, positional);
  std::printf("Commands: <tool> key=value ...   (empty line or EOF ends)\n> ");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line) && !line.empty()) {
    auto parts = words(line);
    if (parts.empty()) continue;
    if (parts[0] == "frame") {
      saveFrame(**console, parts);
      std::printf("> ");
      std::fflush(stdout);
      continue;
    }
    std::string tool = parts[0];
    tarnu::core::StringMap args;
    if (auto call = tarnu::console::inputShortcut(parts)) {
      tool = call->tool;
      args = call->args;
    } else {
      for (std::size_t i = 1; i < parts.size(); ++i) {
        auto eq = parts[i].find('=');
        if (eq == std::string::npos) {
          args[parts[i]] = "";
        } else {
          args[parts[i].substr(0, eq)] = parts[i].substr(eq + 1);
        }
      }
    }
    auto reply = (*console)->exec(Context::withTimeout(Context::background(), 10min), tool, args);
    if (!reply) {
      std::printf("failed: %s\n", reply.error().message.c_str());
    } else if (!reply->plainError.empty()) {
      std::printf("error (plain): %s\n", reply->plainError.c_str());
    } else {
      std::printf("%s", reply->output.c_str());
      if (!reply->output.empty() && reply->output.back() != '\n') std::printf("\n");
      if (!reply->error.empty()) std::printf("error: %s\n", reply->error.c_str());
    }
    std::printf("> ");
    std::fflush(stdout);
  }
  (void)(*console)->release();
  return 0;
}
