#pragma once
// Small pieces several test suites need: a port nobody listens on and the test certificates.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace quivern::test {

// `size` pseudo-random bytes, the same for the same seed.
std::string PseudoRandomBytes(std::size_t size, unsigned seed);

// A loopback port that was free a moment ago: connecting to it is refused.
int UnusedPort();
// Writes the certificates of scripts/make-test-certs.sh (a test CA, server.pem/.key, ...) into
// `folder`; false when the script fails.
bool MakeTestCertificates(const std::string& folder);

// microsocks on a free loopback port; stopped (by its pid) in the destructor.
class Microsocks {
public:
    Microsocks(const std::string& user = {}, const std::string& password = {});
    ~Microsocks();
    bool Running() const { return m_pid > 0 && m_port > 0; }
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace quivern::test
