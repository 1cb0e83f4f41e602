/*
 * Drives the NNTP client socket against the local news server the fixture builds, or against a
 * ScriptedPeer whose lambda writes fixed bytes. Each test checks both what Open, SelectGroup,
 * StatArticle, FetchArticle, RequestArticle and ReceiveReply return and which commands the server
 * recorded. Faults are given to the running server as a whole NewsFaults value before the
 * connection that should meet them, and SetFaults({}) clears them. Errors are compared as numbers
 * or named constants together with Retryable. Several cases set a short wait so that a silent peer
 * ends the test within about a second.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "connection_support.h"
#include "newsserver/news_server.h"

namespace quivern {
namespace {

using newsserver::NewsFaults;
using newsserver::NewsServer;
using newsserver::NewsServerOptions;
using test::MakeEntry;
using test::MakeSocket;
using test::ScriptedPeer;

// Holds one NewsServer per test; Start must run before Socket or Commands, since both go through
// m_server.
class SessionTest : public ::testing::Test {
protected:
    // Starts the server with the given options (by default no login is required) and three
    // articles: two in alt.test, which the GroupLow/GroupHigh checks later see as numbers 1 and 2,
    // and one in alt.other. The body of <a1@test> has a line that starts with a dot, so the server
    // must dot-stuff it, and later checks see it as "..dotted".
    void Start(NewsServerOptions options = {}) {
        m_server = std::make_unique<NewsServer>(options);
        m_server->AddArticle("<a1@test>", {"alt.test"}, "Subject: one\r\nFrom: x@y",
                             "first\r\n.dotted\r\nlast");
        m_server->AddArticle("<a2@test>", {"alt.test"}, "Subject: two", "two");
        m_server->AddArticle("<b1@test>", {"alt.other"}, "Subject: b", "b");
        std::string error;
        // A failed start ends the helper, with the server's own error text in the message.
        ASSERT_TRUE(m_server->Start(&error)) << error;
    }
    RcPtr<CNntpSocket> Socket(const std::string& user = {}, const std::string& password = {}) {
        return MakeSocket(MakeEntry("127.0.0.1", m_server->Port(), false, user, password));
    }
    // Returns the commands the server recorded for the connection with this index, counted from 0
    // in the server's record order. A missing index gives an empty list instead of failing, so the
    // mismatch shows in the comparison.
    std::vector<std::string> Commands(std::size_t connection = 0) {
        const auto records = m_server->Connections();
        return connection < records.size() ? records[connection].commands : std::vector<std::string>{};
    }
    std::unique_ptr<NewsServer> m_server;
};

TEST_F(SessionTest, LoginIsSentWheneverCredentialsAreConfigured) {
    Start();
    auto anonymous = Socket();
    ASSERT_TRUE(anonymous->Open()) << anonymous->Error();
    EXPECT_TRUE(anonymous->SessionReady());
    anonymous->Close();

    // The server does not ask for a login; it is sent anyway, in Windows-1252.
    auto login = Socket("Jürgen", "pa ss");
    ASSERT_TRUE(login->Open()) << login->Error();
    login->Close();
    // The anonymous session sends only MODE READER and QUIT. The second one adds both AUTHINFO
    // lines: the UTF-8 ü of the user name goes out as the single byte \xFC, and the space inside
    // the password is sent unchanged.
    EXPECT_EQ(Commands(0), (std::vector<std::string>{"MODE READER", "QUIT"}));
    EXPECT_EQ(Commands(1), (std::vector<std::string>{"MODE READER", "AUTHINFO USER J\xFCrgen",
                                                     "AUTHINFO PASS pa ss", "QUIT"}));
}

TEST_F(SessionTest, LoginFailuresGiveTheirCodes) {
    struct Case {
        const char* name;
        const char* command;  // fault key, or null
        int status;
        std::string user, password;
        std::int32_t error;
        bool retryable;
    };
    // Each row sets one status on one command. Open is expected to succeed only when the row's
    // error is 0 and the row is not retryable. The "480 with credentials" row opens. The "USER
    // answered 281" row has error 0 but is retryable, so Open fails there without a code.
    const Case cases[] = {
        {"480 without credentials", "MODE READER", 480, "", "", -9, false},
        {"480 with credentials", "MODE READER", 480, "u", "p", 0, false},
        {"MODE READER refused", "MODE READER", 502, "", "", -28, true},
        {"MODE READER unknown", "MODE READER", 500, "", "", -26, false},
        {"USER answered 281", "AUTHINFO USER", 281, "u", "p", 0, true},
        {"USER rejected", "AUTHINFO USER", 482, "u", "p", kNntpLoginRejected, true},
        {"PASS rejected", "AUTHINFO PASS", 481, "u", "p", kNntpLoginRejected, true},
        {"PASS 502", "AUTHINFO PASS", 502, "u", "p", -28, true},
    };
    // One server serves every row, and each row opens a fresh connection.
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewsFaults faults;
        // The key holds only the command words, never the user or password argument.
        faults.statusForCommand[c.command] = c.status;
        m_server->SetFaults(faults);
        auto socket = Socket(c.user, c.password);
        const bool opened = socket->Open();
        EXPECT_EQ(opened, c.error == 0 && !c.retryable);
        // SessionReady follows the result of Open in every row.
        EXPECT_EQ(socket->SessionReady(), opened);
        EXPECT_EQ(socket->Error(), c.error);
        EXPECT_EQ(socket->Retryable(), c.retryable);
        socket->Close();
        // Close keeps the reason of the failure.
        EXPECT_EQ(socket->Error(), c.error);
    }
}

// This server requires user "user" with password "secret". The good socket shows that the session
// works past login by fetching an article, and the wrong password ends Open with
// kNntpLoginRejected.
TEST_F(SessionTest, ServerRequiringLoginAcceptsTheRightPasswordOnly) {
    NewsServerOptions options;
    options.user = "user";
    options.password = "secret";
    Start(options);
    auto good = Socket("user", "secret");
    ASSERT_TRUE(good->Open()) << good->Error();
    std::string_view article;
    EXPECT_TRUE(good->FetchArticle("alt.test", "a2@test", nullptr, &article)) << good->Error();

    auto bad = Socket("user", "wrong");
    EXPECT_FALSE(bad->Open());
    EXPECT_EQ(bad->Error(), kNntpLoginRejected);
}

TEST_F(SessionTest, GreetingProblems) {
    struct Case {
        const char* greeting;
        bool closeAfter;  // the server closes the connection after the greeting
        std::int32_t error;
        bool retryable;
    };
    // Only the 201 greeting lets Open succeed. An empty greeting with closeAfter false stands for
    // a peer that stays connected and silent, and the 1000 ms wait ends it.
    const Case cases[] = {
        {"400 busy\r\n", false, -25, true},
        {"502 go away\r\n", false, -28, true},
        {"hello there\r\n", false, -8, true},
        {"201 no posting\r\n", false, 0, false},
        {"", true, kNntpServerClosed, false},          // closed at once
        {"200 welc", true, kNntpServerClosed, false},  // closed in the middle of the line
        {"", false, kNntpNoAnswer, false},             // never greets
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greeting);
        // The script needs the peer to read, but the peer is built from the script, so the pointer
        // is filled in after construction. The lambda captures it by reference and sees the stored
        // address.
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer([&](int fd) {
            ScriptedPeer::WriteAll(fd, c.greeting);
            if (c.closeAfter) return;
            // A peer whose greeting was accepted goes on to answer MODE READER and then waits for
            // QUIT; any other bytes end the script.
            if (self->ReadSome(fd, 2000) == "MODE READER\r\n") {
                ScriptedPeer::WriteAll(fd, "200 ok\r\n");
                self->ReadUntilQuit(fd);
            }
        });
        self = &peer;
        auto socket = MakeSocket(MakeEntry("127.0.0.1", peer.Port()));
        // Keeps the never-greets row to about one second.
        socket->SetWaitTimeoutForTest(1000);
        EXPECT_EQ(socket->Open(), c.error == 0);
        EXPECT_EQ(socket->Error(), c.error);
        EXPECT_EQ(socket->Retryable(), c.retryable);
        socket->Close();
    }
}

TEST_F(SessionTest, GroupIsSelectedOncePerNameIgnoringCase) {
    Start();
    auto socket = Socket();
    ASSERT_TRUE(socket->Open());
    std::string_view article;
    ASSERT_TRUE(socket->FetchArticle("alt.test", "a1@test", nullptr, &article)) << socket->Error();
    ASSERT_TRUE(socket->FetchArticle("alt.test", "a2@test", nullptr, &article)) << socket->Error();
    ASSERT_TRUE(socket->StatArticle("ALT.TEST", "a1@test", nullptr)) << socket->Error();
    // Low and high come from the GROUP reply for alt.test. The STAT on "ALT.TEST" sent no new
    // GROUP, as the command list below shows, so these are still the alt.test numbers.
    EXPECT_EQ(socket->GroupLow(), 1);
    EXPECT_EQ(socket->GroupHigh(), 2);
    ASSERT_TRUE(socket->StatArticle("alt.other", "b1@test", nullptr));
    EXPECT_EQ(socket->Group(), "alt.other");

    // An unknown group fails with -16 but is remembered as selected.
    EXPECT_FALSE(socket->StatArticle("alt.missing", "b1@test", nullptr));
    EXPECT_EQ(socket->Error(), -16);
    EXPECT_EQ(socket->Group(), "alt.missing");
    socket->Close();
    // One GROUP goes out per change of name: alt.test once for three requests whatever the case,
    // alt.other once, and alt.missing is sent but its STAT is not.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"MODE READER", "GROUP alt.test", "ARTICLE <a1@test>",
                                                    "ARTICLE <a2@test>", "STAT <a1@test>", "GROUP alt.other",
                                                    "STAT <b1@test>", "GROUP alt.missing", "QUIT"}));
}

TEST_F(SessionTest, MalformedGroupReplies) {
    // Each reply is broken in one field: a low number that is no number, low, high and name
    // missing, or a high number followed by "-". All three must make SelectGroup fail with -8.
    for (const char* reply : {"211 3 x 9 alt.test\r\n", "211 3\r\n", "211 3 1 9- alt.test\r\n"}) {
        SCOPED_TRACE(reply);
        ScriptedPeer* self = nullptr;
        ScriptedPeer peer([&](int fd) {
            ScriptedPeer::WriteAll(fd, "200 hi\r\n");
            // 13 bytes is "MODE READER\r\n", so the script reads exactly the client's command
            // before it answers.
            self->ReadExactly(fd, 13);
            ScriptedPeer::WriteAll(fd, "200 ok\r\n");
            self->ReadExactly(fd, 16);  // "GROUP alt.test\r\n"
            ScriptedPeer::WriteAll(fd, reply);
            self->ReadUntilQuit(fd);
        });
        self = &peer;
        auto socket = MakeSocket(MakeEntry("127.0.0.1", peer.Port()));
        ASSERT_TRUE(socket->Open());
        EXPECT_FALSE(socket->SelectGroup("alt.test"));
        EXPECT_EQ(socket->Error(), -8);
        socket->Close();
    }
    // Negative numbers are taken as they are.
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](int fd) {
        ScriptedPeer::WriteAll(fd, "200 hi\r\n");
        self->ReadExactly(fd, 13);
        ScriptedPeer::WriteAll(fd, "200 ok\r\n");
        self->ReadExactly(fd, 16);
        // Low -5 and high 12 are kept as sent, and the words after the group name are ignored.
        ScriptedPeer::WriteAll(fd, "211 0 -5 12 alt.test extra words\r\n");
        self->ReadUntilQuit(fd);
    });
    self = &peer;
    auto socket = MakeSocket(MakeEntry("127.0.0.1", peer.Port()));
    ASSERT_TRUE(socket->Open());
    EXPECT_TRUE(socket->SelectGroup("alt.test"));
    EXPECT_EQ(socket->GroupLow(), -5);
    EXPECT_EQ(socket->GroupHigh(), 12);
}

TEST_F(SessionTest, MessageIdsAreBracketedOnce) {
    Start();
    auto socket = Socket();
    ASSERT_TRUE(socket->Open());
    // An id without brackets gets them, and a fully bracketed one is sent unchanged. One with only
    // the opening bracket gets a second pair, giving "<<a1@test>".
    const std::pair<const char*, const char*> cases[] = {
        {"a1@test", "STAT <a1@test>"},
        {"<a1@test>", "STAT <a1@test>"},
        {"<a1@test", "STAT <<a1@test>"},
    };
    for (const auto& [id, expected] : cases)
        socket->StatArticle("alt.test", id, nullptr);
    socket->Close();
    const auto commands = Commands();
    // MODE READER, one GROUP, three STATs and QUIT make six commands, so the STAT lines sit at
    // indices 2 to 4.
    ASSERT_EQ(commands.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(commands[2 + i], cases[i].second);
}

TEST_F(SessionTest, ArgumentsThatWouldSplitTheCommandAreNotSent) {
    Start();
    auto socket = Socket();
    ASSERT_TRUE(socket->Open());
    // Each row hides a line break or a NUL in the id or the group. The std::string length
    // constructor keeps the NUL and the "QUIT" after it, which a C string would cut off.
    const std::pair<std::string, std::string> cases[] = {
        {"alt.test", "a1@test>\r\nPOST"},
        {"alt.test", std::string("a1@test\0QUIT", 12)},
        {"alt.test\r\nPOST", "a1@test"},
        {"alt.test\nPOST", "a1@test"},
    };
    for (const auto& [group, id] : cases) {
        SCOPED_TRACE(group + " " + id);
        // Both calls fail before anything is written: the command list below holds no GROUP or
        // STAT from these rows, and the failure is not retryable.
        EXPECT_FALSE(socket->StatArticle(group, id, nullptr));
        EXPECT_EQ(socket->Error(), kNntpUnsafeCommand);
        EXPECT_FALSE(socket->Retryable());
        EXPECT_FALSE(socket->FetchArticle(group, id, nullptr, nullptr));
        EXPECT_EQ(socket->Error(), kNntpUnsafeCommand);
    }
    // The connection stays usable.
    EXPECT_TRUE(socket->StatArticle("alt.test", "a1@test", nullptr)) << socket->Error();
    socket->Close();
    // The only GROUP and STAT are those of the final good request, so the refused calls did not
    // select a group either.
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{"MODE READER", "GROUP alt.test", "STAT <a1@test>", "QUIT"}));
}

TEST_F(SessionTest, FetchedArticleIsTheTextTheDecoderTakes) {
    Start();
    auto socket = Socket();
    ASSERT_TRUE(socket->Open());
    std::string_view article;
    ASSERT_TRUE(socket->FetchArticle("alt.test", "<a1@test>", nullptr, &article));
    // From the status line's CRLF to the CRLF before the dot line; dot-stuffing kept.
    EXPECT_EQ(article, "\r\nSubject: one\r\nFrom: x@y\r\n\r\nfirst\r\n..dotted\r\nlast\r\n");
    // The byte after the view is a NUL, so the text can also be read as a terminated string.
    EXPECT_EQ(article.data()[article.size()], '\0');

    // Not connected or not ready: false without a code.
    auto closed = Socket();
    // A socket that was never opened returns false and leaves Error at 0.
    EXPECT_FALSE(closed->FetchArticle("alt.test", "a1@test", nullptr, &article));
    EXPECT_EQ(closed->Error(), 0);
}

// Requests sent ahead: the replies come back in request order however the reads cut them, a
// newsgroup change goes ahead of its request unanswered, and each reply is its own.
TEST_F(SessionTest, RequestsSentAheadAreAnsweredInOrderHoweverTheReadsCutThem) {
    // With 0 there is no drip; 1 and 7 make the server send that many bytes every millisecond, so
    // the reads cut replies at different places. The server is started anew and stopped in every
    // round, so Commands() reads the round's single connection.
    for (const std::size_t drip : {0, 1, 7}) {
        SCOPED_TRACE(drip);
        Start();
        if (drip != 0) {
            NewsFaults faults;
            faults.dripBytes = drip;
            faults.dripIntervalMs = 1;
            m_server->SetFaults(faults);
        }
        auto socket = Socket();
        ASSERT_TRUE(socket->Open()) << socket->Error();
        socket->SetWaitTimeoutForTest(5000);  // a reply whose end is missed fails soon
        // The last argument chooses the command: false sends ARTICLE and true sends STAT, as the
        // recorded list shows.
        ASSERT_TRUE(socket->RequestArticle("alt.test", "a1@test", false));
        ASSERT_TRUE(socket->RequestArticle("alt.test", "a2@test", false));
        ASSERT_TRUE(socket->RequestArticle("alt.other", "b1@test", true));
        ASSERT_TRUE(socket->RequestArticle("alt.other", "missing@test", true));
        // Four requests, plus the GROUP queued ahead of the first alt.test request and the one
        // ahead of the first alt.other request.
        EXPECT_EQ(socket->Outstanding(), 6u);  // two GROUPs among them
        std::string_view article;
        ASSERT_TRUE(socket->ReceiveReply(nullptr, &article)) << socket->Error();
        EXPECT_EQ(article, "\r\nSubject: one\r\nFrom: x@y\r\n\r\nfirst\r\n..dotted\r\nlast\r\n");
        EXPECT_EQ(article.data()[article.size()], '\0');
        ASSERT_TRUE(socket->ReceiveReply(nullptr, &article)) << socket->Error();
        EXPECT_EQ(article, "\r\nSubject: two\r\n\r\ntwo\r\n");
        // The STAT reply for b1 carries no article. By now the GROUP reply for alt.other has been
        // taken, so Group() reports alt.other.
        EXPECT_TRUE(socket->ReceiveReply(nullptr, nullptr)) << socket->Error();
        EXPECT_EQ(socket->Group(), "alt.other");
        // missing@test gets -33 from its own reply. After that nothing is outstanding and the
        // socket is still in step.
        EXPECT_FALSE(socket->ReceiveReply(nullptr, nullptr));
        EXPECT_EQ(socket->Error(), -33);
        EXPECT_EQ(socket->Outstanding(), 0u);
        EXPECT_TRUE(socket->InStep());
        socket->Close();
        EXPECT_EQ(Commands(), (std::vector<std::string>{"MODE READER", "GROUP alt.test", "ARTICLE <a1@test>",
                                                        "ARTICLE <a2@test>", "GROUP alt.other",
                                                        "STAT <b1@test>", "STAT <missing@test>", "QUIT"}));
        m_server->Stop();
    }
}

// A reply that answers another request than the one it is taken for is told as out of step.
TEST_F(SessionTest, AReplyToAnotherRequestIsOutOfStep) {
    Start();
    auto socket = Socket();
    ASSERT_TRUE(socket->Open());
    // Selecting alt.test first means the two queued requests go out without a GROUP, so the
    // swapped replies are the two ARTICLE answers.
    ASSERT_TRUE(socket->StatArticle("alt.test", "a1@test", nullptr));  // the group is selected
    NewsFaults faults;
    faults.answerQueuedOutOfOrder = true;
    m_server->SetFaults(faults);
    ASSERT_TRUE(socket->RequestArticle("alt.test", "a1@test", false));
    ASSERT_TRUE(socket->RequestArticle("alt.test", "a2@test", false));
    std::string_view article;
    // The first reply taken answers <a2@test>. It is reported as -50, it is retryable, and the
    // socket leaves the in-step state.
    EXPECT_FALSE(socket->ReceiveReply(nullptr, &article));
    EXPECT_EQ(socket->Error(), -50);
    EXPECT_TRUE(socket->Retryable());
    EXPECT_FALSE(socket->InStep());
}

TEST_F(SessionTest, ArticleStatusesMapOntoCodes) {
    struct Case {
        int status;
        std::int32_t error;
        bool retryable;
    };
    // Each server status is paired with the code and the Retryable value that both FetchArticle
    // and StatArticle must give. 430 maps to -33, the same code a truly missing article gets at
    // the end.
    const Case cases[] = {{400, -25, true},
                          {411, -34, false},
                          {412, -30, true},
                          {420, -31, true},
                          {423, -32, false},
                          {430, -33, false},
                          {500, -26, false},
                          {501, -27, false},
                          {502, -28, true},
                          {503, -29, true},
                          {481, -35, true},
                          // A status no such request is answered with belongs to another request.
                          {221, -50, true}};
    Start();
    auto socket = Socket();
    ASSERT_TRUE(socket->Open());
    socket->SetWaitTimeoutForTest(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        NewsFaults faults;
        // The key is the bracketed id the client sends, even though the calls below pass the id
        // without brackets.
        faults.statusForMessageId["<a1@test>"] = c.status;
        m_server->SetFaults(faults);
        std::string_view article;
        EXPECT_FALSE(socket->FetchArticle("alt.test", "a1@test", nullptr, &article));
        EXPECT_EQ(socket->Error(), c.error);
        EXPECT_EQ(socket->Retryable(), c.retryable);
        EXPECT_FALSE(socket->StatArticle("alt.test", "a1@test", nullptr));
        EXPECT_EQ(socket->Error(), c.error);
    }
    // The connection stays in step after every failure.
    m_server->SetFaults({});
    std::string_view article;
    EXPECT_TRUE(socket->FetchArticle("alt.test", "a2@test", nullptr, &article));
    EXPECT_EQ(article, "\r\nSubject: two\r\n\r\ntwo\r\n");
    EXPECT_FALSE(socket->StatArticle("alt.test", "missing@test", nullptr));
    EXPECT_EQ(socket->Error(), -33);
}

// An article cut short says how: the server went silent or closed the connection.
TEST_F(SessionTest, UnterminatedArticleEndsAfterSilenceOrClose) {
    Start();
    NewsFaults faults;
    // KeepOpen leaves the article unfinished on a live connection, so only the 500 ms wait ends
    // the fetch, with kNntpNoAnswer.
    faults.unterminatedArticle = NewsFaults::Unterminated::KeepOpen;
    m_server->SetFaults(faults);
    auto socket = Socket();
    ASSERT_TRUE(socket->Open());
    socket->SetWaitTimeoutForTest(500);
    std::string_view article;
    EXPECT_FALSE(socket->FetchArticle("alt.test", "a1@test", nullptr, &article));
    EXPECT_EQ(socket->Error(), kNntpNoAnswer);

    // Close ends the connection in the middle of the article, so the second socket needs no short
    // wait to fail.
    faults.unterminatedArticle = NewsFaults::Unterminated::Close;
    m_server->SetFaults(faults);
    auto closing = Socket();
    ASSERT_TRUE(closing->Open());
    EXPECT_FALSE(closing->FetchArticle("alt.test", "a1@test", nullptr, &article));
    EXPECT_EQ(closing->Error(), kNntpServerClosed);
}

// A server that sends without end costs bounded memory: the reply fails at its cap.
TEST_F(SessionTest, EndlessRepliesEndAtTheirCap) {
    Start();
    NewsFaults faults;
    faults.endlessArticle = true;
    m_server->SetFaults(faults);
    auto socket = Socket();
    ASSERT_TRUE(socket->Open());
    // The 20 s bound checks that reaching the cap takes bounded time as well as bounded memory.
    const auto start = std::chrono::steady_clock::now();
    std::string_view article;
    EXPECT_FALSE(socket->FetchArticle("alt.test", "a1@test", nullptr, &article));
    EXPECT_EQ(socket->Error(), kNntpReplyTooLong);
    EXPECT_FALSE(socket->Retryable());
    socket->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // No QUIT on a connection cut off in the middle of a reply.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"MODE READER", "GROUP alt.test", "ARTICLE <a1@test>"}));
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
    // On Linux ru_maxrss counts KiB, so the bound is 200 MiB of peak resident memory for the whole
    // process, above the 64 MiB cap.
    EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "peak KiB";  // the cap is 64 MiB
    std::printf("peak RSS after an endless article: %ld KiB\n", usage.ru_maxrss);

    // The greeting is capped the same way, so Open itself fails with kNntpReplyTooLong.
    faults = {};
    faults.endlessGreeting = true;
    m_server->SetFaults(faults);
    auto greeted = Socket();
    EXPECT_FALSE(greeted->Open());
    EXPECT_EQ(greeted->Error(), kNntpReplyTooLong);
}

// Each byte in time does not keep a receive alive: the whole reply has a deadline.
TEST_F(SessionTest, DrippingServerIsLeftAtTheDeadlineWithoutQuit) {
    Start();
    auto socket = Socket();
    // Set before Open, so the greeting and the GROUP reply already run under the 500 ms wait.
    socket->SetWaitTimeoutForTest(500);
    ASSERT_TRUE(socket->Open());
    // The group is selected before the drip starts, so only the ARTICLE reply is dripped.
    ASSERT_TRUE(socket->SelectGroup("alt.test"));
    NewsFaults faults;
    faults.dripBytes = 1;
    faults.dripIntervalMs = 100;  // every byte well within the 500 ms wait
    m_server->SetFaults(faults);
    auto start = std::chrono::steady_clock::now();
    std::string_view article;
    EXPECT_FALSE(socket->FetchArticle("alt.test", "a1@test", nullptr, &article));
    // Bytes arrive every 100 ms, well inside the 500 ms wait, yet the reply fails with
    // kNntpNetRetryable in under 1500 ms. The limit is therefore on the whole reply, not on the
    // gap between bytes.
    EXPECT_EQ(socket->Error(), kNntpNetRetryable);
    socket->Close();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    std::printf("gave up on a dripping article after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // No QUIT follows the abandoned reply.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"MODE READER", "GROUP alt.test", "ARTICLE <a1@test>"}));

    // A status line that never ends, the greeting here.
    auto greeted = Socket();
    greeted->SetWaitTimeoutForTest(500);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(greeted->Open());
    EXPECT_EQ(greeted->Error(), kNntpNetRetryable);
    greeted->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace quivern
