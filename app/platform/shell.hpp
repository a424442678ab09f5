#pragma once
// The process entry of the desktop program: hands an "--app N" launch over to a running instance, or builds
// the application (web views, schemes, tray, set-up step) and runs the GTK main loop until the quit step.

namespace brelin {

// The whole life of the process; returns its exit code.
int run_app(int argc, char** argv);

}  // namespace brelin
