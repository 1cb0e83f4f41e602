#pragma once
// Starting helper programs with an argument list (never through a shell): the desktop database
// tools, xdg-mime and the updater.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/paths.h"  // FindOnPath

namespace quivern {

struct TChildResult {
    bool started = false;   // the program was found and started
    bool finished = false;  // it ended on its own within the time limit
    int exitCode = -1;      // its exit code when it finished normally
    std::string output;     // what it wrote to standard output (up to 64 KiB)
};

// Runs argv[0] (looked up on PATH unless it holds a '/') and waits up to timeoutMs for it to
// end; a program that is still running then is killed. Standard input is /dev/null, standard
// error is passed through.
TChildResult RunChild(const std::vector<std::string>& argv, int timeoutMs);

// Starts argv[0] in a session of its own and does not wait for it; no descriptor of ours is
// inherited beyond the standard ones. Gives the process id, or -1 when it could not be started.
pid_t StartDetachedChild(const std::vector<std::string>& argv);

}  // namespace quivern
