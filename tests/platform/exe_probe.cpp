// Reads its own path the way the desktop application does at start, then replaces its own file
// as an update would, and prints the remembered path and what the system says now.
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "platform/linux/linux.h"
#include "platform/system.h"

int main() {
  auto system = tarnu::platform::linuxSystem();
  std::string self = system->executablePath();
  std::error_code error;
  std::filesystem::copy_file(self, self + ".new", error);
  if (error) return 2;
  std::filesystem::rename(self + ".new", self, error);
  if (error) return 3;
  char now[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", now, sizeof now - 1);
  if (n <= 0) return 4;
  std::cout << system->executablePath() << "\n"
            << std::string(now, static_cast<std::size_t>(n)) << "\n";
  return 0;
}
