// The NNTP dialogue of a connection. Login and GROUP go one command, one reply; article requests
// may be sent ahead of their replies (RequestArticle / ReceiveReply), which then come in request
// order and are checked against it.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nntp/nntp_socket.h"
#include "platform/text.h"

namespace quivern {
namespace {

std::int64_t NowUsSteady() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An optional "-" followed by at least one decimal digit.
bool ParseArticleNumber(std::string_view field, std::int64_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (!field.empty() && field[0] == '-') {
        negative = true;
        i = 1;
    }
    if (i >= field.size()) return false;
    std::int64_t result = 0;
    for (; i < field.size(); ++i) {
        const char c = field[i];
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    value = negative ? -result : result;
    return true;
}

}  // namespace

bool CNntpSocket::IsOneCommandLine(std::string_view line) {
    return line.size() >= 2 && line.substr(line.size() - 2) == "\r\n" &&
           line.substr(0, line.size() - 2).find_first_of(std::string_view("\r\n\0", 3)) ==
               std::string_view::npos;
}

bool CNntpSocket::SendCommand(std::string_view line) {
    if (!IsOneCommandLine(line)) {
        m_error = kNntpUnsafeCommand;
        m_retryable = false;
        return false;
    }
    return SendAll(line);
}

int CNntpSocket::Command(std::string_view line) {
    const auto sent = std::chrono::steady_clock::now();
    if (!SendCommand(line)) return -1;
    std::size_t length = 0;
    const char* reply = Receive(ReadLine, nullptr, &length);
    if (reply == nullptr) {
        NameMissingReply();
        return -1;
    }
    // The login's commands cost the server next to nothing: their round trips are the link's.
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent)
               .count()));
    if (m_rttUs == 0 || us < m_rttUs) m_rttUs = us;
    return ReplyStatus(reply, length);
}

bool CNntpSocket::MapStatus(int status) {
    MapNntpStatus(status, m_error, m_retryable);
    return false;
}

void CNntpSocket::NameMissingReply() {
    if (m_error == kNntpNothingReceived) m_error = m_peerClosed ? kNntpServerClosed : kNntpNoAnswer;
}

bool CNntpSocket::Greeting() {
    // Early bytes left by the proxy are taken first by the receive; a partial line is completed
    // from the socket.
    std::size_t length = 0;
    const char* reply = Receive(ReadLine, nullptr, &length);
    if (reply == nullptr) {
        NameMissingReply();
        return false;
    }
    if (m_peerClosed && std::string_view(reply, length).find("\r\n") == std::string_view::npos) {
        // Closed in the middle of the greeting.
        m_error = kNntpServerClosed;
        return false;
    }
    const int status = ReplyStatus(reply, length);
    if (status == 0) {
        m_error = kNntpBadReply;
        return MapStatus(status);
    }
    if (status != 200 && status != 201) return MapStatus(status);
    return true;
}

bool CNntpSocket::LoginRefused(int status) {
    MapStatus(status);
    // A wrong user name or password. Another server of the list may still take the login.
    if (status == 481 || status == 482 || status == 452) m_error = kNntpLoginRejected;
    return false;
}

bool CNntpSocket::ModeReaderAndLogin() {
    int status = Command("MODE READER\r\n");
    if (status < 0) return false;
    if (status == 0) {
        m_error = kNntpBadReply;
        return MapStatus(status);
    }
    if (status != 200 && status != 201 && status != 480) return MapStatus(status);

    // Credentials are sent whenever both are configured, also when the server did not ask.
    if (m_entry.User().empty() || m_entry.Password().empty()) {
        if (status == 480) {
            m_error = kNntpAuthRequired;
            return false;
        }
        return true;
    }
    std::string line = "AUTHINFO USER ";
    AppendUtf8AsCp1252(m_entry.User(), line);
    line += "\r\n";
    status = Command(line);
    if (status < 0) return false;
    if (status == 0) {
        m_error = kNntpBadReply;
        return false;
    }
    if (status != 381) return LoginRefused(status);

    line = "AUTHINFO PASS ";
    AppendUtf8AsCp1252(m_entry.Password(), line);
    line += "\r\n";
    status = Command(line);
    if (status < 0) return false;
    if (status == 0) {
        m_error = kNntpBadReply;
        return false;
    }
    if (status == 281) return true;
    return LoginRefused(status);
}

bool CNntpSocket::SelectGroup(std::string_view group) {
    if (!m_group.empty() && EqualsIgnoreAsciiCase(m_group, group)) return true;
    if (!m_requests.empty()) {
        // The reply would be taken for one of the requests sent ahead.
        m_error = kNntpOutOfStep;
        m_retryable = true;
        return false;
    }
    std::string line = "GROUP ";
    line += group;
    line += "\r\n";
    if (!IsOneCommandLine(line)) return SendCommand(line);  // refused; the group stays as it was
    m_groupLow = 0;
    m_groupHigh = 0;
    m_group.assign(group);
    if (!SendAll(line)) return false;
    return ReceiveGroupReply();
}

bool CNntpSocket::ReceiveGroupReply() {
    std::size_t length = 0;
    const char* reply = Receive(ReadLine, nullptr, &length);
    if (reply == nullptr) {
        NameMissingReply();
        return false;
    }
    const int status = ReplyStatus(reply, length);
    if (status != 211 && status < 400) {
        // No refusal of a GROUP, and no reply to one: it answers another request.
        m_error = status == 0 ? kNntpBadReply : kNntpOutOfStep;
        m_retryable = true;
        m_inStep = false;
        return false;
    }
    if (status != 211) {
        m_error = kNntpGroupFailed;
        return false;
    }
    std::string_view text(reply, length);
    const std::size_t end = text.find("\r\n");
    if (end != std::string_view::npos) text = text.substr(0, end);
    // status, estimated count, low, high, name: split at single spaces.
    std::string_view fields[5];
    std::size_t count = 0;
    while (count < 5) {
        const std::size_t space = count < 4 ? text.find(' ') : std::string_view::npos;
        fields[count++] = text.substr(0, space);
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    std::int64_t low = 0;
    std::int64_t high = 0;
    if (count < 4 || !ParseArticleNumber(fields[2], low) || !ParseArticleNumber(fields[3], high)) {
        m_error = kNntpBadReply;
        return false;
    }
    m_groupLow = low;
    m_groupHigh = high;
    return true;
}

bool CNntpSocket::BracketMessageId(std::string_view messageId) {
    m_work.clear();
    m_work.reserve(messageId.size() + 3);
    if (messageId.size() >= 2 && messageId.front() == '<' && messageId.back() == '>') {
        m_work.assign(messageId);
    } else {
        m_work = "<";
        m_work += messageId;
        m_work += '>';
    }
    return true;
}

bool CNntpSocket::RequestArticle(std::string_view group, std::string_view messageId, bool check) {
    m_error = 0;
    if (!m_connected || !m_sessionReady) return false;
    BracketMessageId(messageId);
    std::string line = check ? "STAT " : "ARTICLE ";
    line += m_work;
    line += "\r\n";
    if (!IsOneCommandLine(line)) return SendCommand(line);  // refused: nothing is sent
    if (m_group.empty() || !EqualsIgnoreAsciiCase(m_group, group)) {
        // The newsgroup goes ahead of the request, without waiting for its answer.
        std::string groupLine = "GROUP ";
        groupLine += group;
        groupLine += "\r\n";
        if (!IsOneCommandLine(groupLine)) return SendCommand(groupLine);
        m_outgoing += groupLine;
        m_requests.push_back(Request{std::string(group), RequestKind::Group});
        m_groupLow = 0;
        m_groupHigh = 0;
        m_group.assign(group);
    }
    m_outgoing += line;
    m_requests.push_back(Request{m_work, check ? RequestKind::Check : RequestKind::Article});
    return true;
}

bool CNntpSocket::FlushRequests() {
    if (m_outgoing.empty()) return true;
    m_length = 0;  // no reply has begun
    const bool sent = SendAll(m_outgoing);
    m_outgoing.clear();
    if (!sent) m_inStep = false;
    return sent;
}

bool CNntpSocket::ReceiveReply(INntpReceiveObserver* job, std::string_view* article) {
    if (article != nullptr) *article = {};
    m_error = 0;
    if (m_requests.empty()) {
        m_error = kNntpOutOfStep;
        m_retryable = true;
        return false;
    }
    if (!FlushRequests()) return false;
    while (!m_requests.empty() && m_requests.front().kind == RequestKind::Group) {
        m_requests.pop_front();
        if (!ReceiveGroupReply()) {
            if (!m_inStep) return false;
            // The requests sent for that newsgroup fail with it once their replies are in.
            const std::int32_t groupError = m_error;
            for (Request& r : m_requests) {
                if (r.kind == RequestKind::Group) break;
                r.groupError = groupError;
            }
        }
    }
    if (m_requests.empty()) {
        m_error = kNntpOutOfStep;
        m_retryable = true;
        return false;
    }
    const Request request = std::move(m_requests.front());
    m_requests.pop_front();
    const bool check = request.kind == RequestKind::Check;
    m_error = 0;
    std::size_t length = 0;
    const char* reply = check ? ReceiveImpl(ReadLine, job, &length, nullptr)
                              : ReceiveImpl(ReadMultiLine, job, &length, nullptr, 220);
    if (reply == nullptr) {
        NameMissingReply();
        return false;
    }
    const int status = ReplyStatus(reply, length);
    const std::string_view text(reply, length);
    const std::size_t statusEnd = text.find("\r\n");
    // A reply that belongs to another request: its status is not one this request is answered
    // with, or it names another article ("220 n <message-id>"). A reply without a message-id is
    // taken as it comes.
    const int wanted = check ? 223 : 220;
    bool ours = status == wanted || status >= 400;
    if (status == wanted) {
        std::string_view line = text.substr(0, statusEnd);
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) {
            std::string_view id = line.substr(second + 1);
            id = id.substr(0, id.find(' '));
            if (!id.empty() && id.front() == '<' && !EqualsIgnoreAsciiCase(id, request.messageId))
                ours = false;
        }
    }
    if (status == 0) {
        // Not a reply at all: whatever follows cannot be told apart either.
        m_error = kNntpBadReply;
        m_inStep = false;
        return false;
    }
    if (!ours) {
        m_error = kNntpOutOfStep;
        m_retryable = true;
        m_inStep = false;
        return false;
    }
    if (request.groupError != 0) {
        m_error = request.groupError;
        return false;
    }
    if (status != wanted) return MapStatus(status);
    if (check) return true;
    // The receive ended at the terminator (or where the server stopped sending).
    const std::size_t terminator = statusEnd == std::string_view::npos || length < statusEnd + 5 ||
                                           text.substr(length - 5) != "\r\n.\r\n"
                                       ? std::string_view::npos
                                       : length - 5;
    if (terminator == std::string_view::npos) {
        // The receive ended without the terminator: the server closed the connection or went
        // silent in the middle of the article.
        m_error = statusEnd == std::string_view::npos ? kNntpBadReply
                  : m_peerClosed                      ? kNntpServerClosed
                                                      : kNntpNoAnswer;
        return false;
    }
    // How long an article takes this connection, for the depth of the pipeline: from the end of
    // the reply before it when this one was already asked for then (the pace the connection
    // keeps, whatever holds it back), else from its first byte to its last.
    // Short articles are timed together, so that their pace replaces the assumed one too.
    const std::int64_t now = NowUsSteady();
    const std::int64_t from = m_previousReplyEndUs != 0 ? m_previousReplyEndUs : m_replyFirstUs;
    m_paceBytes += length;
    m_paceUs += std::max<std::int64_t>(now - from, 0);
    if (m_paceBytes > kPaceSampleBytes) {
        const double perByte = static_cast<double>(m_paceUs) / static_cast<double>(m_paceBytes);
        m_usPerByte = m_usPerByte == 0 ? perByte : 0.75 * m_usPerByte + 0.25 * perByte;
        m_paceBytes = 0;
        m_paceUs = 0;
    }
    m_previousReplyEndUs = m_requests.empty() ? 0 : now;
    char* const base = const_cast<char*>(reply);
    const std::size_t cut = terminator + 2;
    base[cut] = '\0';
    if (article != nullptr) *article = std::string_view(base + statusEnd, cut - statusEnd);
    return true;
}

std::size_t CNntpSocket::PipelineDepth(std::uint64_t articleBytes) const {
    // Before the pace of the connection is known it is assumed: for a server close by, that of
    // a modest link (a round trip costs little there, and the first replies bring the real pace
    // before much is asked for); for a distant one, that of a fast link, so that the first
    // requests cover the round trip measured at login instead of two going out per round trip
    // while the depth grows. A slower link corrects it with its first replies.
    const double assumedBytesPerSecond = m_rttUs >= kDistantRttUs ? 100e6 : 10e6;
    const double usPerByte = m_usPerByte > 0 ? m_usPerByte : 1e6 / assumedBytesPerSecond;
    // One request being answered, enough behind it to cover a round trip with half as many again
    // to spare, and one more. Where too few were under way the pace measured is that of the
    // round trip, so the depth grows until it no longer holds the connection back.
    const double transferUs = usPerByte * static_cast<double>(std::max<std::uint64_t>(articleBytes, 1));
    const double behind = 1.5 * static_cast<double>(m_rttUs) / std::max(transferUs, 1.0);
    // An assumed pace counts only the whole articles it covers.
    const double ahead = m_usPerByte > 0 ? std::ceil(behind) : std::floor(behind);
    return std::clamp<std::size_t>(2 + static_cast<std::size_t>(ahead), 2, kMaxPipelineDepth);
}

bool CNntpSocket::StatArticle(std::string_view group, std::string_view messageId, INntpReceiveObserver* job) {
    m_error = 0;
    if (!m_connected || !m_sessionReady) return false;
    // One command at a time: the group is selected (and its answer read) first.
    if (!SelectGroup(group) || !RequestArticle(group, messageId, true)) return false;
    return ReceiveReply(job, nullptr);
}

bool CNntpSocket::FetchArticle(std::string_view group, std::string_view messageId, INntpReceiveObserver* job,
                               std::string_view* article) {
    if (article != nullptr) *article = {};
    m_error = 0;
    if (!m_connected || !m_sessionReady) return false;
    if (!SelectGroup(group) || !RequestArticle(group, messageId, false)) return false;
    return ReceiveReply(job, article);
}

}  // namespace quivern
