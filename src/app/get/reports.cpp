/*
 * Turns NNTP connection error codes into one-line texts and checks the configured servers before
 * work starts. For each server in list order, a batch of connections is opened in parallel. The
 * first batch with any ready session goes to the manager, while each failing server is reported
 * with its first connection's error.
 */
#include "app/get/reports.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "nntp/job.h"
#include "nntp/nntp_socket.h"
#include "platform/refcounted.h"
#include "platform/resources.h"

namespace quivern::get {

std::string ConnectionMessage(std::int32_t code) {
    // Newlines become spaces and trailing spaces are trimmed, so the optional hint follows after
    // exactly one space.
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

bool CheckServers(CNNTPManager& manager, int connections) {
    const std::size_t count = manager.GetServerCount();
    for (std::size_t i = 0; i < count; ++i) {
        // All of the channels' connections at once: against a distant server one after another
        // would cost a round trip or more each before the first article.
        std::vector<RcPtr<CNntpSocket>> opened(static_cast<std::size_t>(std::max(connections, 1)));
        std::vector<std::thread> openers;
        for (auto& conn : opened) {
            conn = RcPtr<CNntpSocket>(new CNntpSocket(&manager));
            conn->SetServerIndex(i);
            // Each thread holds a reference into `opened`, which is not resized until after the
            // joins, so the reference stays valid.
            openers.emplace_back([&conn] { conn->Open(); });
        }
        for (auto& t : openers)
            t.join();
        const auto ready =
            std::find_if(opened.begin(), opened.end(), [](const auto& c) { return c->SessionReady(); });
        if (ready != opened.end()) {
            // The whole batch is handed over, including connections that did not get a session.
            manager.AdoptConnections(std::move(opened));
            return true;
        }
        // The first connection's error stands for the whole server, even if others failed
        // differently.
        const CServerEntry& entry = opened.front()->Entry();
        std::fprintf(stderr, "%s:%u: %s\n", entry.Host().c_str(), static_cast<unsigned>(entry.ServerPort()),
                     ConnectionMessage(opened.front()->Error()).c_str());
    }
    return false;
}

}  // namespace quivern::get
