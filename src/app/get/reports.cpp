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

std::uint64_t CDoneBytes::Counted(const Entry& e, std::uint64_t size) {
    return e.ended ? size : std::min(e.received, size);
}

void CDoneBytes::Change(const void* article, std::uint64_t size, std::uint32_t bytes, bool end) {
    Entry& e = m_articles[article];
    if (e.ended) return;
    const std::uint64_t before = Counted(e, size);
    if (end) {
        e.ended = true;
    } else if (bytes == 0) {
        e.received = 0;  // another attempt
    } else {
        e.received += bytes;
    }
    m_done = m_done - before + Counted(e, size);
}

void CDoneBytes::Received(const void* article, std::uint32_t bytes, std::uint64_t size) {
    Change(article, size, bytes, false);
}

void CDoneBytes::Ended(const void* article, std::uint64_t size) {
    Change(article, size, 0, true);
}

}  // namespace quivern::get
