#pragma once
// The loopback FTP server of tests/support/ftp_server.py (python3-pyftpdlib), started for a
// test and stopped with it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quivern::test {

class FtpServer {
public:
    // Serves `root` to the account; the SIZE answer of every file in `shortFiles` lies.
    FtpServer(const std::string& root, const std::string& user, const std::string& password,
              const std::vector<std::string>& shortFiles = {});
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // 0 when the server did not start.
    int Port() const { return m_port; }
    std::string Url() const { return "ftp://127.0.0.1:" + std::to_string(m_port); }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace quivern::test
