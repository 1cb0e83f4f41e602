/*
 * Each test starts by dropping any engine and store left behind, pointing the save and spill roots
 * into its own temporary folder, and taking a manager built from those settings. Serve loads a
 * posting's articles into a local news server and adds that server to the engine. Queue then hands
 * every part of an NZB to the manager, and the Queued callback counts each article it accepts.
 * WaitForJobs pumps the window until as many jobs have ended as were counted, and Record folds
 * each message into the result, state, error and file-size maps that tests check. TearDown gives
 * up the fixture's manager reference before releasing the engine.
 */
#pragma once
// The engine tests' fixture: a fresh engine and segment store per test, with the test's folders,
// a window that collects the jobs' messages, and postings served by the local news server.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "assembly/data_swap.h"
#include "newsserver/news_server.h"
#include "nntp/engine_settings.h"
#include "nntp/manager.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "posting.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace quivern::test {

// Counts every article the manager reports as queued; WaitForJobs waits until this many jobs have
// ended.
class Queued final : public INNTPManagerCB {
public:
    void ArticleQueued(void*, CNzbArticle*) override { ++count; }
    std::size_t count = 0;
};

// A fresh engine and store for each test, with the test's folders.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears state from an earlier test before this test's settings are applied and the
        // manager is taken.
        ReleaseNntpManager();
        ReleaseDataSwap();
        ForgetPipeliningRefusalsForTest();
        settings.savePathRoot = tmp.File("out");
        settings.tempPathRoot = tmp.File("spill");
        // Only the spill root is created here; the save root is left for the engine to create.
        std::filesystem::create_directories(settings.tempPathRoot);
        settings.createSubfolders = false;
        settings.maxChannels = 4;
        settings.useChannelLoop = true;
        SetEngineSettings(settings);
        ASSERT_TRUE(GetNntpManager(manager));
        // A short retry delay keeps tests that hit faults from waiting long between attempts.
        manager->SetRetryDelayForTest(50);
    }
    void TearDown() override {
        // The fixture's own reference is dropped first, so the release below does not run while
        // the test still holds the manager.
        manager = RcPtr<CNNTPManager>();
        ReleaseNntpManager();
        ReleaseDataSwap();
    }
    void AddServer(int port) {
        CServerEntry e;
        ASSERT_TRUE(e.SetServer("127.0.0.1", static_cast<std::uint16_t>(port), false, "", ""));
        manager->InsertServer(e, -1);
    }
    // Serves the posting's articles (with `faults` when given) and adds the server to the engine.
    void Serve(newsserver::NewsServer& server, const posting::Posting& posting,
               const newsserver::NewsFaults* faults = nullptr) {
        std::string error;
        // LoadFolder returns how many articles it loaded, and a posting must give at least one.
        // Faults are set before Start so they apply from the first connection.
        ASSERT_GE(server.LoadFolder(posting.articleFolder, &error), 1) << error;
        if (faults != nullptr) server.SetFaults(*faults);
        ASSERT_TRUE(server.Start(&error)) << error;
        AddServer(server.Port());
    }
    bool Queue(const RcPtr<CNzbMedia>& media, std::uint8_t mode = ModeDownload) {
        InsertCursor cursor;
        bool any = false;
        for (CNzbPart* part : media->m_parts) {
            // The call sits left of `||` so every part is queued even after an earlier one
            // succeeded. The same cursor carries the insert position across parts.
            any = manager->QueueJobs(media.get(), part, nullptr, window.Handle(), part, &queued, mode,
                                     cursor) ||
                  any;
        }
        return any;
    }
    // Pumps the window until every queued job has ended (or the time-out).
    void WaitForJobs(int timeoutMs = 20000) {
        const std::uint64_t deadline = MonotonicMs() + static_cast<std::uint64_t>(timeoutMs);
        // Each poll waits up to 50 before checking the deadline again, so an idle window cannot
        // stall the loop past the time-out.
        while (ended < queued.count && MonotonicMs() < deadline) {
            auto m = window.Take(50);
            if (m) Record(*m);
        }
        // If jobs are still running at the deadline, the test stops here with a failure.
        ASSERT_EQ(ended, queued.count) << "jobs did not end in time";
        // File messages follow the end of their job: collect the stragglers.
        while (auto m = window.Take(100))
            Record(*m);
    }
    void Record(const PostedMessage& m) {
        auto event = TakeJobEvent(m);
        if (!event) return;
        if (const auto* p = std::get_if<TJobProgress>(&*event)) {
            // Only a job's end is recorded. A later end for the same article overwrites the
            // earlier result and state.
            if (p->Ended()) {
                ++ended;
                results[p->article] = p->result;
                states[p->article] = p->state;
            }
        } else if (const auto* e = std::get_if<TJobErrors>(&*event)) {
            errors.push_back(e->lastError);
        } else if (const auto* file = std::get_if<TJobFileWritten>(&*event)) {
            // Keeps the last reported size for each file name.
            written[file->fileName] = file->size;
        }
    }
    posting::Posting MakePosting(int files, std::uint64_t size, std::uint32_t segment = 100000,
                                 bool par2 = false) {
        posting::PostingOptions o;
        o.par2 = par2;
        o.folder = tmp.File("posting");
        o.files = files;
        o.fileSize = size;
        o.segmentSize = segment;
        posting::Posting p;
        std::string error;
        EXPECT_TRUE(posting::MakePosting(o, p, &error)) << error;
        return p;
    }
    RcPtr<CNzbMedia> Open(const std::string& path) {
        CNzbMedia* m = nullptr;
        EXPECT_TRUE(OpenNzbMedia(path, &m));
        return RcPtr<CNzbMedia>::Adopt(m);
    }
    void ExpectFilesEqualSource(const posting::Posting& p) {
        for (const auto& f : p.files) {
            const std::string got = ReadFile(tmp.File("out/" + f.name));
            EXPECT_TRUE(got == ReadFile(p.sourceFolder + "/" + f.name))
                << f.name << " differs from its source (" << got.size() << " of " << f.size << " bytes)";
            // A file with no written message reads as 0 through `operator[]`, so a missing report
            // fails against the source size.
            EXPECT_EQ(written[f.name], f.size) << f.name;
        }
    }

    TempDir tmp;
    TEngineSettings settings;
    RcPtr<CNNTPManager> manager;
    CTestReceiver window;
    Queued queued;
    std::size_t ended = 0;
    std::map<const CNzbArticle*, std::int32_t> results;
    std::map<const CNzbArticle*, std::int32_t> states;
    std::map<std::string, std::uint64_t> written;
    std::vector<std::int32_t> errors;
};

}  // namespace quivern::test
