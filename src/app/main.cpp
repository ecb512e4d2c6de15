// tarnu-fernwartung: the desktop application.
#include <cstdio>
#include <cstdlib>

#include "app/entry.h"
#include "host/host.h"

int main(int argc, char** argv) {
  int status = tarnu::app::processEntry(argc, argv, tarnu::host::newSession);
  // Session tasks may still be finishing; the process ends without waiting for them, as it would
  // on a signal, instead of tearing down what they use under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
