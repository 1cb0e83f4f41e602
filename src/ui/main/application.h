#pragma once
// The window program's start-up and tear-down, in this order: the language, the single-instance
// check (a second start hands its file to the first and ends), the command line, the question
// about an elevated start, the settings, the stalled-read watchdog and the main window; when the
// window has ended, everything in reverse order, the settings written last.

namespace quivern::ui {

// Runs the program; returns the process's exit code.
int RunQuivern(int argc, char** argv);

}  // namespace quivern::ui
