/*
 * Starts tests/support/ftp_server.py with posix_spawnp, passing the root, the account and the
 * short files as arguments. The child's stdout goes to a pipe, and the first line it prints is
 * read as the port. The destructor terminates and reaps the child; m_port stays 0 whenever
 * starting fails.
 */
#include "support/ftp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

// The process environment, passed to posix_spawnp so the server inherits PATH and the rest.
extern char** environ;

namespace quivern::test {

FtpServer::FtpServer(const std::string& root, const std::string& user, const std::string& password,
                     const std::vector<std::string>& shortFiles) {
    // Debian's interpreter carries python3-pyftpdlib; another python3 on PATH may not.
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, std::string(QUIVERN_SOURCE_DIR) + "/tests/support/ftp_server.py",
                                     root, user, password};
    args.insert(args.end(), shortFiles.begin(), shortFiles.end());
    // argv points into the strings of `args`, which must stay alive until the spawn has returned.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // On failure m_pid keeps -1 and m_port 0, so Port() reports that the server did not start.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end becomes the child's stdout; dup2 leaves the new descriptor 1 without
    // O_CLOEXEC, so it survives the exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const int error = ::posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
        m_pid = -1;
        ::close(fds[0]);
        return;
    }
    std::string line;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    // Reads one byte at a time until a newline, end of file, or 10 seconds with nothing to read.
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(fds[0]);
    // atoi turns an empty or non-numeric line into 0.
    m_port = std::atoi(line.c_str());
}

FtpServer::~FtpServer() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

}  // namespace quivern::test
