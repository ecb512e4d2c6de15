// tarnu-console: claims an agent's session through the relay and runs its tools.
//
//   tarnu-console --relay ws://127.0.0.1:8765 --code 123456789 --name "Anna Muster" [COMMAND]
//
// With a COMMAND it runs that one and ends; otherwise one command a line: a tool name followed
// by key=value arguments (values may be quoted), for example  run_command command="uname -a"
// or  chat_send text="Hallo", or one of these:
//   get REMOTE [LOCAL]   copies a file of the agent's computer here
//   put LOCAL [DIR]      copies a file there (DIR empty: the customer's download folder)
//   frame [DISPLAY] [MAXW] [FILE]   saves one frame as a JPEG file (frame.jpg by default)
//   click X Y [DISPLAY]  with X and Y as fractions of the display (0.5 0.5 is its middle)
//   type TEXT            key NAME [ctrl|alt|shift|meta ...]
//   job SCRIPT [--admin] [--title T]   runs SCRIPT as a background job and follows its output
//                                      until it ends; Ctrl-C cancels the job.
//   stream [DISPLAY] [FPS] [MAXW]   (as COMMAND only) serves the viewer of the direct stream on
//                        127.0.0.1 and prints its address; open it in a browser on this machine.
// Transfers show their progress on standard error, resume a partial file and end with a
// SHA-256 comparison of both sides.
//
//   tarnu-console page --relay ws://127.0.0.1:8765 [--port PORT]
//
// serves the supporter's page on 127.0.0.1 instead, speaking to that relay, and prints its
// address; it runs until Ctrl-C.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/job.h"
#include "console/page_server.h"
#include "console/stream_server.h"
#include "console/transfer.h"
#include "core/memory.h"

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
bool saveFrame(tarnu::console::Console& console, const std::vector<std::string>& parts) {
  int display = parts.size() > 1 ? std::atoi(parts[1].c_str()) : 0;
  int maxw = parts.size() > 2 ? std::atoi(parts[2].c_str()) : 0;
  std::string file = parts.size() > 3 ? parts[3] : "frame.jpg";
  auto jpeg = console.frame(Context::withTimeout(Context::background(), 2min), display, maxw);
  if (!jpeg) {
    std::printf("error: %s\n", jpeg.error().message.c_str());
    return false;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(jpeg->data()),
            static_cast<std::streamsize>(jpeg->size()));
  out.close();
  if (!out) {
    std::printf("error: cannot write %s\n", file.c_str());
    return false;
  }
  std::printf("saved %zu bytes to %s\n", jpeg->size(), file.c_str());
  return true;
}

// Ctrl-C cancels the job being followed; without one it ends the program as usual.
class Interrupts {
 public:
  Interrupts() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);  // before any other thread exists
    std::thread([this] {
      for (int sig = 0; sigwait(&set_, &sig) == 0;) {
        std::lock_guard lock(mu_);
        if (!current_) std::_Exit(130);
        current_->cancel();
      }
    }).detach();
  }
  // A context that Ctrl-C cancels, until the next call.
  tarnu::core::ContextPtr next() {
    std::lock_guard lock(mu_);
    current_ = Context::withCancel(Context::background());
    return current_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    current_.reset();
  }

 private:
  sigset_t set_;
  std::mutex mu_;
  tarnu::core::ContextPtr current_;
};

bool runJob(tarnu::console::Console& console, Interrupts& interrupts,
            const std::vector<std::string>& parts) {
  tarnu::console::JobRequest request;
  bool haveScript = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "--admin") {
      request.admin = true;
    } else if (parts[i] == "--title" && i + 1 < parts.size()) {
      request.title = parts[++i];
    } else if (!haveScript) {
      request.script = parts[i];
      haveScript = true;
    } else {
      std::printf("usage: job SCRIPT [--admin] [--title T]\n");
      return false;
    }
  }
  auto ended =
      tarnu::console::followJob(console, interrupts.next(), request, [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      });
  interrupts.clear();
  if (!ended) {
    std::printf("\nfailed: %s\n", ended.error().message.c_str());
    return false;
  }
  std::printf("\n[job %s %s, exit %d%s%s]\n", ended->id.c_str(),
              ended->cancelled ? "cancelled" : "ended", ended->exit,
              ended->error.empty() ? "" : ", error: ", ended->error.c_str());
  return !ended->cancelled && ended->exit == 0 && ended->error.empty();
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
               "usage: tarnu-console --relay URL --code CODE --name NAME [--lanes N] [COMMAND]\n"
               "       tarnu-console page --relay URL [--port PORT]\n"
               "commands: get REMOTE [LOCAL] | put LOCAL [DIR] | frame [DISPLAY] [MAXW] [FILE] |\n"
               "          click X Y [DISPLAY] | type TEXT | key NAME | job SCRIPT [--admin]\n"
               "          [--title T] | stream [DISPLAY] [FPS] [MAXW] | TOOL key=value ...\n");
  return 2;
}

// Draws the progress bar on standard error: redrawn in place on a terminal at most ten times a
// second, otherwise only the final line.
class ProgressPrinter {
 public:
  ProgressPrinter() : tty_(::isatty(STDERR_FILENO) == 1) {}
  void operator()(const tarnu::console::Progress& p) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!p.finished && (!tty_ || now - last_ < std::chrono::milliseconds(100))) return;
    last_ = now;
    const std::string line = tarnu::console::progressLine(p);
    std::fprintf(stderr, tty_ ? "\r%s\x1b[K%s" : "%s%s", line.c_str(), p.finished ? "\n" : "");
    std::fflush(stderr);
  }

 private:
  const bool tty_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

// get and put; false when the transfer failed.
bool transfer(tarnu::console::Console& console, const std::vector<std::string>& parts, int lanes) {
  using namespace tarnu::console;
  const bool get = parts[0] == "get";
  if (parts.size() < 2 || parts.size() > 3) {
    std::printf(get ? "usage: get REMOTE [LOCAL]\n" : "usage: put LOCAL [DIR]\n");
    return false;
  }
  const std::string second = parts.size() == 3 ? parts[2] : "";
  ProgressPrinter printer;
  TransferOptions options{lanes, [&printer](const Progress& p) { printer(p); }};
  auto ctx = Context::withTimeout(Context::background(), 24h);
  auto done = get ? getFile(ctx, console, parts[1], second, options)
                  : putFile(ctx, console, parts[1], second, options);
  if (!done) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s failed: %s\n", parts[0].c_str(), done.error().message.c_str());
    return false;
  }
  if (done->resumedFrom > 0) {
    std::printf("resumed after %lld bytes already in place\n",
                static_cast<long long>(done->resumedFrom));
  }
  std::printf("%s %s -> %s: %lld bytes, SHA-256 %s verified on both sides\n", parts[0].c_str(),
              get ? done->remote.c_str() : done->local.c_str(),
              get ? done->local.c_str() : done->remote.c_str(), static_cast<long long>(done->size),
              done->sha256.c_str());
  return true;
}

// Runs one command line; false when it failed.
bool runCommand(tarnu::console::Console& console, Interrupts& interrupts,
                const std::vector<std::string>& parts, int lanes) {
  if (parts[0] == "get" || parts[0] == "put") return transfer(console, parts, lanes);
  if (parts[0] == "frame") return saveFrame(console, parts);
  if (parts[0] == "job") return runJob(console, interrupts, parts);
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
  auto reply = console.exec(Context::withTimeout(Context::background(), 10min), tool, args);
  if (!reply) {
    std::printf("failed: %s\n", reply.error().message.c_str());
    return false;
  }
  if (!reply->plainError.empty()) {
    std::printf("error (plain): %s\n", reply->plainError.c_str());
    return false;
  }
  std::printf("%s", reply->output.c_str());
  if (!reply->output.empty() && reply->output.back() != '\n') std::printf("\n");
  if (!reply->error.empty()) std::printf("error: %s\n", reply->error.c_str());
  return reply->error.empty();
}

// page --relay URL [--port PORT]: serves the supporter's page until SIGINT or SIGTERM.
int servePage(const std::vector<std::string>& args) {
  tarnu::console::PageServer::Settings settings;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--relay") {
      settings.relayUrl = args[i + 1];
    } else if (args[i] == "--port") {
      const int port = number(args, i + 1, -1);
      if (port < 0 || port > 65535) return usage();
      settings.port = static_cast<std::uint16_t>(port);
    } else {
      return usage();
    }
  }
  if (args.size() % 2 != 0 || settings.relayUrl.empty()) return usage();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads exist
  auto server = tarnu::console::PageServer::start(settings);
  if (!server) {
    std::fprintf(stderr, "tarnu-console: %s\n", server.error().message.c_str());
    return 1;
  }
  std::printf("Supporter's page: open %s in a browser on this machine (Ctrl-C ends).\n",
              (*server)->url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tarnu::core::keepLargeBuffers();
  if (argc > 1 && std::string(argv[1]) == "page") {
    return servePage(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::string relay, code, name;
  int lanes = tarnu::console::kDefaultLanes;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (!flag.starts_with("--")) {
      command.assign(argv + i, argv + argc);
      break;
    }
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (flag == "--relay") {
      relay = value;
    } else if (flag == "--code") {
      code = value;
    } else if (flag == "--name") {
      name = value;
    } else if (flag == "--lanes") {
      lanes = std::atoi(value.c_str());
      if (lanes < 1 || lanes > 64) return usage();
    } else {
      return usage();
    }
  }
  if (relay.empty() || code.empty() || name.empty()) return usage();
  Interrupts interrupts;
  for (auto it = code.begin(); it != code.end();) it = (*it == ' ') ? code.erase(it) : it + 1;

  auto console =
      tarnu::console::Console::connect(Context::withTimeout(Context::background(), 15s), relay);
  if (!console) {
    std::fprintf(stderr, "tarnu-console: %s\n", console.error().message.c_str());
    return 1;
  }
  std::printf("Claiming %s as %s …\n", code.c_str(), name.c_str());
  std::fflush(stdout);
  auto claim = (*console)->claim(Context::withTimeout(Context::background(), 5min), code, name,
                                 [](const std::string& sas) {
                                   std::printf(
                                       "Safety code: %s (read it to the customer)\n"
                                       "Waiting for the customer's answer …\n",
                                       sas.c_str());
                                   std::fflush(stdout);
                                 });
  if (!claim) {
    std::fprintf(stderr, "tarnu-console: %s\n", claim.error().message.c_str());
    return 1;
  }
  if (!claim->allowed) {
    std::printf("Access refused.\n");
    return 1;
  }
  std::printf("Access granted.\n");
  if (!command.empty() && command[0] == "stream") {
    if (command.size() > 4) return usage();
    return streamViewer(**console, command);
  }
  if (!command.empty()) {
    std::fflush(stdout);
    const bool ok = runCommand(**console, interrupts, command, lanes);
    (void)(*console)->release();
    return ok ? 0 : 1;
  }
  std::printf(
      "Commands: <tool> key=value ... | get | put | frame | click | type | key | job   (empty "
      "line or EOF ends)\n> ");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line) && !line.empty()) {
    auto parts = words(line);
    if (!parts.empty()) (void)runCommand(**console, interrupts, parts, lanes);
    std::printf("> ");
    std::fflush(stdout);
  }
  (void)(*console)->release();
  return 0;
}
