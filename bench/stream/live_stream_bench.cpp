// The direct stream end to end under load: a private Xvfb at 1920×1080 whose screen a small X
// client (moving_picture) keeps changing, the agent with the X11 bridge and the real WebRTC stack,
// and Debian's Chromium as the viewer, streaming at 30 frames per second with maxw 1920. Measured
// over a fixed window after a warm-up:
//  - "fps": frames composed per second in the viewer page ("sent_fps": frames that arrived);
//  - "agent_ms": CPU time (user and system, all threads) of this process per frame sent, and
//    "agent_core": the same as a share of one core. The process also hosts the relay and the
//    console, which stay idle while the stream runs; the thread list printed below shows where
//    the time went;
//  - "kB_frame": bytes per frame sent, as the page received them;
//  - the baseline of the same run: frames of the same moving screen, captured through the same
//    source, then encoded alone by the tile encoder, without WebRTC ("encode_ms" per frame,
//    "capture_ms" per frame captured). "ratio" = agent_ms / encode_ms.
//  - with a moving area smaller than the screen, "change_s": seconds from a change outside it to
//    the page showing it;
//  - through a limited uplink (tc's token bucket on the private loopback for what the agent sends,
//    MTU 1500; what comes back is not limited, as a download is not), "rest_s":
//    seconds from the screen coming to rest to the page composing a whole frame at full quality;
//  - video: "capture_to_page_ms", from the capture (the agent's clock) to the canvas, per frame
//    composed; "psnr_rest_db": the canvas against the screen one second after it came to rest
//    (tiles too).
// The tiles' loopback cases run twice: to Chromium decoding every tile, and to a page that
// receives and composes every tile without decoding it, so that Chromium's JPEG decoding does not
// cap what the agent's figures show. The video cases run beside the tiles in the same run: the
// whole screen panning, and a page of text scrolling steadily in a browser-sized area, on
// loopback and through 10 and 4 Mbit/s; the baseline encodes the same captured frames with the
// video encoder alone.
// Goals: 30 frames per second composed with the agent under one core; through 10 Mbit/s, a change
// shown within 1 s and a whole frame within 2 s of rest. Video: at most 25 kB per frame; through
// 10 Mbit/s at least 25 frames composed per second and a change shown within 250 ms, through 4
// at least 15 and 400 ms; agent / encode at most 1.3; the agent under 70 % of a core and Chromium
// under 40 %; a canvas at rest at least as close to the screen as the tiles'.
//
// The program moves itself into a private network namespace with only loopback before anything
// else starts, so neither the browser nor libnice reaches beyond this machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentcore/capture.h"
#include "agentcore/session.h"
#include "agentcore/stream.h"
#include "console/console.h"
#include "console/stream_server.h"
#include "core/encoding.h"
#include "cpu_time.h"
#include "host/host.h"
#include "platform/bridge.h"
#include "platform/linux/linux.h"
#include "platform/system.h"
#include "relay/relay_server.h"
#include "stream/encoder.h"
#include "stream/video_encoder.h"
#include "support/line_child.h"
#include "support/platform_fake/fake_desktop_actions.h"
#include "support/recording_ui.h"
#include "support/scoped.h"
#include "support/viewer_driver.h"
#include "support/xvfb.h"

// After the other headers: Xlib's macros (None, Bool) would clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "support/x_fill.h"

namespace tarnu::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr auto kWarmUp = 5s;
constexpr auto kWindow = 20s;
constexpr int kBaselineFrames = 30;

// Why the private network could not be set up; empty when it was.
std::string networkError;

bool writeFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A network namespace of our own with only loopback, up. Without the right to make one, a user
// namespace grants it. Must run while the process has one thread.
std::string enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    const int first = errno;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("cannot make a private network namespace: ") + std::strerror(first);
    }
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    error = std::string("loopback flags: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
      error = std::string("loopback up: ") + std::strerror(errno);
  }
  close(s);
  return error;
}

testing::Xvfb& server() {
  static testing::Xvfb xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  return xvfb;
}

// Fields of /proc/.../stat after the command name: [0] is the state, [1] the parent, [11] and
// [12] user and system time in clock ticks.
struct Stat {
  std::string comm;
  std::vector<std::string> fields;
};
std::optional<Stat> readStat(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat s;
  s.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) s.fields.push_back(f);
  if (s.fields.size() < 13) return std::nullopt;
  return s;
}
double ticksToSeconds(const Stat& s) {
  return static_cast<double>(std::stoll(s.fields[11]) + std::stoll(s.fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each thread of this process by thread id, with its name.
std::map<int, std::pair<std::string, double>> threadTimes() {
  std::map<int, std::pair<std::string, double>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (auto s = readStat(e.path().string() + "/stat")) {
      out[std::stoi(e.path().filename().string())] = {s->comm, ticksToSeconds(*s)};
    }
  }
  return out;
}

// CPU seconds of a process and all its descendants that are still running.
double treeCpuSeconds(int root) {
  std::map<int, int> parent;
  std::map<int, double> cpu;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (auto s = readStat(e.path().string() + "/stat")) {
      parent[std::stoi(name)] = std::stoi(s->fields[1]);
      cpu[std::stoi(name)] = ticksToSeconds(*s);
    }
  }
  double total = 0;
  for (const auto& [pid, seconds] : cpu) {
    for (int p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += seconds;
        break;
      }
    }
  }
  return total;
}

// The moving picture on the screen (or the scrolling page), for as long as the object lives.
class MovingPicture {
 public:
  MovingPicture(const std::string& display, int areaW, int areaH, bool scroll)
      // Drawing the first picture includes building it, a second or two on a busy machine.
      : client_({TARNU_MOVING_PICTURE, display, std::to_string(areaW), std::to_string(areaH),
                 scroll ? "scroll" : "pan"},
                1, std::chrono::seconds(30)) {}
  bool ready() const { return client_.line() == "ready"; }
  // The screen rests while the client is stopped.
  void pause() { kill(client_.pid(), SIGSTOP); }
  void resume() { kill(client_.pid(), SIGCONT); }

 private:
  testing::LineChild client_;
};

// Progress on standard error, so that a run that hangs shows where.
void progress(const char* what) {
  static const auto start = Clock::now();
  std::fprintf(stderr, "[%6.1f s] %s\n",
               std::chrono::duration<double>(Clock::now() - start).count(), what);
}

struct Baseline {
  double captureMs = 0;  // CPU per frame captured
  double encodeMs = 0;   // CPU per frame encoded alone
  double tiles = 0;      // changed tiles per frame
  double kB = 0;         // bytes per frame
};

// The frames' encoder alone: bytes and changed tiles (none for video) over all but the first.
struct Encoded {
  std::size_t bytes = 0, tiles = 0;
};
core::Result<Encoded> encodeAlone(stream::Codec codec, const std::vector<core::Image>& frames) {
  Encoded e;
  if (codec == stream::Codec::kTiles) {
    stream::Encoder encoder;
    // The first frame is a key frame; it primes the reference and is not counted.
    if (!encoder.Encode(frames[0], true)) return core::fail("encode failed");
    for (std::size_t i = 1; i < frames.size(); ++i) {
      auto messages = encoder.Encode(frames[i], false);
      if (!messages) return std::unexpected(messages.error());
      for (const auto& m : *messages) e.bytes += m.size();
      if (!messages->empty()) e.tiles += messages->size() - 1;
    }
    return e;
  }
  // As the stream makes it: threads for the cores, the stream's rate, the target it starts at.
  auto encoder = stream::VideoEncoder::New(codec, std::thread::hardware_concurrency(), kFps);
  if (!encoder) return std::unexpected(encoder.error());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto frame = (*encoder)->encode(frames[i], i == 0);
    if (!frame) return std::unexpected(frame.error());
    if (i > 0) e.bytes += frame->data.size();
  }
  return e;
}

// Frames of the moving screen through the agent's own frame source, then the stream's encoder on
// those frames alone. Runs before anything else is started in the process, so that the process's
// CPU time is the work measured.
core::Result<Baseline> baseline(const std::shared_ptr<platform::Bridge>& bridge,
                                stream::Codec codec) {
  auto ctx = core::Context::background();
  auto hub = std::make_shared<agentcore::CaptureHub>(agentcore::Screen{bridge, "/tmp"});
  auto source = hub->openStream(0, kWidth, kFps);
  if (!source) return std::unexpected(source.error());
  if ((*source)->Kind() != "x11-shm") return core::fail("the X11 capture did not start");
  std::vector<core::Image> frames;
  // Counts only new frames: the X client draws faster than the capture rate.
  auto take = [&](bool keep) -> core::Result<> {
    for (int waited = 0;; ++waited) {
      auto frame = (*source)->Next(ctx, 1s);
      if (!frame) return std::unexpected(frame.error());
      if (!*frame && waited == 10) return core::fail("the screen stopped changing");
      if (!*frame) continue;
      if (keep) frames.push_back(**frame);
      return {};
    }
  };
  for (auto end = Clock::now() + 1s; Clock::now() < end;) {
    if (auto r = take(false); !r) return std::unexpected(r.error());
  }
  // Capture as the stream loop does it: each frame let go before the next.
  Baseline b;
  const double cpu0 = processCpuSeconds();
  for (int i = 0; i < kBaselineFrames; ++i) {
    if (auto r = take(false); !r) return std::unexpected(r.error());
  }
  b.captureMs = 1e3 * (processCpuSeconds() - cpu0) / kBaselineFrames;
  while (frames.size() < kBaselineFrames) {
    if (auto r = take(true); !r) return std::unexpected(r.error());
  }
  (*source)->Close();

  // The first frame is a key frame; it is in the CPU time but not in the bytes.
  const double cpu1 = processCpuSeconds();
  auto encoded = encodeAlone(codec, frames);
  if (!encoded) return std::unexpected(encoded.error());
  const double n = static_cast<double>(frames.size() - 1);
  b.encodeMs = 1e3 * (processCpuSeconds() - cpu1) / static_cast<double>(frames.size());
  b.tiles = static_cast<double>(encoded->tiles) / n;
  b.kB = static_cast<double>(encoded->bytes) / n / 1e3;
  return b;
}

// The UDP ports of this process's sockets: the agent's end of the stream (libnice's), since the
// relay and the console speak TCP and the browser is another process.
std::vector<int> ownUdpPorts() {
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      const auto colon = local.rfind(':');
      if (inodes.contains(inode) && colon != std::string::npos) {
        ports.push_back(std::stoi(local.substr(colon + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

// The private loopback with the MTU of a real link, so that a limit applies packet by packet.
bool realMtu(bool on) {
  return std::system(on ? "ip link set lo mtu 1500" : "ip link set lo mtu 65536") == 0;
}

// The agent's uplink limited to `mbit`: a token bucket for what leaves from the agent's UDP
// ports, as at a customer's modem, while everything else (the browser's acknowledgements, the
// relay) passes at loopback speed, as a download does. 0 lifts the limit.
bool limitUplink(int mbit) {
  if (mbit == 0) return std::system("tc qdisc del dev lo root 2>/dev/null") >= 0;
  const auto ports = ownUdpPorts();
  if (ports.empty()) return false;
  // Two classes: everything goes to the unlimited 1:2 unless a filter picks 1:1, whose token
  // bucket is the modem. (This kernel's qdiscs: htb, tbf, pfifo.)
  std::string command =
      "tc qdisc replace dev lo root handle 1: htb default 2"
      " && tc class add dev lo parent 1: classid 1:1 htb rate 10gbit quantum 60000"
      " && tc class add dev lo parent 1: classid 1:2 htb rate 10gbit quantum 60000"
      " && tc qdisc add dev lo parent 1:1 handle 10: tbf rate " +
      std::to_string(mbit) + "mbit burst 32kb latency 400ms";
  for (int port : ports) {
    const std::string p = std::to_string(port);
    command += " && tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport " + p +
               " 0xffff flowid 1:1 && tc filter add dev lo parent 1: protocol ipv6 prio 2 u32 "
               "match ip6 sport " +
               p + " 0xffff flowid 1:1";
  }
  return std::system(command.c_str()) == 0;
}

// Seconds from a change on the screen (a square outside the moving area) to the page showing it,
// the median of a few changes; negative when one never showed within 10 s.
double changeToPageSeconds(testing::ViewerDriver& viewer) {
  Display* dpy = XOpenDisplay(server().display().c_str());
  if (dpy == nullptr) return -1;
  constexpr int kX = 1760, kY = 940, kSide = 64;
  const unsigned long colours[] = {0xe02020, 0x2040e0, 0x20c040, 0xf0f0f0, 0x101010};
  std::vector<double> delays;
  for (unsigned long rgb : colours) {
    const int want[3] = {static_cast<int>(rgb >> 16 & 0xff), static_cast<int>(rgb >> 8 & 0xff),
                         static_cast<int>(rgb & 0xff)};
    const auto start = Clock::now();
    testing::fillRoot(dpy, kX, kY, kSide, kSide, rgb);
    bool shown = false;
    while (!shown && Clock::now() - start < 10s) {
      auto pixel = viewer.send("pixel " + std::to_string(kX + kSide / 2) + " " +
                               std::to_string(kY + kSide / 2));
      const auto rgba = pixel.value("rgba", std::vector<int>{});
      shown = rgba.size() == 4 && std::abs(rgba[0] - want[0]) < 48 &&
              std::abs(rgba[1] - want[1]) < 48 && std::abs(rgba[2] - want[2]) < 48;
    }
    if (!shown) {
      XCloseDisplay(dpy);
      return -1;
    }
    delays.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  XCloseDisplay(dpy);
  std::sort(delays.begin(), delays.end());
  return delays[delays.size() / 2];
}

// Seconds from the moment the screen rests to the page composing a whole frame (at full quality,
// as the stream sends it then); negative when none came within 10 s.
double restToWholeFrameSeconds(testing::ViewerDriver& viewer, MovingPicture& picture) {
  picture.pause();
  const auto start = Clock::now();
  const double before = viewer.send("state").value("keyFrames", 0.0);
  double seconds = -1;
  while (Clock::now() - start < 10s) {
    if (viewer.send("state").value("keyFrames", 0.0) > before) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  picture.resume();
  return seconds;
}

// PSNR (dB) of the page's canvas against the screen one second after the screen came to rest;
// negative when the canvas is not the screen's size.
double restPsnr(testing::ViewerDriver& viewer, MovingPicture& picture) {
  picture.pause();
  std::this_thread::sleep_for(1s);
  const auto pixels = viewer.send("pixels", 60s);
  Display* dpy = XOpenDisplay(server().display().c_str());
  double psnr = -1;
  const auto rgba = core::base64Decode(pixels.value("rgba", ""));
  if (dpy != nullptr && rgba && pixels.value("width", 0) == kWidth &&
      pixels.value("height", 0) == kHeight && rgba->size() == 4u * kWidth * kHeight) {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    double squares = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        const std::uint8_t* c = rgba->data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        for (int k = 0; k < 3; ++k) {
          const double d = static_cast<double>(p >> (16 - 8 * k) & 0xff) - c[k];
          squares += d * d;
        }
      }
    }
    XDestroyImage(img);
    const double mse = squares / (3.0 * kWidth * kHeight);
    psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  }
  if (dpy != nullptr) XCloseDisplay(dpy);
  picture.resume();
  return psnr;
}

struct PageCounts {
  double frames = 0, received = 0, bytes = 0, captureToPageMs = 0;
  Clock::time_point at;
};
std::optional<PageCounts> counts(testing::ViewerDriver& viewer) {
  auto state = viewer.send("state");
  if (!state.is_object()) return std::nullopt;
  PageCounts c;
  c.at = Clock::now();
  c.frames = state.value("frames", 0.0);
  c.received = state.value("received", 0.0);
  c.bytes = state.value("bytes", 0.0);
  c.captureToPageMs = state.value("captureToPageMs", 0.0);
  return c;
}

void liveStream(benchmark::State& state) {
  const int areaW = static_cast<int>(state.range(0)), areaH = static_cast<int>(state.range(1));
  const int uplinkMbit = static_cast<int>(state.range(2));
  const bool decode = state.range(3) != 0;
  const auto codec = static_cast<stream::Codec>(state.range(4));
  const bool scroll = state.range(5) != 0;
  const bool video = codec != stream::Codec::kTiles;
  if (!networkError.empty()) return state.SkipWithError(networkError.c_str());
  if (!realMtu(uplinkMbit > 0)) return state.SkipWithError("ip could not set the loopback's MTU");
  struct Unlimit {
    ~Unlimit() {
      limitUplink(0);
      realMtu(false);
    }
  } unlimit;
  if (server().display().empty()) {
    return state.SkipWithError("Xvfb did not start (is the xvfb package installed?)");
  }
  MovingPicture picture(server().display(), areaW, areaH, scroll);
  if (!picture.ready()) return state.SkipWithError("the moving picture client did not start");
  auto bridge = platform::newX11Bridge(server().display());

  progress("baseline: capturing and encoding alone");
  auto base = baseline(bridge, codec);
  if (!base) return state.SkipWithError(("baseline: " + base.error().message).c_str());

  progress("starting the agent, relay and console");
  // The agent, a relay and a console that claims it, all on 127.0.0.1.
  testing::ScopedEnv stun("TARNU_STUN", "stun:127.0.0.1:3478");  // nothing to resolve in here
  auto relay = relay::RelayServer::start({});
  if (!relay) return state.SkipWithError(("relay: " + relay.error().message).c_str());
  auto ui = std::make_shared<testing::RecordingUI>();
  ui->setAnswer([](const core::ContextPtr&, const agentcore::Question&) { return true; });
  testing::TempDir dir("tarnu-live-bench");
  agentcore::SessionEnv env{platform::linuxSystem(),
                            bridge,
                            std::make_shared<platform::FakeDesktopActions>(),
                            dir.path(),
                            {},
                            std::make_shared<agentcore::KeptCrypto>()};
  env.newPeer = host::peerFactory();
  auto session = agentcore::Session::New((*relay)->url() + "/", ui, env);
  auto app = core::Context::withCancel(core::Context::background());
  auto run = std::async(std::launch::async, [session, app] { return session->Run(app); });
  struct Stopper {
    std::shared_ptr<agentcore::Session> s;
    std::future<core::Result<>>& run;
    ~Stopper() {
      s->Stop();
      run.wait_for(30s);
    }
  } stopper{session, run};
  if (!ui->waitFor([&] { return ui->lastState().phase == "ready"; }, 30s)) {
    return state.SkipWithError("the agent did not register with the relay");
  }
  auto deadline = [] { return core::Context::withTimeout(core::Context::background(), 30s); };
  auto console = console::Console::connect(deadline(), (*relay)->url());
  if (!console) return state.SkipWithError(("console: " + console.error().message).c_str());
  auto claim = (*console)->claim(deadline(), ui->lastState().code, "Anna");
  if (!claim || !claim->allowed) return state.SkipWithError("the claim was not granted");
  auto streamServer =
      console::StreamServer::start(**console, {.display = 0, .fps = kFps, .maxw = kWidth});
  if (!streamServer) {
    return state.SkipWithError(("viewer server: " + streamServer.error().message).c_str());
  }

  progress("starting Chromium");
  testing::ViewerDriver viewer(
      TARNU_VIEWER_DRIVER,
      (*streamServer)->url() + "?codecs=" + std::string(stream::codecName(codec)),
      decode ? std::vector<std::string>{} : std::vector<std::string>{"--no-decode"});
  if (!viewer.opened.is_object() || viewer.opened.value("event", "") != "opened") {
    return state.SkipWithError(
        "Chromium did not start or did not load the viewer (needs node, playwright-core in "
        "tests/browser/node_modules and /usr/bin/chromium); see the driver's output above");
  }
  progress("waiting for the first frame");
  auto first = viewer.waitFrames(1);
  if (!first.is_object() || first.value("timeout", false)) {
    return state.SkipWithError(("the viewer composed no frame: " + first.dump()).c_str());
  }
  // The agent's end of the stream exists now.
  if (uplinkMbit > 0 && !limitUplink(uplinkMbit)) {
    return state.SkipWithError("tc could not limit the agent's uplink");
  }
  progress("warming up");
  // The stream settles: queues fill, the page keeps up or starts skipping.
  std::this_thread::sleep_for(kWarmUp);

  progress("measuring");
  const int browser = viewer.opened.value("pid", 0);  // an object, checked above
  const auto threads0 = threadTimes();
  const double cpu0 = processCpuSeconds();
  const double browser0 = browser > 0 ? treeCpuSeconds(browser) : 0;
  const auto page0 = counts(viewer);
  if (!page0) return state.SkipWithError("the viewer page did not answer");
  for (auto _ : state) {
    std::this_thread::sleep_for(kWindow);
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
  }
  const auto page1 = counts(viewer);
  if (!page1) return state.SkipWithError("the viewer page did not answer");
  const double cpu1 = processCpuSeconds();
  const double browser1 = browser > 0 ? treeCpuSeconds(browser) : 0;
  const auto threads1 = threadTimes();

  const double seconds = std::chrono::duration<double>(page1->at - page0->at).count();
  const double composed = page1->frames - page0->frames;
  const double sent = page1->received - page0->received;
  if (sent <= 0) return state.SkipWithError("no frame arrived in the measuring window");
  const double agentMs = 1e3 * (cpu1 - cpu0) / sent;
  state.counters["fps"] = composed / seconds;
  state.counters["sent_fps"] = sent / seconds;
  state.counters["agent_ms"] = agentMs;
  state.counters["agent_core"] = (cpu1 - cpu0) / seconds;
  state.counters["kB_frame"] = (page1->bytes - page0->bytes) / sent / 1e3;
  state.counters["capture_ms"] = base->captureMs;
  state.counters["encode_ms"] = base->encodeMs;
  state.counters["ratio"] = agentMs / base->encodeMs;
  state.counters["tiles"] = base->tiles;
  state.counters["browser_core"] = (browser1 - browser0) / seconds;
  const double captureToPage = (page1->captureToPageMs - page0->captureToPageMs) / composed;
  if (video) state.counters["capture_to_page_ms"] = captureToPage;

  // Where the agent's time went, by thread name (threads that ended meanwhile are missing).
  std::map<std::string, double> byName;
  for (const auto& [tid, entry] : threads1) {
    const auto before = threads0.find(tid);
    byName[entry.first] += entry.second - (before != threads0.end() ? before->second.second : 0);
  }
  std::vector<std::pair<double, std::string>> sorted;
  for (const auto& [name, cpu] : byName) sorted.emplace_back(cpu, name);
  std::sort(sorted.rbegin(), sorted.rend());
  std::printf("\nlive stream (%s) %dx%d %s area on %dx%d at %d fps",
              std::string(stream::codecName(codec)).c_str(), areaW, areaH,
              scroll ? "scrolling page" : "moving", kWidth, kHeight, kFps);
  if (uplinkMbit > 0) std::printf(" through a %d Mbit/s uplink", uplinkMbit);
  if (!decode) std::printf(", to a page that decodes no tile");
  std::printf(":\n");
  std::printf(
      "  composed %.1f fps (arrived %.1f), agent %.2f ms CPU per frame = %.0f%% of one "
      "core, %.1f kB per frame\n",
      composed / seconds, sent / seconds, agentMs, 100 * (cpu1 - cpu0) / seconds,
      (page1->bytes - page0->bytes) / sent / 1e3);
  std::printf(
      "  alone: capture %.2f ms, encode %.2f ms per frame (%.0f tiles, %.1f kB); agent / "
      "encode = %.2f; Chromium %.0f%% of one core\n",
      base->captureMs, base->encodeMs, base->tiles, base->kB, agentMs / base->encodeMs,
      100 * (browser1 - browser0) / seconds);
  if (video) {
    const double kB = (page1->bytes - page0->bytes) / sent / 1e3;
    const double fps = composed / seconds, core = (cpu1 - cpu0) / seconds;
    const double browserCore = (browser1 - browser0) / seconds;
    std::printf("  capture to page %.0f ms per frame composed\n", captureToPage);
    const bool met = uplinkMbit == 0    ? kB <= 25 && fps >= 29
                     : uplinkMbit >= 10 ? fps >= 25 && captureToPage <= 250
                                        : fps >= 15 && captureToPage <= 400;
    std::printf(
        "  goal (%s; agent / encode <= 1.3, agent under 70%% of a core, Chromium under 40%%): %s, "
        "%s\n",
        uplinkMbit == 0    ? "<= 25 kB per frame at 30 fps"
        : uplinkMbit >= 10 ? ">= 25 fps, capture to page <= 250 ms"
                           : ">= 15 fps, capture to page <= 400 ms",
        met ? "met" : "NOT met",
        agentMs / base->encodeMs <= 1.3 && core < 0.7 && browserCore < 0.4 ? "met" : "NOT met");
  } else {
    std::printf("  goal (30 fps composed, agent under one core): %s\n",
                composed / seconds >= 29 && (cpu1 - cpu0) / seconds < 1 ? "met" : "NOT met");
  }
  std::printf("  agent threads by CPU in the window:");
  for (std::size_t i = 0; i < sorted.size() && i < 8; ++i) {
    std::printf(" %s %.0f%%", sorted[i].second.c_str(), 100 * sorted[i].first / seconds);
  }
  std::printf("\n");
  if ((areaW < kWidth || areaH < kHeight) && decode) {  // room for a change outside the area
    progress("measuring the delay of a change and the rest");
    const double change = changeToPageSeconds(viewer);
    state.counters["change_s"] = change;
    std::printf("  a change outside the moving area shows in the page after %.2f s (median of 5)\n",
                change);
    // Only a stream of tiles that lowered its quality owes a whole frame when the screen rests.
    if (uplinkMbit > 0 && !video) {
      const double rest = restToWholeFrameSeconds(viewer, picture);
      state.counters["rest_s"] = rest;
      std::printf("  a whole frame at full quality follows %.2f s after the screen rests\n", rest);
      std::printf("  goal (change under 1 s, whole frame within 2 s of rest): %s\n",
                  change >= 0 && change < 1 && rest >= 0 && rest < 2 ? "met" : "NOT met");
    }
  }
  if (decode) {
    progress("measuring the sharpness at rest");
    const double psnr = restPsnr(viewer, picture);
    state.counters["psnr_rest_db"] = psnr;
    std::printf("  one second after the screen rests, the canvas is %.1f dB from the screen\n",
                psnr);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// The whole screen pans; then a quarter of it, as a video playing in a window; each also to a
// page that decodes nothing, which shows the agent's own ceiling; then the quarter through the
// uplink of a customer at home. Then tiles and video side by side: the whole screen panning and a
// page scrolling in a browser-sized area (the change outside it shows the delay), on loopback and
// through 10 and 4 Mbit/s. Arguments: the moving area, the uplink's Mbit/s (0: unlimited),
// whether the page decodes, the codec, whether the page scrolls (else the picture pans).
constexpr int kTiles = static_cast<int>(stream::Codec::kTiles);
constexpr int kVp9 = static_cast<int>(stream::Codec::kVp9);
constexpr int kVp8 = static_cast<int>(stream::Codec::kVp8);
constexpr int kPageH = 900;  // a browser window's content above the task bar

void cases(benchmark::internal::Benchmark* b) {
  b->Args({kWidth, kHeight, 0, 1, kTiles, 0})
      ->Args({kWidth, kHeight, 0, 0, kTiles, 0})
      ->Args({kWidth / 2, kHeight / 2, 0, 1, kTiles, 0})
      ->Args({kWidth / 2, kHeight / 2, 0, 0, kTiles, 0})
      ->Args({kWidth / 2, kHeight / 2, 10, 1, kTiles, 0});
  for (int codec : {kTiles, kVp8, kVp9}) {
    for (int mbit : {0, 10, 4}) {
      if (codec != kTiles || mbit != 0) b->Args({kWidth, kHeight, mbit, 1, codec, 0});
    }
  }
  for (int codec : {kTiles, kVp8, kVp9}) {
    for (int mbit : {0, 10, 4}) b->Args({kWidth, kPageH, mbit, 1, codec, 1});
  }
}

BENCHMARK(liveStream)->Apply(cases)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnu::bench

int main(int argc, char** argv) {
  tarnu::bench::networkError = tarnu::bench::enterPrivateNetwork();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
