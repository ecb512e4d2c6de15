// Takes the input lock on the X display argv[2] through the helper argv[1] and holds it until it
// is killed: the agent's side of a lock whose holder dies. Says "locked" or "error TEXT".
#include <unistd.h>

#include <cstdio>

#include "platform/input_lock.h"
#include "platform/linux/linux.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: input_lock_probe HELPER DISPLAY\n");
    return 2;
  }
  auto lock = tarnu::platform::x11InputLock(argv[1], argv[2]);
  auto held = lock->lock([] {});
  if (!held) {
    std::printf("error %s\n", held.error().message.c_str());
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  while (true) pause();
}
