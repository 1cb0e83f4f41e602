/*
 * Small process and data helpers for tests. They make repeatable pseudo-random bytes, find a free
 * loopback port by letting the kernel pick one, and run the certificate script through the shell.
 * Microsocks forks a microsocks child on such a port, waits until it accepts connections, and
 * kills and reaps it in its destructor.
 */
#include "support/fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace quivern::test {

// The seed is scrambled once, then each step advances a linear congruential generator and keeps
// the top byte of the state. The same size and seed always give the same bytes.
std::string PseudoRandomBytes(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 7;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

int UnusedPort() {
    // The address stays zero-initialised, so the port is 0 and bind lets the kernel pick a free
    // one. getsockname then reads which port it chose.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    // The socket is closed before returning, so the port is free but nothing holds it; 0 means
    // bind or getsockname failed.
    return bound ? ntohs(address.sin_port) : 0;
}

bool MakeTestCertificates(const std::string& folder) {
    // The folder is put in single quotes for the shell and the script's output is discarded; only
    // exit status 0 counts as success.
    const std::string command =
        std::string(QUIVERN_SOURCE_DIR) + "/scripts/make-test-certs.sh '" + folder + "' >/dev/null";
    return std::system(command.c_str()) == 0;
}

Microsocks::Microsocks(const std::string& user, const std::string& password) {
    const int port = UnusedPort();
    const std::string portText = std::to_string(port);
    // The child execs microsocks on the port just found, with -u/-P only when a user is given.
    // _exit(127) ends the child if exec fails.
    m_pid = ::fork();
    if (m_pid == 0) {
        if (user.empty()) {
            ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", portText.c_str(), nullptr);
        } else {
            ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", portText.c_str(), "-u",
                     user.c_str(), "-P", password.c_str(), nullptr);
        }
        ::_exit(127);
    }
    // Ready once it accepts a connection.
    for (int i = 0; i < 200 && m_pid > 0; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (up) {
            m_port = port;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// SIGTERM, then waitpid, so the child is reaped before the object is gone.
Microsocks::~Microsocks() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

}  // namespace quivern::test
