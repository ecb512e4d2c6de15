// Plays the agent of an elevated job where it may not signal the elevated side: runs a script
// through the Linux elevation command with leftover killing by mark (no cgroup), prints the
// script's process ids once it reports them, cancels the job and says when the runner returned.
// usage: elevated_probe HELPER
#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>

#include "core/process.h"
#include "platform/desktop_actions.h"
#include "platform/linux/linux.h"

int main(int argc, char** argv) {
  using namespace tarnu;
  if (argc != 2) return 2;
  if (!core::useLeftoverScopeForTesting(core::LeftoverScope::subreaper)) return 3;
  auto actions = platform::linuxDesktopActions("tester", argv[1]);
  auto job = core::Context::withCancel(
      core::Context::withTimeout(core::Context::background(), std::chrono::seconds(60)));
  std::string seen;
  core::ProcessOptions options;
  options.killLeftovers = true;
  options.onOutput = [&](std::string_view chunk) {
    seen += chunk;
    if (std::count(seen.begin(), seen.end(), '\n') < 2) return;
    std::cout << seen << std::flush;
    job->cancel();
  };
  auto result = core::runProcess(
      job, actions->elevatedCommand("echo $$; sleep 300 & echo $!; wait"), options);
  std::cout << "returned: " << (result.error ? result.error->message : "no error") << std::endl;
  return 0;
}
