// What the windows and quivern-get make of job progress: the batch value, the image rule, the
// article states and the page's sums folded on several threads.

#include "nntp/job_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "engine/engine_support.h"

namespace quivern {
namespace {

TJobProgress Event(void* row, const CNzbArticle* article, std::uint32_t bytes, std::int32_t phase,
                   std::int32_t state = StateNormal, std::int32_t result = 0,
                   std::uint8_t mode = ModeDownload) {
    return TJobProgress{row, const_cast<CNzbArticle*>(article), bytes, state, phase, result, mode};
}

// A valid article of that size.
std::unique_ptr<CNzbArticle> Article(std::uint32_t bytes) {
    auto a = std::make_unique<CNzbArticle>();
    a->m_bytes = bytes;
    a->m_valid = true;
    return a;
}

// Repeated attempts at an article do not count its bytes again, and nothing counts past an
// article's size.
TEST(BatchProgress, EachArticleCountsOnceAndNeverPastItsSize) {
    const auto a = Article(100), b = Article(50);
    struct Step {
        const CNzbArticle* article;
        int bytes;  // -1: the article's job ended
        std::uint64_t done;
    };
    const Step steps[] = {
        {a.get(), 0, 0},    {a.get(), 60, 60},   // first attempt, cut off after 60 bytes
        {a.get(), 0, 0},    {a.get(), 60, 60},   // the retry starts again
        {a.get(), 70, 100},                      // headers and the like: no more than the article's size
        {b.get(), 0, 100},  {b.get(), 20, 120},  // the other article
        {b.get(), -1, 150},                      // ended (also without data): counted in full
        {b.get(), 0, 150},  {b.get(), 30, 150},  // a message late for an ended article changes nothing
        {a.get(), -1, 150},
    };
    CBatchProgress batch;
    batch.Queued(a.get());
    batch.Queued(b.get());
    EXPECT_EQ(batch.Total(), 150u);
    for (const Step& s : steps) {
        const bool end = s.bytes < 0;
        batch.Apply(Event(nullptr, s.article, end ? 0 : static_cast<std::uint32_t>(s.bytes),
                          end ? PhaseEnded : PhaseTaken));
        EXPECT_EQ(batch.Done(), s.done);
    }
    EXPECT_FALSE(batch.Running());
    EXPECT_EQ(batch.Permille(), 1000);
    EXPECT_EQ(batch.Left(), 0u);
    // The speed counts every byte that came, a retry's too, but not a late message's.
    EXPECT_EQ(batch.Received(), 60u + 60u + 70u + 20u);
}

TEST(BatchProgress, BatchesBeginWithTheFirstJobAndEndWithTheLast) {
    const auto a = Article(1000), b = Article(3000), c = Article(10);
    CBatchProgress batch;
    batch.Queued(a.get());
    batch.Queued(b.get());
    const std::uint64_t first = batch.Serial();
    batch.Apply(Event(nullptr, a.get(), 1000, PhaseTaken));
    batch.Apply(Event(nullptr, b.get(), 1500, PhaseTaken));
    EXPECT_EQ(batch.Permille(), 625);
    EXPECT_EQ(batch.Left(), 1500u);
    EXPECT_FALSE(batch.HadError());
    EXPECT_FALSE(batch.Apply(Event(nullptr, a.get(), 0, PhaseEnded, StateFailed, 1)));
    EXPECT_TRUE(batch.HadError());
    EXPECT_EQ(batch.Pending(), 1u);
    // A check of another article joins the running batch.
    batch.Queued(c.get());
    EXPECT_EQ(batch.Serial(), first);
    EXPECT_FALSE(batch.Apply(Event(nullptr, c.get(), 0, PhaseEnded, StateNormal, 0, ModeCheck)));
    EXPECT_TRUE(batch.Apply(Event(nullptr, b.get(), 0, PhaseEnded, StateCancelled)));
    EXPECT_TRUE(batch.HadCheck());
    EXPECT_TRUE(batch.HadCancel());
    // Stopped: what was received (1000 of the failed, 1500 of the cancelled, the check's 10).
    EXPECT_EQ(batch.Outcome(), BatchOutcome::Stopped);
    EXPECT_EQ(batch.Permille(), 625);

    // The next job begins a new batch with nothing of the last.
    batch.Queued(a.get());
    EXPECT_NE(batch.Serial(), first);
    EXPECT_EQ(batch.Total(), 1000u);
    EXPECT_EQ(batch.Done(), 0u);
    EXPECT_FALSE(batch.HadError() || batch.HadCheck() || batch.HadCancel());
    // Jobs whose window went away end the batch without reporting.
    EXPECT_FALSE(batch.Forget(0));
    EXPECT_TRUE(batch.Forget(5));
    EXPECT_FALSE(batch.Running());
    EXPECT_EQ(batch.Permille(), 1000);
}

// A batch is full at its end only when it ran to its end and some job succeeded; a stopped or
// wholly failed one keeps what was received, and a failed or cancelled job never counts in full.
TEST(BatchProgress, AStoppedOrWhollyFailedBatchKeepsWhatItReached) {
    struct End {
        std::uint32_t bytes;  // received before the end
        std::int32_t state;
        std::int32_t result;
    };
    const struct {
        const char* name;
        End a, b;  // of 100 and 300 bytes
        int permille;
        BatchOutcome outcome;
    } cases[] = {
        {"both done", {100, StateNormal, 0}, {300, StateNormal, 0}, 1000, BatchOutcome::Done},
        {"one failed", {40, StateFailed, 1}, {300, StateNormal, 0}, 1000, BatchOutcome::Done},
        {"every one failed", {40, StateFailed, 1}, {0, StateNormal, 2}, 100, BatchOutcome::Failed},
        {"stopped", {100, StateNormal, 0}, {100, StateCancelled, 0}, 500, BatchOutcome::Stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = Article(100), b = Article(300);
        CBatchProgress batch;
        batch.Queued(a.get());
        batch.Queued(b.get());
        batch.Apply(Event(nullptr, a.get(), c.a.bytes, PhaseTaken));
        EXPECT_FALSE(batch.Apply(Event(nullptr, a.get(), 0, PhaseEnded, c.a.state, c.a.result)));
        if (c.b.bytes > 0) batch.Apply(Event(nullptr, b.get(), c.b.bytes, PhaseTaken));
        EXPECT_TRUE(batch.Apply(Event(nullptr, b.get(), 0, PhaseEnded, c.b.state, c.b.result)));
        EXPECT_EQ(batch.Outcome(), c.outcome);
        EXPECT_EQ(batch.Permille(), c.permille);
    }
}

// A window queues a run of rows: the jobs queued first may end before the last are queued, and
// the run is still one batch that ends once.
TEST(BatchProgress, ARunOfQueueingIsOneBatch) {
    const auto a = Article(1000), b = Article(3000), c = Article(10);
    CBatchProgress batch;
    batch.Hold();
    EXPECT_FALSE(batch.Release());  // a run that queued nothing ends nothing
    EXPECT_FALSE(batch.Running());
    batch.Hold();
    batch.Queued(b.get());
    EXPECT_FALSE(batch.Apply(Event(nullptr, b.get(), 0, PhaseEnded)));
    EXPECT_TRUE(batch.Running());
    const std::uint64_t serial = batch.Serial();
    batch.Queued(c.get());
    EXPECT_EQ(batch.Serial(), serial);
    EXPECT_EQ(batch.Total(), 3010u);
    EXPECT_FALSE(batch.Release());
    EXPECT_TRUE(batch.Apply(Event(nullptr, c.get(), 0, PhaseEnded)));
    // Every job of a run ended before the run was done: the batch ends with the run.
    batch.Hold();
    batch.Queued(a.get());
    EXPECT_FALSE(batch.Apply(Event(nullptr, a.get(), 0, PhaseEnded)));
    EXPECT_TRUE(batch.Release());
    EXPECT_EQ(batch.Permille(), 1000);
}

TEST(ImageRule, RowsAndArticlesFollowTheirJobs) {
    struct Case {
        const char* name;
        std::vector<TJobProgress> events;  // of one row or article, in order
        bool article;
        bool onDisk;
        int image;  // after the last event; -1: no image of its own
    };
    const auto x = Article(10);
    auto e = [&](std::int32_t phase, std::int32_t state, std::int32_t result,
                 std::uint8_t mode = ModeDownload) {
        return Event(nullptr, x.get(), 0, phase, state, result, mode);
    };
    const Case cases[] = {
        {"bytes arriving change nothing", {e(PhaseTaken, StateNormal, 0)}, false, false, -1},
        {"the first failure warns at once", {e(PhaseTaken, StateFailed, 0)}, false, false, kImageWarning},
        {"in a check it shows missing",
         {e(PhaseTaken, StateFailed, 0, ModeCheck)},
         true,
         false,
         kImageMissing},
        {"a second failure is no news",
         {e(PhaseTaken, StateFailed, 0), e(PhaseTaken, StateFailed, 0)},
         false,
         false,
         -1},
        {"ended well: stored", {e(PhaseEnded, StateNormal, 0)}, false, false, kImageStored},
        {"checked well: available",
         {e(PhaseEnded, StateNormal, 0, ModeCheck)},
         false,
         false,
         kImageAvailable},
        {"missing in a download: warning", {e(PhaseEnded, StateFailed, 1)}, false, false, kImageWarning},
        {"missing in a check", {e(PhaseEnded, StateFailed, 1, ModeCheck)}, false, false, kImageMissing},
        {"another result: the red cross", {e(PhaseEnded, StateFailed, 5)}, false, false, kImageFailed},
        {"the first result counts",
         {e(PhaseTaken, StateFailed, 1), e(PhaseEnded, StateFailed, 5)},
         false,
         false,
         kImageWarning},
        {"cancelled: idle", {e(PhaseEnded, StateCancelled, 0)}, false, false, kImageIdle},
        {"cancelled with the file on disk: stored",
         {e(PhaseEnded, StateCancelled, 0)},
         false,
         true,
         kImageStored},
        {"cancelled after a failure: idle",
         {e(PhaseTaken, StateFailed, 0), e(PhaseEnded, StateCancelled, 0)},
         false,
         false,
         kImageIdle},
        {"an article's data stored", {e(PhaseStored, StateNormal, 0)}, true, false, kImageArticleStored},
        {"a checked article stored",
         {e(PhaseStored, StateNormal, 0, ModeCheck)},
         true,
         false,
         kImageAvailable},
        {"a row does not show one article stored", {e(PhaseStored, StateNormal, 0)}, false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TJobMarks marks;
        std::optional<int> image;
        for (const TJobProgress& p : c.events) {
            const bool first = marks.Note(p);
            image = ImageAfter(marks, first, p, c.article, c.onDisk);
        }
        EXPECT_EQ(image.value_or(-1), c.image);
    }
}

TEST(ArticleState, AddsUpToTheSizeAndStartsAgainWithANewAttempt) {
    const auto a = Article(100);
    std::unordered_map<const CNzbArticle*, std::uint32_t> states;
    EXPECT_EQ(AdvanceArticleState(states, a.get(), 0, PhaseTaken), kQueuedNoBytes);  // missing: queued
    EXPECT_EQ(AdvanceArticleState(states, a.get(), 40, PhaseTaken), 40u);
    EXPECT_EQ(AdvanceArticleState(states, a.get(), 0, PhaseStored), 40u);
    EXPECT_EQ(AdvanceArticleState(states, a.get(), 90, PhaseTaken), 100u);
    EXPECT_EQ(AdvanceArticleState(states, a.get(), 0, PhaseTaken), kQueuedNoBytes);  // another attempt
    EXPECT_EQ(AdvanceArticleState(states, a.get(), 0, PhaseEnded), 0u);
}

// Channels fold their events into the page at the same time as the window takes them: every job
// ends once in the page's batch and in the overall sum, and the rows end in their outcome.
TEST(PageProgress, EventsFoldedOnSeveralThreadsAddUp) {
    constexpr int kRows = 8, kArticles = 50, kThreads = 4;
    std::vector<std::unique_ptr<CNzbArticle>> owned;
    std::vector<const CNzbArticle*> articles;
    for (int i = 0; i < kRows * kArticles; ++i) {
        owned.push_back(Article(1000));
        articles.push_back(owned.back().get());
    }
    std::vector<std::unique_ptr<CPageProgress::TRow>> rows;
    for (int r = 0; r < kRows; ++r)
        rows.push_back(std::make_unique<CPageProgress::TRow>(nullptr, nullptr, 1000u * kArticles));
    CSharedBatchProgress overall;
    CPageProgress page(&overall);
    for (int r = 0; r < kRows; ++r) {
        for (int k = 0; k < kArticles; ++k)
            page.Queued(*rows[r], articles[r * kArticles + k]);
    }
    EXPECT_EQ(page.Pending(), static_cast<std::uint32_t>(kRows * kArticles));
    // Row 0 follows for an article list; row 1's articles are missing.
    page.Watch(*rows[0], true);

    std::vector<std::thread> channels;
    for (int t = 0; t < kThreads; ++t) {
        channels.emplace_back([&, t] {
            for (int i = t; i < kRows * kArticles; i += kThreads) {
                const int r = i / kArticles;
                void* row = rows[r].get();
                const std::int32_t result = r == 1 ? 1 : 0;
                page.Add(Event(row, articles[i], 0, PhaseTaken));
                page.Add(Event(row, articles[i], 600, PhaseTaken));
                page.Add(Event(row, articles[i], 400, PhaseTaken));
                page.Add(Event(row, articles[i], 0, PhaseStored));
                page.Add(Event(row, articles[i], 0, PhaseEnded, r == 1 ? StateFailed : StateNormal, result));
            }
        });
    }
    int batchesEnded = 0;
    std::size_t watched = 0;
    std::map<const CNzbArticle*, int> ends;  // each job's end reaches the interface thread once
    auto take = [&] {
        const auto changes = page.TakeChanges();
        batchesEnded += changes.batchEnded ? 1 : 0;
        watched += changes.watched.size();
        for (const TJobProgress& p : changes.ended)
            ends[p.article] += p.Ended() ? 1 : 100;
        return changes;
    };
    while (page.Pending() != 0)
        take();
    for (std::thread& t : channels)
        t.join();
    const auto last = take();
    EXPECT_EQ(batchesEnded, 1);
    EXPECT_EQ(last.pending, 0u);
    EXPECT_EQ(last.permille, 1000);
    EXPECT_EQ(watched, std::size_t{5 * kArticles});  // every event of the followed row, none other
    EXPECT_EQ(ends.size(), std::size_t{kRows * kArticles});
    EXPECT_TRUE(std::all_of(ends.begin(), ends.end(), [](const auto& e) { return e.second == 1; }));
    EXPECT_EQ(page.ArticleStates(*rows[2]).at(articles[2 * kArticles]), 0u);
    const auto sum = overall.Snapshot();
    EXPECT_EQ(sum.pending, 0u);
    EXPECT_EQ(sum.endedJobs, static_cast<std::uint64_t>(kRows * kArticles));
    EXPECT_TRUE(sum.error);
    // Nothing changed since: nothing to take.
    EXPECT_TRUE(take().rows.empty());
    // The rows ended in their outcome; a changed row is listed once however often it changed.
    page.Add(Event(rows[3].get(), articles[3 * kArticles], 0, PhaseTaken));  // late: no batch, no harm
    page.Add(Event(rows[3].get(), articles[3 * kArticles], 10, PhaseTaken));
    const auto changes = take();
    ASSERT_EQ(changes.rows.size(), 1u);
    EXPECT_EQ(changes.rows[0].row, rows[3].get());
    EXPECT_EQ(changes.rows[0].image, kImageStored);
}

TEST(PageProgress, CancelledDownloadsAreToldAndAStoredRowGoesBackToStored) {
    const auto a = Article(10), b = Article(10);
    CPageProgress::TRow row(nullptr, nullptr, 20);
    CPageProgress page(nullptr);
    page.Queued(row, a.get());
    page.Queued(row, b.get());
    page.MarkStored(row);
    page.Add(Event(&row, a.get(), 0, PhaseEnded, StateCancelled, 0));
    page.Add(Event(&row, b.get(), 0, PhaseEnded, StateCancelled, 0, ModeCheck));
    const auto changes = page.TakeChanges();
    ASSERT_EQ(changes.cancelled.size(), 1u);  // the check is not a cut-off download
    EXPECT_EQ(changes.cancelled[0], &row);
    ASSERT_EQ(changes.rows.size(), 1u);
    EXPECT_EQ(changes.rows[0].image, kImageStored);
    EXPECT_TRUE(changes.batchEnded);
    EXPECT_TRUE(changes.endedWithCancel);
    EXPECT_TRUE(changes.endedWithCheck);
    // Events without a row or an article are dropped.
    page.Add(Event(nullptr, a.get(), 5, PhaseTaken));
    EXPECT_TRUE(page.TakeChanges().rows.empty());
}

// A file that cannot be written is told once per batch (the others fail for the same cause), never
// for a check, and again in the next batch.
TEST(PageProgress, AWriteFailureIsToldOncePerBatch) {
    const auto a = Article(10), b = Article(10), c = Article(10);
    CPageProgress::TRow row(nullptr, nullptr, 30);
    CPageProgress page(nullptr);
    page.Queued(row, a.get());
    page.Queued(row, b.get());
    page.Queued(row, c.get());
    page.Add(Event(&row, a.get(), 0, PhaseEnded, StateFailed, kResultNoFolder, ModeCheck));
    EXPECT_FALSE(page.TakeChanges().writeFailed);
    page.Add(Event(&row, b.get(), 0, PhaseEnded, StateFailed, kResultNoFolder));
    EXPECT_TRUE(page.TakeChanges().writeFailed);
    page.Add(Event(&row, c.get(), 0, PhaseEnded, StateFailed, kResultWriteFailed));
    const auto last = page.TakeChanges();
    EXPECT_FALSE(last.writeFailed);
    EXPECT_TRUE(last.batchEnded);
    page.Queued(row, a.get());
    page.Add(Event(&row, a.get(), 0, PhaseEnded, StateFailed, kResultWriteFailed));
    EXPECT_TRUE(page.TakeChanges().writeFailed);
}

// The automatic unpacking waits until the files of the rows that ended whole are written in
// this batch: a failed row does not hold it up, a file written in an earlier batch does not count.
TEST(PageProgress, TheBatchsFilesAreOnDiskOnlyOnceWrittenInIt) {
    const auto a = Article(10), b = Article(10);
    CPageProgress::TRow whole(nullptr, nullptr, 10), failed(nullptr, nullptr, 10);
    CPageProgress page(nullptr);
    page.Queued(whole, a.get());
    page.Queued(failed, b.get());
    page.Add(Event(&failed, b.get(), 0, PhaseEnded, StateFailed, 5));
    page.Add(Event(&whole, a.get(), 0, PhaseEnded, StateNormal, 0));
    EXPECT_TRUE(page.TakeChanges().batchEnded);
    EXPECT_FALSE(page.BatchFilesOnDisk());
    page.MarkStored(whole);
    EXPECT_TRUE(page.BatchFilesOnDisk());

    page.Queued(whole, a.get());
    page.Add(Event(&whole, a.get(), 0, PhaseEnded, StateNormal, 0));
    EXPECT_TRUE(page.TakeChanges().batchEnded);
    EXPECT_FALSE(page.BatchFilesOnDisk());
    page.MarkStored(whole);
    EXPECT_TRUE(page.BatchFilesOnDisk());
}

}  // namespace
}  // namespace quivern
