// Requests sent ahead of their replies: every article arrives right, a server that cannot take
// them is served one request at a time, lost connections lose no request and count no attempt
// twice, and cancelling ends requests under way.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"

namespace quivern {
namespace {

using test::EngineTest;

// How often each message-id was asked for with ARTICLE, over every connection: what the server
// received, also the requests still waiting when a connection ended.
std::map<std::string, int> ArticleRequests(const newsserver::NewsServer& server) {
    std::map<std::string, int> count;
    for (const auto& c : server.Connections()) {
        std::size_t at = 0;
        for (std::size_t end; (end = c.received.find("\r\n", at)) != std::string::npos; at = end + 2) {
            const std::string line = c.received.substr(at, end - at);
            if (line.rfind("ARTICLE ", 0) == 0) ++count[line.substr(8)];
        }
    }
    return count;
}

class PipelineTest : public EngineTest {
protected:
    CServerEntry Entry(int port) {
        CServerEntry e;
        EXPECT_TRUE(e.SetServer("127.0.0.1", static_cast<std::uint16_t>(port), false, "", ""));
        return e;
    }
    void ExpectAllStored() {
        EXPECT_EQ(results.size(), queued.count);
        for (const auto& [article, result] : results)
            EXPECT_EQ(result, 0) << article->m_messageId.value_or("");
    }
};

TEST_F(PipelineTest, RequestsSentAheadBringEveryArticleInOrder) {
    settings.maxChannels = 1;
    SetEngineSettings(settings);
    const auto posting = MakePosting(2, 400000, 50000);
    newsserver::NewsServer server;
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting));
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    WaitForJobs();
    ExpectFilesEqualSource(posting);
    ExpectAllStored();
    EXPECT_TRUE(errors.empty());
    // One connection, which had requests waiting behind the one being answered; its ARTICLEs
    // went out in the queue's order, each once.
    const auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_GE(connections[0].mostQueued, 1);
    std::vector<std::string> expected;
    for (const auto& f : posting.files) {
        for (const auto& id : f.messageIds)
            expected.push_back("ARTICLE <" + id + ">");
    }
    std::vector<std::string> sent;
    for (const auto& cmd : connections[0].commands) {
        if (cmd.rfind("ARTICLE ", 0) == 0) sent.push_back(cmd);
    }
    EXPECT_EQ(sent, expected);
    EXPECT_FALSE(PipeliningRefused(Entry(server.Port())));
}

struct RefusalCase {
    const char* name;
    bool closeOnQueued;
    bool outOfOrder;
};

class RefusingServerTest : public PipelineTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusingServerTest, GetsItsRequestsOneAtATimeFromThenOn) {
    // Several channels, so that some learn of the refusal from another while they gather
    // requests of their own.
    settings.maxChannels = 4;
    SetEngineSettings(settings);
    manager->SetPipelineDepthForTest(4);
    const auto posting = MakePosting(2, 300000, 50000);
    newsserver::NewsServer server;
    newsserver::NewsFaults faults;
    faults.closeOnQueuedCommand = GetParam().closeOnQueued;
    faults.answerQueuedOutOfOrder = GetParam().outOfOrder;
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting, &faults));
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    WaitForJobs();
    ExpectFilesEqualSource(posting);
    ExpectAllStored();
    // Falling back is not a connection problem the user is told about.
    EXPECT_TRUE(errors.empty());
    // Remembered for the server: only the connections of the first attempt had requests
    // waiting, and the front end's note comes once.
    EXPECT_TRUE(PipeliningRefused(Entry(server.Port())));
    int sentAhead = 0;
    for (const auto& conn : server.Connections())
        sentAhead += conn.mostQueued > 0 ? 1 : 0;
    EXPECT_GE(sentAhead, 1);
    EXPECT_LE(sentAhead, settings.maxChannels);
    EXPECT_EQ(TakeNewPipeliningRefusals(),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(server.Port())});
    EXPECT_TRUE(TakeNewPipeliningRefusals().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusingServerTest,
                         ::testing::Values(RefusalCase{"Closes", true, false},
                                           RefusalCase{"OutOfOrder", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A connection cut in the middle of an article with more requests behind it: each of them is
// asked again; only the article being received counts an attempt. With five connections cut one
// after another, each after one article, the later articles were under way on several of them
// before their turn came: counted there, they would be given up.
class LostConnectionTest : public PipelineTest, public ::testing::WithParamInterface<int> {};

TEST_P(LostConnectionTest, AsksEveryRequestUnderWayAgain) {
    const int cuts = GetParam();
    settings.maxChannels = 1;
    SetEngineSettings(settings);
    manager->SetPipelineDepthForTest(12);
    const auto posting = MakePosting(1, 1200000, 100000);
    newsserver::NewsServer server;
    newsserver::NewsFaults faults;
    faults.closeAfterBytes = 160000;  // in a connection's second article
    faults.closeAfterBytesConnections = cuts;
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting, &faults));
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    WaitForJobs();
    ExpectFilesEqualSource(posting);
    ExpectAllStored();
    EXPECT_EQ(server.Connections().size(), static_cast<std::size_t>(cuts + 1));
    const auto requests = ArticleRequests(server);
    EXPECT_EQ(requests.size(), posting.files[0].messageIds.size());
    if (cuts == 1) {
        int twice = 0;
        for (const auto& [id, n] : requests) {
            EXPECT_LE(n, 2) << id;
            twice += n == 2 ? 1 : 0;
        }
        EXPECT_GE(twice, 2);  // the one cut off and at least one behind it
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, LostConnectionTest, ::testing::Values(1, 5));

TEST_F(PipelineTest, CancellingEndsTheRequestsUnderWayAndTheOthersComeAgain) {
    settings.maxChannels = 1;
    SetEngineSettings(settings);
    manager->SetPipelineDepthForTest(4);
    const auto posting = MakePosting(2, 200000, 100000);
    newsserver::NewsServer server;
    newsserver::NewsFaults faults;
    faults.stallMidArticleSeconds = 20;  // far beyond the wait below
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting, &faults));
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    // Both files' articles are asked for on the one connection before the first reply is in: the
    // server stalls in the first with the three others waiting behind it.
    bool allSent = false;
    for (int i = 0; i < 500 && !allSent; ++i) {
        for (const auto& c : server.Connections())
            allSent = allSent || c.mostQueued >= 3;
        if (!allSent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(allSent);
    CNzbPart* const stalled = media->m_parts[0];
    // The stalled reply stays stalled; the connection that comes next must not stall too.
    server.SetFaults({});
    const auto start = std::chrono::steady_clock::now();
    manager->CancelJobs(stalled, nullptr);
    WaitForJobs(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    for (CNzbArticle* a : stalled->m_articles)
        EXPECT_EQ(states[a], StateCancelled);
    // The other file's requests were put back and fetched on a new connection.
    const posting::PostedFile& other = posting.files[1];
    EXPECT_EQ(written.count(posting.files[0].name), 0u);
    EXPECT_EQ(written[other.name], other.size);
    EXPECT_EQ(test::ReadFile(tmp.File("out/" + other.name)),
              test::ReadFile(posting.sourceFolder + "/" + other.name));
    for (CNzbArticle* a : media->m_parts[1]->m_articles)
        EXPECT_EQ(results[a], 0);
}

}  // namespace
}  // namespace quivern
