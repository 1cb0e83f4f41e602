/*
 * Drives CAutoProgressNotify, the post-processing queue, end to end against real files and the
 * par2 program. AddJob queues a job made of an NZB path, a PAR file and an archive, and a worker
 * runs the job's steps and posts progress messages to a CTestReceiver. RunUntilJobsEnd pulls those
 * messages back, passes each to HandleProgress as the interface thread would, and records it as a
 * TMsg. The tests then read job starts, job ends, status codes and texts from those records, and
 * read the error map, counters and bar from the notify object. Hooks such as m_extractArchive and
 * m_parEngine are replaced after construction and before the first AddJob.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/saved_options.h"
#include "decode/crc32.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "postproc/pipeline.h"
#include "pp_test_util.h"

namespace quivern {
namespace {

using test::TempDir;
using test::TMsg;

// Feeds every message to the dialog model (as the interface thread would) and records it,
// until `jobs` jobs have ended.
std::vector<TMsg> RunUntilJobsEnd(CTestReceiver& window, CAutoProgressNotify& notify, int jobs,
                                  int timeoutMs = 60000) {
    std::vector<TMsg> out;
    int ended = 0;
    // The deadline bounds the whole wait, so a pipeline that never ends a job fails the test by
    // returning fewer messages instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ended < jobs && std::chrono::steady_clock::now() < deadline) {
        auto m = window.Take(100);
        if (!m) continue;
        // Messages that carry no post-processing event are skipped and not recorded.
        auto event = TakePostProcEvent(*m);
        if (!event) continue;
        if (event->JobEnded()) ++ended;
        // The notify object sees each event here, before the event is moved into the record, so
        // its text is still intact when HandleProgress reads it.
        notify.HandleProgress(*event);
        out.push_back(test::ToMsg(std::move(*event)));
    }
    return out;
}

std::vector<std::string> JobStarts(const std::vector<TMsg>& msgs) {
    std::vector<std::string> names;
    for (const TMsg& m : msgs)
        if (m.code == ProgJob && m.hasText)
            names.push_back(std::string(m.text.substr(m.text.rfind('/') + 1)));
    return names;
}

std::vector<LParam> JobEnds(const std::vector<TMsg>& msgs) {
    std::vector<LParam> ends;
    for (const TMsg& m : msgs)
        if (m.code == ProgJob && !m.hasText) ends.push_back(m.value);
    return ends;
}

struct PipelineFixture : ::testing::Test {
    // Messages nobody looked at still own their strings.
    ~PipelineFixture() override { test::DrainProgress(window); }
    TempDir dir;
    CTestReceiver window;
    CSavedOptions options;
    // Guards extracted while the recorder appends to it from inside the pipeline.
    std::mutex lock;
    std::vector<std::string> extracted;  // rar paths the archive step was given

    PipelineFixture() {
        options.m_createSubfolders = false;
        options.m_autoDelete = true;
    }
    // Replaces the archive step with a recorder that stores each archive path it is given and
    // returns the fixed result. For a job with no archive the path is empty, and clearing
    // m_autoDeleteCurrent then keeps that job's downloads.
    void RecordingExtract(CAutoProgressNotify& notify, bool result) {
        notify.m_extractArchive = [this, result](const std::string& rar, const std::string&,
                                                 CPostProcContext& ctx, CSavedOptions*) {
            std::lock_guard guard(lock);
            extracted.push_back(rar);
            if (rar.empty()) ctx.m_autoDeleteCurrent = false;
            return result;
        };
    }
};

// A job needs an NZB path and either a PAR file or an archive. Both refused calls lack the archive
// and one of the other two, while a job with an archive and no PAR file is taken further down. A
// refused job starts no worker.
TEST_F(PipelineFixture, AddJobRefusesJobsWithoutWork) {
    CAutoProgressNotify notify(window.Handle(), &options);
    EXPECT_FALSE(notify.AddJob("", "/a.par2", ""));
    EXPECT_FALSE(notify.AddJob("/a.nzb", "", ""));
    EXPECT_FALSE(notify.WorkerRunning());
}

TEST_F(PipelineFixture, ParOnlyJobVerifiesAndDeletesNothing) {
    test::CopySample("par2/cfv-small", dir.Path());
    CAutoProgressNotify notify(window.Handle(), &options);
    // The job has no archive, so only the PAR steps run.
    ASSERT_TRUE(notify.AddJob("/nzb/small.nzb", dir.File("test.par2"), ""));
    const auto msgs = RunUntilJobsEnd(window, notify, 1);
    EXPECT_EQ(JobStarts(msgs), std::vector<std::string>{"small.nzb"});
    EXPECT_EQ(JobEnds(msgs), std::vector<LParam>{1});
    // Join looks first (164), then the verification (144) ends with the success text.
    const auto statuses = test::Values(msgs, ProgStatus);
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], 164);
    EXPECT_EQ(statuses[1], 144);
    EXPECT_EQ(test::Values(msgs, ProgMessage).back(), 30042);
    // No archive: the downloads stay even with AutoDelete on.
    EXPECT_TRUE(FileExists(dir.File("test.par2")));
    EXPECT_TRUE(FileExists(dir.File("test.vol0+1.par2")));
    EXPECT_EQ(notify.m_errorCount, 0);
    // m_errors is keyed by the NZB file's name and holds an empty text for a job that succeeded.
    EXPECT_EQ(notify.m_errors.at("small.nzb"), "");
    EXPECT_EQ(notify.m_lastErrorText, LoadString(30042));
}

TEST_F(PipelineFixture, StepsRunInOrderAndSuccessDeletesTheDownloads) {
    // A RAR archive in two split parts, with a recovery set over the parts.
    dir.Write("archive.rar.001", "Rar!" + test::PatternBytes(20000, 1));
    dir.Write("archive.rar.002", test::PatternBytes(15000, 2));
    // par2 makes 4096-byte blocks and 4 recovery blocks, all in one recovery file, whose name may
    // come with or without zero padding; that is why two names are tried below.
    ASSERT_TRUE(test::RunIn(dir.Path(), "par2 c -s4096 -c4 -n1 set.par2 archive.rar.001 archive.rar.002"));
    CAutoProgressNotify notify(window.Handle(), &options);
    RecordingExtract(notify, true);
    ASSERT_TRUE(notify.AddJob("/nzb/archive.nzb", dir.File("set.par2"), ""));
    const auto msgs = RunUntilJobsEnd(window, notify, 1);
    EXPECT_EQ(JobEnds(msgs), std::vector<LParam>{1});
    const auto statuses = test::Values(msgs, ProgStatus);
    EXPECT_EQ(statuses.front(), 164);
    EXPECT_EQ(statuses[1], 165);
    EXPECT_EQ(statuses[2], 144);
    // The joined archive is the one handed to the archive step.
    EXPECT_EQ(extracted, std::vector<std::string>{dir.File("archive.rar")});
    // Deleted: the PAR files and the joined parts; kept: the joined archive.
    EXPECT_FALSE(FileExists(dir.File("set.par2")));
    EXPECT_FALSE(FileExists(dir.File("set.vol0+4.par2")) || FileExists(dir.File("set.vol00+04.par2")));
    EXPECT_FALSE(FileExists(dir.File("archive.rar.001")));
    EXPECT_FALSE(FileExists(dir.File("archive.rar.002")));
    // Only the joined archive survives, because the recorder returned true for a non-empty archive
    // path and so left automatic deletion on.
    EXPECT_TRUE(FileExists(dir.File("archive.rar")));
}

TEST_F(PipelineFixture, RepairedPartIsJoinedAgain) {
    // Each part is a whole number of 4096-byte blocks except the last, which ends 100 bytes into
    // its third block.
    const std::string part1 = test::PatternBytes(3 * 4096, 7);
    const std::string part2 = test::PatternBytes(3 * 4096, 8);
    const std::string part3 = test::PatternBytes(2 * 4096 + 100, 9);
    dir.Write("movie.mkv.001", part1);
    dir.Write("movie.mkv.002", part2);
    dir.Write("movie.mkv.003", part3);
    ASSERT_TRUE(
        test::RunIn(dir.Path(), "par2 c -s4096 -c4 -n1 set.par2 movie.mkv.001 movie.mkv.002 movie.mkv.003"));
    std::string damaged = part2;
    // Flipping bits at byte 5000 damages the second block of part two, so verification fails and
    // repair rewrites the part; the join must then run again on the repaired part.
    damaged[5000] ^= 0x7F;
    dir.Write("movie.mkv.002", damaged);
    // With deletion off, the parts are still there to compare after the job.
    options.m_autoDelete = false;
    CAutoProgressNotify notify(window.Handle(), &options);
    ASSERT_TRUE(notify.AddJob("/nzb/movie.nzb", dir.File("set.par2"), ""));
    const auto msgs = RunUntilJobsEnd(window, notify, 1);
    EXPECT_EQ(JobEnds(msgs), std::vector<LParam>{1});
    EXPECT_EQ(test::ReadFile(dir.File("movie.mkv.002")), part2);
    EXPECT_EQ(test::ReadFile(dir.File("movie.mkv")), part1 + part2 + part3);
    // No copy of the damaged part is left behind under the .1 name.
    EXPECT_FALSE(FileExists(dir.File("movie.mkv.002.1")));
    // A job that succeeded shows its whole bar, whatever its last step's rounding left.
    EXPECT_EQ(notify.m_progress, 1000u);
    EXPECT_EQ(notify.m_percentText, PerMilleText(1000));
}

TEST_F(PipelineFixture, FailedJobDoesNotStopTheQueue) {
    test::CopySample("par2/cfv-small", dir.Path());
    TempDir crash;
    // This is a recovery file from the shared test data that the verification fails on, kept in
    // its own folder so it shares no files with the other jobs.
    std::filesystem::copy_file(test::TestData("par2/par2cmdline-block-count-wrap/recovery.par2"),
                               crash.File("recovery.par2"));
    CAutoProgressNotify notify(window.Handle(), &options);
    RecordingExtract(notify, true);
    ASSERT_TRUE(notify.AddJob("/nzb/one.nzb", dir.File("test.par2"), ""));
    // Job two also names an archive, which must not reach the archive step because its
    // verification fails first.
    ASSERT_TRUE(notify.AddJob("/nzb/two.nzb", crash.File("recovery.par2"), dir.File("x.rar")));
    ASSERT_TRUE(notify.AddJob("/nzb/three.nzb", dir.File("test.par"), ""));
    const auto msgs = RunUntilJobsEnd(window, notify, 3);
    EXPECT_EQ(JobStarts(msgs), (std::vector<std::string>{"one.nzb", "two.nzb", "three.nzb"}));
    EXPECT_EQ(JobEnds(msgs), (std::vector<LParam>{1, 0, 1}));
    // The failed verification kept the archive step from running for job two.
    EXPECT_EQ(extracted, (std::vector<std::string>{"", ""}));
    // Only the failed job counts as an error. The status text joins text 152 with text 153
    // formatted with that count of 1, and the errors button is offered.
    EXPECT_EQ(notify.m_errorCount, 1);
    EXPECT_EQ(notify.m_errors.at("one.nzb"), "");
    EXPECT_EQ(notify.m_errors.at("two.nzb"), LoadString(30041));
    EXPECT_EQ(notify.m_errors.at("three.nzb"), "");
    EXPECT_EQ(notify.m_statusText, LoadString(152) + FormatNumberMessage(153, 1));
    EXPECT_TRUE(notify.m_showErrorsButton);
    // The failed job's recovery file is not deleted.
    EXPECT_TRUE(FileExists(crash.File("recovery.par2")));
}

TEST_F(PipelineFixture, ABrokenArchiveFailsTheJobAndKeepsTheFiles) {
    CAutoProgressNotify notify(window.Handle(), &options);
    // The file holds only four bytes, so the archive step cannot open it.
    dir.Write("a.rar", "Rar!");
    // With no PAR file, the job is only the archive step.
    ASSERT_TRUE(notify.AddJob("/nzb/a.nzb", "", dir.File("a.rar")));
    const auto msgs = RunUntilJobsEnd(window, notify, 1);
    EXPECT_EQ(JobEnds(msgs), std::vector<LParam>{0});
    // The message says that the archive cannot be opened, and names it.
    const auto messages = test::Texts(msgs, ProgMessageText);
    ASSERT_FALSE(messages.empty());
    // This is the fixed part of message 30250, up to its %s placeholder, which precedes the
    // archive's name.
    const std::string opening = LoadString(30250).substr(0, LoadString(30250).find("%s"));
    // rfind with position 0 matches only at the start, so this checks that the last message begins
    // with that prefix followed by "a.rar".
    EXPECT_EQ(messages.back().rfind(opening + "a.rar", 0), 0u) << messages.back();
    EXPECT_EQ(notify.m_errors.at("a.nzb"), messages.back());
    EXPECT_TRUE(FileExists(dir.File("a.rar")));
}

TEST_F(PipelineFixture, CancelEndsTheRunningJobAndDropsTheWaitingOnes) {
    // The replaced engine below never reads this file.
    dir.Write("set.par2", "x");
    CAutoProgressNotify notify(window.Handle(), &options);
    // The engine becomes a script that prints a progress line every 0.05 s forever, so job one
    // never ends by itself and only Cancel can stop it.
    notify.m_parEngine.m_program =
        test::WriteScript(dir, "slow-engine", "while true; do echo 'Scanning: 1.0%'; sleep 0.05; done\n");
    RecordingExtract(notify, true);
    ASSERT_TRUE(notify.AddJob("/nzb/one.nzb", dir.File("set.par2"), ""));
    ASSERT_TRUE(notify.AddJob("/nzb/two.nzb", dir.File("set.par2"), ""));
    ASSERT_TRUE(notify.AddJob("/nzb/three.nzb", dir.File("set.par2"), ""));
    // Wait until the first job's engine reports progress.
    std::vector<TMsg> msgs;
    // Waits for up to 200 takes for the first ProgPermille, so Cancel comes while the engine is
    // running; the messages read here, job one's start among them, are not kept.
    for (int i = 0; i < 200; ++i) {
        auto m = window.Take(50);
        if (!m) continue;
        const auto event = TakePostProcEvent(*m);
        if (event && event->code == ProgPermille) break;
    }
    EXPECT_TRUE(notify.HasWork());
    const auto start = std::chrono::steady_clock::now();
    notify.Cancel();
    // Cancel must return within 5 seconds, although the engine would run forever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(notify.WorkerRunning());
    EXPECT_EQ(notify.QueueLength(), 0u);
    EXPECT_FALSE(notify.HasWork());
    msgs = test::DrainProgress(window);
    // Job one's start was taken in the loop above, so an empty list of starts shows that jobs two
    // and three never began; the single end with 0 is job one's.
    EXPECT_EQ(JobStarts(msgs).size(), 0u);
    EXPECT_EQ(JobEnds(msgs), std::vector<LParam>{0});
    EXPECT_TRUE(extracted.empty());

    // The pipeline takes new jobs afterwards with a fresh worker.
    test::CopySample("par2/cfv-small", dir.Path());
    // The default engine comes back, so the next job runs the real verification.
    notify.m_parEngine = {};
    ASSERT_TRUE(notify.AddJob("/nzb/four.nzb", dir.File("test.par2"), ""));
    // A job added after Cancel runs to success, which shows the queue accepts and runs work again.
    EXPECT_EQ(JobEnds(RunUntilJobsEnd(window, notify, 1)), std::vector<LParam>{1});
}

}  // namespace
}  // namespace quivern
