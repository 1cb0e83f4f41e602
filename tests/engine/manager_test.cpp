/*
 * Drives the download manager end to end against local news servers and checks queue order,
 * multi-channel downloads, damaged and missing articles, failover between servers, retries after
 * dropped or stalled connections, cancellation, availability checks, channel probing and network
 * monitor byte counts. Most tests build a posting with MakePosting, serve its articles from a
 * NewsServer (some with NewsFaults), open the NZB, queue it and block in WaitForJobs. They then
 * compare the output folder with the source files and count the commands each server connection
 * recorded. The EngineTest fixture's results, states, errors, written and queued fields collect
 * what the jobs reported, so tests that run several rounds reset them first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "assembly/data_swap.h"
#include "engine/engine_fixture.h"
#include "engine/engine_support.h"
#include "newsserver/news_server.h"
#include "nntp/engine_settings.h"
#include "nntp/manager.h"
#include "nntp/net_monitor.h"
#include "nntp/watchdog.h"
#include "platform/paths.h"
#include "posting.h"
#include "postproc/par_repair.h"
#include "support/fixtures.h"

namespace quivern {
namespace {

namespace fs = std::filesystem;
using test::EngineTest;

// Turns a queue snapshot into one label per job: the part's subject, the article number, and "?"
// for a check job. For example, article 2 of part "C" queued in check mode reads "C2?", which lets
// the test compare a whole queue order with one vector.
std::vector<std::string> Names(const std::vector<CNNTPManager::TQueued>& q) {
    std::vector<std::string> out;
    for (const auto& j : q) {
        out.push_back(j.part->m_subject + std::to_string(j.article->m_number) +
                      (j.mode == ModeCheck ? "?" : ""));
    }
    return out;
}

TEST_F(EngineTest, BatchesKeepTogetherAndNeverSplitTheFrontRun) {
    for (const std::uint8_t mode : {ModeDownload, ModeCheck}) {
        SCOPED_TRACE(mode == ModeDownload ? "download" : "check");
        // Held channels take no jobs, so every snapshot below shows the queue exactly as the
        // inserts left it.
        manager->HoldChannelsForTest(true);
        auto a = test::MakeNzb(tmp, {{"A", 2}}, "a.nzb");
        auto b = test::MakeNzb(tmp, {{"B", 1}}, "b.nzb");
        auto cd = test::MakeNzb(tmp, {{"C", 2}, {"D", 2}}, "cd.nzb");
        ASSERT_TRUE(Queue(a));
        ASSERT_TRUE(Queue(b));
        EXPECT_EQ(Names(manager->QueueSnapshotForTest()), (std::vector<std::string>{"A1", "A2", "B1"}));
        InsertCursor cursor;
        // The cursor is kept and reused for the second file of the same NZB, so both calls share
        // one insert position.
        ASSERT_TRUE(manager->QueueJobs(cd.get(), cd->m_parts[0], nullptr, window.Handle(), nullptr, &queued,
                                       mode, cursor));
        // In download mode the new file goes after the front run of A's articles and ahead of B,
        // so A's run is never split. The second file, queued with the same cursor, ends up after
        // B.
        if (mode == ModeDownload) {
            EXPECT_EQ(Names(manager->QueueSnapshotForTest()),
                      (std::vector<std::string>{"A1", "A2", "C1", "C2", "B1"}));
            ASSERT_TRUE(manager->QueueJobs(cd.get(), cd->m_parts[1], nullptr, window.Handle(), nullptr,
                                           &queued, mode, cursor));
            EXPECT_EQ(Names(manager->QueueSnapshotForTest()),
                      (std::vector<std::string>{"A1", "A2", "C1", "C2", "B1", "D1", "D2"}));
        } else {
            // In check mode the new file's check jobs go ahead of everything already queued.
            EXPECT_EQ(Names(manager->QueueSnapshotForTest()),
                      (std::vector<std::string>{"C1?", "C2?", "A1", "A2", "B1"}));
        }
        // A file whose articles all have jobs already queues nothing.
        InsertCursor again;
        // A fresh cursor for a file whose every article already has a job: the call returns false
        // because it queued nothing.
        EXPECT_FALSE(manager->QueueJobs(a.get(), a->m_parts[0], nullptr, window.Handle(), nullptr, &queued,
                                        mode, again));
        // A single article that already has a job counts as queued.
        EXPECT_TRUE(manager->QueueJobs(a.get(), a->m_parts[0], a->m_parts[0]->m_articles[0], window.Handle(),
                                       nullptr, &queued, mode, again));
        // The fixture is rebuilt so the second mode starts from an empty queue; queued.count is
        // reset by hand as well.
        TearDown();
        SetUp();
        queued.count = 0;
    }
}

TEST_F(EngineTest, DownloadsAPostingOverSeveralChannels) {
    // Three files of 350000 bytes each. PeakConnections above 1 shows that the server saw more
    // than one channel at the same time.
    const auto posting = MakePosting(3, 350000);
    newsserver::NewsServer server;
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting));
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    WaitForJobs();
    ExpectFilesEqualSource(posting);
    for (const auto& [article, result] : results)
        EXPECT_EQ(result, 0);
    EXPECT_TRUE(errors.empty());
    EXPECT_GT(server.PeakConnections(), 1);
}

// The article of segment `part` (1-based) of the posting's file `file` posted again with `data`
// as its bytes at `begin`: yEnc sizes and CRCs agree with the new data, as when the damage was
// done before posting.
std::string Reposted(const posting::Posting& posting, std::size_t file, int part, const std::string& data,
                     std::uint64_t begin) {
    const posting::PostedFile& f = posting.files[file];
    const std::string original =
        test::ReadFile(posting.articleFolder + "/a" + std::to_string(file + 1) + "_" + std::to_string(part));
    const auto parts = static_cast<int>(f.messageIds.size());
    return original.substr(0, original.find("\r\n\r\n") + 4) +
           posting::EncodeYEncPart(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), f.name,
                                   part, parts, f.size, begin, f.crc32, part == parts);
}

// On a name that is not in the posting it records a failure and returns 0, so the calling lambda
// can go on without an out-of-range index.
std::size_t FileIndex(const posting::Posting& posting, const std::string& name) {
    for (std::size_t i = 0; i < posting.files.size(); ++i)
        if (posting.files[i].name == name) return i;
    ADD_FAILURE() << name << " is not in the posting";
    return 0;
}

class ParSetTest : public EngineTest {
protected:
    // Downloads the posting (2 files of 300000 bytes in articles of 100000, a PAR2 set) from a
    // server whose copy `alter` may change, then verifies the set with a par2 that notes each run.
    // Returns whether the verification succeeded; par2Ran tells whether the engine was needed.
    bool DownloadAndVerify(
        const std::function<void(newsserver::NewsServer&, const posting::Posting&)>& alter) {
        // Two files of 300000 bytes in articles of 100000 give three articles per file plus a PAR2
        // set. `alter` runs after the folder is loaded but before Start, so its raw articles
        // replace the loaded copies before any client connects.
        posting = MakePosting(2, 300000, 100000, /*par2=*/true);
        std::string error;
        EXPECT_GE(server.LoadFolder(posting.articleFolder, &error), 1) << error;
        if (alter) alter(server, posting);
        EXPECT_TRUE(server.Start(&error)) << error;
        AddServer(server.Port());
        auto media = Open(posting.nzbPath);
        EXPECT_TRUE(Queue(media));
        WaitForJobs();
        TParEngineSettings recording;
        // The wrapper script appends "run" to par2-runs and then execs the real par2 with the same
        // arguments. The file therefore exists only if the verifier started par2 at least once.
        recording.m_program = tmp.Write(
            "par2-recording", "#!/bin/sh\necho run >> '" + tmp.File("par2-runs") + "'\nexec par2 \"$@\"\n");
        ::chmod(recording.m_program.c_str(), 0755);
        CTestReceiver progress;
        CPostProcContext ctx(progress.Handle());
        const bool ok = VerifyAndRepair(tmp.File("out/sample.par2"), ctx, recording);
        // Each progress message is taken so the event it carries is consumed rather than left in
        // the receiver.
        while (auto m = progress.TryTake())
            TakePostProcEvent(*m);
        par2Ran = fs::exists(tmp.File("par2-runs"));
        return ok;
    }
    posting::Posting posting;
    newsserver::NewsServer server;
    bool par2Ran = false;
};

// With every article intact, verification succeeds and par2 never runs: the article CRCs alone are
// enough.
TEST_F(ParSetTest, AnIntactDownloadIsVerifiedFromTheArticleCrcsWithoutPar2) {
    ASSERT_TRUE(DownloadAndVerify(nullptr));
    EXPECT_FALSE(par2Ran);
    ExpectFilesEqualSource(posting);
}

TEST_F(ParSetTest, DamageMadeBeforePostingIsFoundAndRepairedByPar2) {
    // One byte changed in the second article of the first file; its yEnc CRC still matches.
    ASSERT_TRUE(DownloadAndVerify([](newsserver::NewsServer& news, const posting::Posting& p) {
        const std::size_t i = FileIndex(p, "sample.part01.bin");
        std::string data = test::ReadFile(p.sourceFolder + "/" + p.files[i].name).substr(100000, 100000);
        // Byte 54321 of the second article is byte 154321 (100000 + 54321) of the file. Its lowest
        // bit is flipped, and because Reposted re-encodes the changed data, the article arrives
        // with a consistent yEnc CRC.
        data[54321] ^= 0x01;
        // messageIds[1] is the second article, matching part 2 and begin 100000 in the Reposted
        // call.
        news.AddRawArticle("<" + p.files[i].messageIds[1] + ">", {"alt.binaries.quivern.demo"},
                           Reposted(p, i, 2, data, 100000));
    }));
    EXPECT_TRUE(par2Ran);
    ExpectFilesEqualSource(posting);
}

TEST_F(ParSetTest, AFileOfAnotherSizeFallsBackToPar2) {
    // The last article of the second file lacks its last 1000 bytes, consistently so.
    ASSERT_TRUE(DownloadAndVerify([](newsserver::NewsServer& news, const posting::Posting& p) {
        const std::size_t i = FileIndex(p, "sample.part02.bin");
        // The third article normally covers bytes 200000 to 299999. Only 99000 bytes are posted,
        // so the downloaded file ends at 299000, 1000 bytes short of its 300000.
        const std::string data = test::ReadFile(p.sourceFolder + "/" + p.files[i].name).substr(200000, 99000);
        news.AddRawArticle("<" + p.files[i].messageIds[2] + ">", {"alt.binaries.quivern.demo"},
                           Reposted(p, i, 3, data, 200000));
    }));
    EXPECT_TRUE(par2Ran);
    // After par2 has run, the short file must match its source byte for byte.
    EXPECT_EQ(test::ReadFile(tmp.File("out/sample.part02.bin")),
              test::ReadFile(posting.sourceFolder + "/sample.part02.bin"));
}

// The article text of one segment with one data byte changed: still valid yEnc, wrong CRC.
std::string DamagedArticle(const posting::Posting& posting, const std::string& file) {
    // The data lines start just after the line holding "=ypart". Byte 10 of the data is set to
    // 'x', or to 'y' if it already was 'x', so it is always changed and stays a plain character
    // that yEnc can carry. The CRC in the trailer no longer matches.
    std::string text = test::ReadFile(posting.articleFolder + "/" + file);
    const auto data = text.find("\r\n", text.find("=ypart")) + 2;
    text[data + 10] = text[data + 10] == 'x' ? 'y' : 'x';
    return text;
}

TEST_F(EngineTest, ADamagedCopyIsFetchedAgainFromTheNextServer) {
    const auto posting = MakePosting(1, 300000);
    // The second article of the only file is the damaged one.
    const std::string id = "<" + posting.files[0].messageIds[1] + ">";
    newsserver::NewsServer damaged;
    newsserver::NewsServer intact;
    std::string error;
    ASSERT_GE(damaged.LoadFolder(posting.articleFolder, &error), 1) << error;
    // AddRawArticle replaces the copy loaded from the folder on the damaged server only.
    damaged.AddRawArticle(id, {"alt.binaries.quivern.demo"}, DamagedArticle(posting, "a1_2"));
    ASSERT_GE(intact.LoadFolder(posting.articleFolder, &error), 1) << error;
    ASSERT_TRUE(damaged.Start(&error)) << error;
    ASSERT_TRUE(intact.Start(&error)) << error;
    settings.maxChannels = 1;
    SetEngineSettings(settings);
    AddServer(damaged.Port());
    AddServer(intact.Port());
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    WaitForJobs();
    ExpectFilesEqualSource(posting);
    // A result of 0 for the damaged article shows that the intact copy from the second server
    // replaced it.
    EXPECT_EQ(results[media->m_parts[0]->m_articles[1]], 0);
    int askedIntact = 0;
    for (const auto& c : intact.Connections()) {
        for (const auto& cmd : c.commands)
            askedIntact += cmd == "ARTICLE " + id;
    }
    // The intact server is asked for the article exactly once, after the damaged copy was
    // rejected.
    EXPECT_EQ(askedIntact, 1);
}

TEST_F(EngineTest, WithoutAnIntactCopyTheDamagedDataIsKeptAndReported) {
    const auto posting = MakePosting(1, 300000);
    const std::string id = "<" + posting.files[0].messageIds[1] + ">";
    newsserver::NewsServer server;
    std::string error;
    ASSERT_GE(server.LoadFolder(posting.articleFolder, &error), 1) << error;
    // With only the damaged copy available, every fetch of this article returns the same wrong
    // CRC.
    server.AddRawArticle(id, {"alt.binaries.quivern.demo"}, DamagedArticle(posting, "a1_2"));
    ASSERT_TRUE(server.Start(&error)) << error;
    AddServer(server.Port());
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    WaitForJobs();
    const auto& articles = media->m_parts[0]->m_articles;
    EXPECT_EQ(results[articles[0]], 0);
    // The article ends as kResultDamaged rather than missing, because its data was still written.
    EXPECT_EQ(results[articles[1]], kResultDamaged);
    const std::string got = test::ReadFile(tmp.File("out/" + posting.files[0].name));
    const std::string source = test::ReadFile(posting.sourceFolder + "/" + posting.files[0].name);
    ASSERT_EQ(got.size(), source.size());  // nothing left out: the damaged block is in its place
    // The first article's 100000 bytes are intact, while the file as a whole differs from its
    // source.
    EXPECT_TRUE(got.substr(0, 100000) == source.substr(0, 100000));
    EXPECT_FALSE(got == source);
    int asked = 0;
    for (const auto& c : server.Connections()) {
        for (const auto& cmd : c.commands)
            asked += cmd == "ARTICLE " + id;
    }
    EXPECT_EQ(asked, 4);  // once and after each of the three put-backs
}

TEST_F(EngineTest, MissingArticleLeavesAGapAndIsReported) {
    const auto posting = MakePosting(1, 350000);
    newsserver::NewsServer server;
    newsserver::NewsFaults faults;
    // The server answers 430 for the second article of the 350000-byte file, so bytes 100000 to
    // 199999 never arrive.
    faults.statusForMessageId["<" + posting.files[0].messageIds[1] + ">"] = 430;
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting, &faults));
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    WaitForJobs();
    const auto& articles = media->m_parts[0]->m_articles;
    EXPECT_EQ(results[articles[0]], 0);
    // The missing article's result is 1, while its neighbours end with 0.
    EXPECT_EQ(results[articles[1]], 1);
    EXPECT_EQ(results[articles[2]], 0);
    const std::string source = test::ReadFile(posting.sourceFolder + "/" + posting.files[0].name);
    // The gap is closed up rather than padded: 100000 + 150000 = 250000 bytes are written.
    EXPECT_TRUE(test::ReadFile(tmp.File("out/" + posting.files[0].name)) ==
                source.substr(0, 100000) + source.substr(200000));
    // 430 is final: the article was asked for once.
    int asked = 0;
    for (const auto& c : server.Connections()) {
        for (const auto& cmd : c.commands)
            asked += cmd.find(posting.files[0].messageIds[1]) != std::string::npos;
    }
    EXPECT_EQ(asked, 1);
}

// How often each server was sent a command naming the message-id.
std::vector<int> TimesAsked(const std::vector<newsserver::NewsServer*>& servers, const std::string& id) {
    // Counts, for each server in the order given, the commands on all its connections that contain
    // `id` as a substring. One count per server is returned, so the result can be compared with a
    // vector.
    std::vector<int> asked;
    for (const auto* server : servers) {
        int n = 0;
        for (const auto& c : server->Connections()) {
            for (const auto& cmd : c.commands)
                n += cmd.find(id) != std::string::npos;
        }
        asked.push_back(n);
    }
    return asked;
}

TEST_F(EngineTest, AnArticleAServerLacksIsAskedOfEachOtherServerOnce) {
    const auto posting = MakePosting(1, 300000);
    // The first server lacks both ids, while the second and third lack only `nowhere`.
    const std::string& onlyLater = posting.files[0].messageIds[1];  // lacking on the first server
    const std::string& nowhere = posting.files[0].messageIds[2];    // lacking everywhere
    newsserver::NewsServer first, second, third;
    newsserver::NewsFaults lacking;
    lacking.statusForMessageId["<" + onlyLater + ">"] = 430;
    lacking.statusForMessageId["<" + nowhere + ">"] = 430;
    newsserver::NewsFaults lackingOne;
    lackingOne.statusForMessageId["<" + nowhere + ">"] = 430;
    ASSERT_NO_FATAL_FAILURE(Serve(first, posting, &lacking));
    ASSERT_NO_FATAL_FAILURE(Serve(second, posting, &lackingOne));
    ASSERT_NO_FATAL_FAILURE(Serve(third, posting, &lackingOne));
    // Two channels let both servers' jobs run at the same time.
    settings.maxChannels = 2;
    SetEngineSettings(settings);
    // An availability check first, then the download: each asks every server once more.
    int round = 0;
    for (const std::uint8_t mode : {ModeCheck, ModeDownload}) {
        SCOPED_TRACE(mode == ModeCheck ? "check" : "download");
        // Each round asks each server once more, so the expected counts after round n are n.
        ++round;
        // The fixture's collected results are cleared so each round is judged on its own jobs.
        queued.count = 0;
        ended = 0;
        results.clear();
        states.clear();
        // The NZB is opened afresh each round, so the article pointers used as keys below belong
        // to this round.
        auto media = Open(posting.nzbPath);
        ASSERT_TRUE(Queue(media, mode));
        WaitForJobs();
        const auto& articles = media->m_parts[0]->m_articles;
        EXPECT_EQ(results[articles[0]], 0);
        EXPECT_EQ(results[articles[1]], 0);  // found on a later server
        EXPECT_EQ(states[articles[1]], StateNormal);
        EXPECT_NE(results[articles[2]], 0);
        // An article missing everywhere is asked of each of the three servers exactly once per
        // round, giving {1, 1, 1} and then {2, 2, 2}.
        EXPECT_EQ(TimesAsked({&first, &second, &third}, nowhere), (std::vector<int>(3, round)));
        // An article found on a later server is asked at most once per server per round.
        for (const int n : TimesAsked({&first, &second, &third}, onlyLater))
            EXPECT_LE(n, round);
    }
    const std::string source = test::ReadFile(posting.sourceFolder + "/" + posting.files[0].name);
    // The third article never arrives and is the last one, so the output is just the first 200000
    // bytes.
    EXPECT_TRUE(test::ReadFile(tmp.File("out/" + posting.files[0].name)) == source.substr(0, 200000));
}

TEST_F(EngineTest, FailsOverToTheNextServerAndReportsTheFailures) {
    const auto posting = MakePosting(1, 150000);
    newsserver::NewsServer good;
    std::string error;
    ASSERT_GE(good.LoadFolder(posting.articleFolder, &error), 1);
    ASSERT_TRUE(good.Start(&error)) << error;
    // A delay of 0 lets each reported failure reach the window without being held for a burst. The
    // delay is set back to 500 once the jobs are done.
    CErrorNotifyPool::SetDelayForTest(0);
    // Nothing listens on this port, so the first server refuses every connection.
    AddServer(test::UnusedPort());  // connection refused: a retryable failure
    AddServer(good.Port());
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    WaitForJobs();
    CErrorNotifyPool::SetDelayForTest(500);
    ExpectFilesEqualSource(posting);
    ASSERT_FALSE(errors.empty());
    // The first error collected is -23, the code for the refused connection.
    EXPECT_EQ(errors.front(), -23);
}

TEST_F(EngineTest, ConnectionsThatDieMidArticleAreRetried) {
    const auto posting = MakePosting(2, 300000);
    newsserver::NewsServer server;
    newsserver::NewsFaults faults;
    // Each connection closes after 180000 bytes. The first article of about 100000 bytes goes
    // through and the second is cut off, so every channel has to reconnect.
    faults.closeAfterBytes = 180000;  // each connection dies in its second article
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting, &faults));
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    WaitForJobs();
    ExpectFilesEqualSource(posting);
    // Six articles need more than four connections when each connection dies in its second
    // article.
    EXPECT_GT(server.Connections().size(), 4u);  // the channels reconnected
}

// A server that stops in the middle of an article costs one wait per attempt: no QUIT is sent
// (and waited for) on the connection that just timed out. The time-out is reported as such.
TEST_F(EngineTest, AStalledArticleCostsOneWaitPerAttempt) {
    settings.maxChannels = 1;
    SetEngineSettings(settings);
    constexpr int kWaitMs = 1000;
    // A 1000 ms socket wait keeps the four attempts short.
    manager->SetSocketWaitForTest(kWaitMs);
    CErrorNotifyPool::SetDelayForTest(0);
    const auto posting = MakePosting(1, 100000);
    newsserver::NewsServer server;
    newsserver::NewsFaults faults;
    faults.stallMidArticleSeconds = 30;
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting, &faults));
    auto media = Open(posting.nzbPath);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Queue(media));
    // The longer limit is for the stalled attempts; the stall itself lasts 30 seconds, far beyond
    // any of them.
    WaitForJobs(30000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    CErrorNotifyPool::SetDelayForTest(500);
    EXPECT_NE(results[media->m_parts[0]->m_articles[0]], 0);
    ASSERT_FALSE(errors.empty());
    // The last error must be the no-answer time-out, not a generic connection failure.
    EXPECT_EQ(errors.back(), kNntpNoAnswer);
    // Four attempts of one wait each; waiting for the answer to QUIT as well would double it.
    EXPECT_LT(took, 4 * kWaitMs * 3 / 2);
    std::printf("gave up on a stalled article after %lld ms (4 attempts, %d ms wait)\n",
                static_cast<long long>(took), kWaitMs);
    server.Stop();
}

TEST_F(EngineTest, TheWatchdogReleasesAStalledRead) {
    // The watchdog is started with 100 ms and 400 ms, both far below the 15-second stall and the
    // 30-second socket wait.
    ASSERT_TRUE(CStalledReadWatchdog::Start(std::chrono::milliseconds(100), std::chrono::milliseconds(400)));
    settings.maxChannels = 1;
    SetEngineSettings(settings);
    const auto posting = MakePosting(1, 150000);
    newsserver::NewsServer server;
    newsserver::NewsFaults faults;
    faults.stallMidArticleSeconds = 15;
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting, &faults));
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    // Once the first article stalls, the server behaves again; only the watchdog can free the
    // channel before the 15-second stall (or the 30-second socket wait) ends.
    bool sawArticle = false;
    // Polls up to 100 times, 20 ms apart (about 2 seconds), for the first ARTICLE command.
    // rfind(..., 0) == 0 is a prefix test.
    for (int i = 0; i < 100 && !sawArticle; ++i) {
        for (const auto& c : server.Connections()) {
            for (const auto& cmd : c.commands)
                sawArticle = sawArticle || cmd.rfind("ARTICLE", 0) == 0;
        }
        if (!sawArticle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(sawArticle);
    // Clearing the faults makes retries succeed, so the whole file must arrive once the watchdog
    // frees the stalled read.
    server.SetFaults({});
    WaitForJobs(10000);
    // Stop is called after the jobs end so the watchdog is not left running into later tests.
    CStalledReadWatchdog::Stop();
    ExpectFilesEqualSource(posting);
}

TEST_F(EngineTest, CancelledJobsEndWithoutWritingAnything) {
    const auto posting = MakePosting(2, 300000);
    newsserver::NewsServer server;
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting));
    auto media = Open(posting.nzbPath);
    // Channels are held before queueing, so no article can be fetched before every job is
    // cancelled.
    manager->HoldChannelsForTest(true);
    ASSERT_TRUE(Queue(media));
    for (CNzbPart* part : media->m_parts)
        manager->CancelJobs(part, nullptr);
    manager->HoldChannelsForTest(false);
    WaitForJobs();
    for (const auto& [article, state] : states)
        EXPECT_EQ(state, StateCancelled);
    EXPECT_TRUE(written.empty());
    // The output folder must be absent or empty.
    EXPECT_FALSE(fs::exists(tmp.File("out")) && !fs::is_empty(tmp.File("out")));
}

TEST_F(EngineTest, CancellingDoesNotWaitForAStalledFetch) {
    settings.maxChannels = 2;
    SetEngineSettings(settings);
    const auto posting = MakePosting(2, 300000);
    newsserver::NewsServer server;
    newsserver::NewsFaults faults;
    faults.stallMidArticleSeconds = 20;  // far beyond the wait below
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting, &faults));
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    // Waits up to 5000 ms for both channels, then up to 200 polls of 10 ms for an ARTICLE command,
    // so the cancel lands while a fetch is stalled.
    ASSERT_TRUE(server.WaitForConnections(2, 5000));
    bool fetching = false;
    for (int i = 0; i < 200 && !fetching; ++i) {
        for (const auto& c : server.Connections()) {
            for (const auto& cmd : c.commands)
                fetching = fetching || cmd.rfind("ARTICLE", 0) == 0;
        }
        if (!fetching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fetching);
    for (CNzbPart* part : media->m_parts)
        manager->CancelJobs(part, nullptr);
    // 5000 ms is far below the 20-second stall, so the jobs can only end this soon through the
    // cancel.
    WaitForJobs(5000);
    for (const auto& [article, state] : states)
        EXPECT_EQ(state, StateCancelled);
    EXPECT_TRUE(written.empty());
}

TEST_F(EngineTest, AvailabilityCheck) {
    const auto posting = MakePosting(1, 350000);
    newsserver::NewsServer server;
    newsserver::NewsFaults faults;
    // The third of four articles in the 350000-byte file answers 430.
    faults.statusForMessageId["<" + posting.files[0].messageIds[2] + ">"] = 430;
    ASSERT_NO_FATAL_FAILURE(Serve(server, posting, &faults));
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media, ModeCheck));
    WaitForJobs();
    const auto& articles = media->m_parts[0]->m_articles;
    EXPECT_EQ(results[articles[0]], 0);
    // The missing article's result is 1; the check never fetches data, so no output folder is
    // created.
    EXPECT_EQ(results[articles[2]], 1);
    EXPECT_FALSE(fs::exists(tmp.File("out")));
    for (const auto& c : server.Connections()) {
        for (const auto& cmd : c.commands)
            EXPECT_EQ(cmd.rfind("ARTICLE", 0), std::string::npos) << cmd;
    }
}

TEST_F(EngineTest, ProbeCountsTheConnectionsAServerAccepts) {
    newsserver::NewsServerOptions options;
    options.maxConnections = 3;
    newsserver::NewsServer server(options);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    AddServer(server.Port());
    std::vector<int> shown;
    // A limit of 0 lets the probe run until the server refuses, here at its 3 connections, and the
    // callback sees each count in turn.
    EXPECT_EQ(manager->ProbeChannels([&](int n) { shown.push_back(n); }, 0), 3);
    EXPECT_EQ(shown, (std::vector<int>{1, 2, 3}));
    // A limit of 2 stops the probe at 2 even though the server would accept 3.
    EXPECT_EQ(manager->ProbeChannels(nullptr, 2), 2);
    // A cancelled probe opens nothing more.
    std::atomic<bool> cancel{true};
    // A cancel flag that is already set means not even one connection is counted.
    EXPECT_EQ(manager->ProbeChannels(nullptr, 0, &cancel), 0);
}

// The network monitor's list follows the channels: every byte any connection received lands in
// exactly one sample, however the samples interleave with the channels, and the window is told
// once the last connection has left.
TEST_F(EngineTest, NetworkMonitorCountsEveryByteOfConcurrentChannels) {
    auto posting = MakePosting(4, 700000, 50000);
    newsserver::NewsServer server;
    // Four files of 700000 bytes in articles of 50000 give many short fetches across the channels.
    Serve(server, posting);
    CTestReceiver monitorWindow;
    CNetMonitorList& list = CNetMonitorList::Instance();
    list.SetWindow(monitorWindow.Handle());
    (void)list.TakeSample();  // whatever earlier tests left

    std::atomic<bool> stop{false};
    std::uint64_t sampled = 0;
    int mostConnections = 0;
    // Only the sampler thread writes sampled and mostConnections until join, which orders those
    // writes before the main thread reads them.
    std::thread sampler([&] {
        while (!stop.load()) {
            const TMonitorSample s = list.TakeSample();
            sampled += s.bytes;
            // The news server is plain text, so no bytes may be counted as TLS.
            EXPECT_EQ(s.tlsBytes, 0u);
            mostConnections = std::max(mostConnections, s.connections);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Channels start only when the first job is queued.
    EXPECT_FALSE(manager->ChannelsStarted());
    auto media = Open(posting.nzbPath);
    ASSERT_TRUE(Queue(media));
    EXPECT_TRUE(manager->ChannelsStarted());
    WaitForJobs();
    // Waits up to 500 × 10 ms for the last connection to leave the list after the jobs end.
    for (int i = 0; i < 500 && list.Count() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    sampler.join();
    // This last sample catches bytes counted after the sampler's final pass.
    sampled += list.TakeSample().bytes;
    EXPECT_EQ(list.Count(), 0u);

    std::uint64_t sent = 0;
    for (const auto& c : server.Connections())
        sent += c.bytesSent;
    // Every byte the server sent is counted exactly once: none lost between samples and none
    // counted twice.
    EXPECT_EQ(sampled, sent);
    EXPECT_GT(mostConnections, 1);
    // More than one connection was seen at once, but never above the 4 channels.
    EXPECT_LE(mostConnections, 4);
    bool told = false;
    while (auto m = monitorWindow.TryTake())
        told = told || m->message == WM_MONITOR_EMPTY;
    EXPECT_TRUE(told);
    // The window is detached so later tests' monitor messages are not posted to a destroyed
    // receiver.
    list.SetWindow(0);
}

TEST(NetMonitorNames, CertificateNamesAsShown) {
    // A CN is shown with [C] and (O) when present. Without a CN, the O alone is shown and C is
    // dropped; with neither, the result is empty.
    const std::pair<const char*, const char*> cases[] = {
        {"/C=US/O=Example CA/CN=Example Root", "Example Root [US] (Example CA)"},
        {"/C=DE/O=Quivern Test/CN=Quivern Test CA", "Quivern Test CA [DE] (Quivern Test)"},
        {"/O=Only Org/C=FR", "Only Org"},
        {"/CN=localhost", "localhost"},
        {"/C=US/L=Nowhere", ""},
        {"", ""},
    };
    for (const auto& [line, shown] : cases)
        EXPECT_EQ(MonitorCertificateName(line), shown) << line;
}

}  // namespace
}  // namespace quivern
