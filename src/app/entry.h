#pragma once

#include "agentcore/session_control.h"
#include "app/gtk_shell.h"

namespace tarnu::app {

// The desktop window as the product opens it.
WindowOptions windowOptions();

// The process entry of the desktop application: "--helper" ends at once with success,
// "--service" is refused on this platform, anything else opens the window and runs until quit.
// Returns the exit status.
int processEntry(int argc, char** argv, agentcore::SessionFactory newSession);

}  // namespace tarnu::app
