/*
 * Runs helper programs with posix_spawn on an argument list, finding the program with FindOnPath
 * first. RunChild gives the child /dev/null as standard input and a close-on-exec pipe as standard
 * output. It then loops, checking for the child's exit with a non-blocking waitpid and polling the
 * pipe in slices of at most 50 ms, until the child exits or the deadline passes. A child still
 * running at the deadline is killed and reaped. StartDetachedChild starts the program in a new
 * session, returns its pid and keeps no pipe.
 */
#include "app/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// posix_spawn takes the environment explicitly; passing this process's own keeps the child's PATH
// and session variables.
extern char** environ;

namespace quivern {
namespace {

// The monotonic clock keeps the deadline unaffected by wall-clock changes while a child runs.
std::int64_t NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// posix_spawn needs a writable, null-terminated char* array: {"xdg-mime", "query"} gives three
// pointers, the last nullptr. The pointers point into `storage`, which must outlive the returned
// vector and stay unmodified until the spawn.
std::vector<char*> CArgv(const std::vector<std::string>& argv, std::vector<std::string>& storage) {
    storage = argv;
    std::vector<char*> out;
    for (std::string& a : storage)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

TChildResult RunChild(const std::vector<std::string>& argv, int timeoutMs) {
    TChildResult result;
    if (argv.empty()) return result;
    int fds[2];
    // Both ends are close-on-exec, so the child keeps only the copy dup2 places on descriptor 1,
    // and other children spawned meanwhile inherit neither end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal the parent ignores stays ignored across exec, so SIGPIPE is reset to default for
    // the child, and it starts with no signals blocked.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> storage;
    std::vector<char*> cargv = CArgv(argv, storage);
    const std::string program = FindOnPath(argv[0]);
    pid_t pid = -1;
    // No program found on PATH counts as a spawn failure, without trying to run anything.
    const int error = program.empty()
                          ? ENOENT
                          : ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        return result;
    }
    result.started = true;
    // A timeout of zero or less still gives one exit check before the child is killed.
    const std::int64_t deadline = NowMs() + timeoutMs;
    bool open = true;
    int status = 0;
    char buffer[4096];
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            result.finished = true;
            break;
        }
        const std::int64_t left = deadline - NowMs();
        if (left <= 0) break;
        if (open) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left < 50 ? left : 50)) > 0) {
                const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
                if (n > 0) {
                    // Reading continues past the cap even though the data is dropped, so a child
                    // writing a lot never blocks on a full pipe.
                    if (result.output.size() < 65536)
                        result.output.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    open = false;
                }
            }
        } else {
            ::usleep(20000);
        }
    }
    // Killing and then reaping leaves no zombie; waitpid is retried while a signal interrupts it.
    if (!result.finished) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        // Output the child wrote just before exiting may still sit in the pipe; a zero-timeout
        // poll drains it without waiting.
        pollfd p{fds[0], POLLIN, 0};
        while (open && ::poll(&p, 1, 0) > 0) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            if (result.output.size() < 65536) result.output.append(buffer, static_cast<std::size_t>(n));
        }
        // A child ended by a signal keeps exitCode -1.
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    }
    ::close(fds[0]);
    return result;
}

pid_t StartDetachedChild(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A session of its own: the updater outlives the program and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> storage;
    std::vector<char*> cargv = CArgv(argv, storage);
    const std::string program = FindOnPath(argv[0]);
    pid_t pid = -1;
    const int error = program.empty()
                          ? ENOENT
                          : ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child is not waited for here.
    return error == 0 ? pid : -1;
}

}  // namespace quivern
