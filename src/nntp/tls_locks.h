#pragma once
// The process-wide TLS locks. Order: the TLS lock before the certificate lock, and the network
// monitor's connection-list lock before the certificate lock; never the reverse.

#include "platform/sync.h"

namespace quivern {

// Context creation (and the trusted roots it shares), TLS shutdown and freeing. Handshakes run
// without it: each connection has a context and a session of its own.
CCriticalSection& TlsLock();
// The certificate error tally and the cipher, issuer and subject texts of every connection.
CCriticalSection& CertificateLock();

}  // namespace quivern
