#include "app/get/reports.h"

#include <algorithm>
#include <cstdio>

#include "nntp/job.h"
#include "nntp/nntp_socket.h"
#include "platform/refcounted.h"
#include "platform/resources.h"

namespace quivern::get {

std::string ConnectionMessage(std::int32_t code) {
    std::string text = LoadString(30022) + LoadString(ConnectionErrorMessageId(code));
    for (auto pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n'))
        text.replace(pos, 1, " ");
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (code == kNntpCertificateRejected) {
        text += " (quivern-get: --accept-untrusted-cert with --tls, or a server added with it.)";
    }
    return text;
}

bool CheckServers(CNntpCallback& servers) {
    const std::size_t count = servers.GetServerCount();
    for (std::size_t i = 0; i < count; ++i) {
        RcPtr<CNntpSocket> probe(new CNntpSocket(&servers));
        probe->SetServerIndex(i);
        if (probe->Open()) return true;
        const CServerEntry& entry = probe->Entry();
        std::fprintf(stderr, "%s:%u: %s\n", entry.Host().c_str(), static_cast<unsigned>(entry.ServerPort()),
                     ConnectionMessage(probe->Error()).c_str());
    }
    return false;
}

}  // namespace quivern::get
