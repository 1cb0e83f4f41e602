#include <gtest/gtest.h>

#include <thread>

#include "engine/engine_support.h"
#include "nntp/job.h"
#include "platform/window_messages.h"

namespace quivern {
namespace {

// The references an NZB object holds now.
template <class T>
std::int32_t Refs(T* object) {
    object->AddRef();
    return object->Release();
}

// The progress event of a message that must be one.
TJobProgress TakeProgress(const PostedMessage& m) {
    auto event = TakeJobEvent(m);
    EXPECT_TRUE(event && std::holds_alternative<TJobProgress>(*event));
    return event && std::holds_alternative<TJobProgress>(*event) ? std::get<TJobProgress>(*event)
                                                                 : TJobProgress{};
}

TJobErrors TakeErrors(const PostedMessage& m) {
    auto event = TakeJobEvent(m);
    EXPECT_TRUE(event && std::holds_alternative<TJobErrors>(*event));
    return event && std::holds_alternative<TJobErrors>(*event) ? std::get<TJobErrors>(*event) : TJobErrors{};
}

TEST(EventWord, PacksAndUnpacks) {
    struct Case {
        std::uint32_t bytes;
        std::int32_t state, phase, result;
        std::uint8_t mode;
        std::uint64_t nibble;  // bits 36..39
        bool absent;
    } cases[] = {
        {0, 0, 1, -9, 0, 0, false},
        {12345, 1, 2, 0, 1, 9, false},
        {0xFFFFFFFF, 2, 3, 6, 0, 15, true},
        {7, 0, -1 & 3, -5, 1, 4, true},
    };
    for (const auto& c : cases) {
        const std::uint64_t w = PackEventWord(c.bytes, c.state, c.phase, c.result, c.mode, c.absent);
        EXPECT_EQ((w >> 36) & 15, c.nibble);
        EXPECT_EQ(w >> 42, 0u);
        const TEventWord u = UnpackEventWord(w);
        EXPECT_EQ(u.bytes, c.bytes);
        EXPECT_EQ(u.state, c.state);
        EXPECT_EQ(u.phase, c.phase & 3);
        EXPECT_EQ(u.result, c.result);
        EXPECT_EQ(u.mode, c.mode);
        EXPECT_EQ(u.absent, c.absent);
    }
}

TEST(ConnectionErrorText, CodesMapToTheirMessages) {
    struct Case {
        std::int32_t code;
        std::uint32_t id;
    } cases[] = {{-1, 30028},  {-2, 30023},  {-6, 30023},  {-7, 30028},  {-8, 30023},  {-9, 30024},
                 {-11, 30025}, {-12, 30026}, {-15, 30026}, {-16, 30027}, {-23, 30023}, {-24, 30028},
                 {-25, 30027}, {-35, 30027}, {-36, 30026}, {-43, 30026}, {-44, 30028}, {-10, 30024},
                 {-28, 30110}, {-46, 30111}, {-47, 30112}, {-48, 30113}, {-37, 30114}, {-40, 30114},
                 {-41, 30114}, {-42, 30026}, {-49, 30115}, {-17, 30027}, {0, 30028}};
    for (const auto& c : cases)
        EXPECT_EQ(ConnectionErrorMessageId(c.code), c.id) << c.code;
}

class JobTest : public ::testing::Test {
protected:
    void SetUp() override {
        media = test::MakeNzb(tmp, {{"file", 3}});
        part = media->m_parts[0];
    }
    RcPtr<CNNTPJobDownload> Job(std::uint64_t id, WindowHandle w, int article = 0,
                                std::uint8_t mode = ModeDownload) {
        return RcPtr<CNNTPJobDownload>(
            new CNNTPJobDownload(media.get(), part, part->m_articles[article], id, w, this, mode));
    }
    test::TempDir tmp;
    RcPtr<CNzbMedia> media;
    CNzbPart* part = nullptr;
};

TEST_F(JobTest, ProgressAndTheJobEndSequence) {
    CTestReceiver window;
    {
        auto job = Job(1, window.Handle());
        job->PostProgress(10);  // phase -1: nothing
        EXPECT_EQ(window.Pending(), 0u);
        job->m_phase = PhaseTaken;
        job->PostProgress(4096);
        job->SetResult(tmp.File("out/file.bin"), 300);
        job->m_resultCode = 0;
    }
    auto m = window.TryTake();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, WM_JOB_PROGRESS);
    auto p = TakeProgress(*m);
    EXPECT_EQ(p.listItem, this);
    EXPECT_EQ(p.article, part->m_articles[0]);
    EXPECT_EQ(p.bytes, 4096u);
    EXPECT_EQ(p.phase, PhaseTaken);
    m = window.TryTake();  // the end: phase 3
    ASSERT_TRUE(m);
    p = TakeProgress(*m);
    EXPECT_EQ(p.phase, PhaseEnded);
    EXPECT_TRUE(p.Ended());
    m = window.TryTake();  // the written file
    ASSERT_TRUE(m);
    ASSERT_EQ(m->message, WM_JOB_FILE_WRITTEN);
    const std::int32_t partRefs = Refs(part);
    {
        auto event = TakeJobEvent(*m);
        ASSERT_TRUE(event);
        const auto* file = std::get_if<TJobFileWritten>(&*event);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->fileName, "file.bin");
        EXPECT_EQ(file->size, 300u);
        EXPECT_EQ(file->media.get(), media.get());
        EXPECT_EQ(file->part.get(), part);
    }
    // The event owned the message's reference and gave it back.
    EXPECT_EQ(Refs(part), partRefs - 1);
    EXPECT_FALSE(window.TryTake());
}

TEST_F(JobTest, EventsOfEveryKindAndNothingForOtherMessages) {
    CTestReceiver window;
    CErrorNotifyPool::ReportConnectionError(window.Handle(), -11);
    CErrorNotifyPool::ForceDelivery(window.Handle());
    auto m = window.TryTake();
    ASSERT_TRUE(m);
    auto event = TakeJobEvent(*m);
    ASSERT_TRUE(event);
    const auto* errors = std::get_if<TJobErrors>(&*event);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors->lastError, -11);
    EXPECT_EQ(errors->count, 1);

    // A file-written message that lost its part still gives the document back; one of another
    // number is nothing of a job's.
    const std::int32_t mediaRefs = Refs(media.get());
    ASSERT_TRUE(PostFileWritten(window.Handle(), WM_JOB_FILE_WRITTEN, media.get(), part, "x.bin", 5));
    m = window.TryTake();
    ASSERT_TRUE(m);
    EXPECT_EQ(Refs(media.get()), mediaRefs + 1);
    TakeFileWritten(PostedMessage{m->window, m->message, m->wParam, 0});
    part->Release();  // the half the cut-down message no longer carried
    EXPECT_EQ(Refs(media.get()), mediaRefs);
    EXPECT_FALSE(TakeJobEvent(PostedMessage{window.Handle(), WM_APP + 9, 0, 0}));
    EXPECT_FALSE(TakeJobEvent(PostedMessage{window.Handle(), WM_JOB_PROGRESS, 0, 0}));

    // Posting to a window that is gone leaves no reference behind.
    const std::int32_t partRefs = Refs(part);
    const WindowHandle gone = window.Handle();
    window.Destroy();
    EXPECT_FALSE(PostFileWritten(gone, WM_JOB_FILE_WRITTEN, media.get(), part, "y.bin", 5));
    EXPECT_EQ(Refs(media.get()), mediaRefs);
    EXPECT_EQ(Refs(part), partRefs);
}

TEST_F(JobTest, ReceivedChunksReachTheWindowAtABoundedRateWithoutLosingBytes) {
    CTestReceiver window;
    auto job = Job(5, window.Handle());
    job->m_phase = PhaseTaken;
    for (int i = 0; i < 100000; ++i)
        job->OnReceived(1000);  // far faster than 10 per 100 ms
    job->FlushReceived();
    std::uint64_t bytes = 0;
    std::size_t messages = 0;
    while (auto m = window.TryTake()) {
        bytes += TakeProgress(*m).bytes;
        ++messages;
    }
    EXPECT_EQ(bytes, 100000u * 1000u);
    EXPECT_LE(messages, 10u);

    // An article that arrives within the interval is reported once, when its receive ends.
    auto quick = Job(6, window.Handle());
    quick->m_phase = PhaseTaken;
    for (int i = 0; i < 5; ++i)
        quick->OnReceived(700);
    EXPECT_EQ(window.Pending(), 0u);
    quick->FlushReceived();
    ASSERT_EQ(window.Pending(), 1u);
    EXPECT_EQ(TakeProgress(*window.TryTake()).bytes, 3500u);
}

TEST_F(JobTest, NoFileMessageWithoutSizeAndNothingForAGoneWindow) {
    CTestReceiver window;
    {
        auto job = Job(2, window.Handle());
        job->SetResult(tmp.File("empty.bin"), 0);
    }
    ASSERT_EQ(window.Pending(), 1u);  // only the end of the job
    EXPECT_TRUE(TakeProgress(*window.TryTake()).Ended());
    const WindowHandle gone = window.Handle();
    window.Destroy();
    auto job = Job(3, gone);
    job->m_phase = PhaseTaken;
    job->PostProgress(1);  // the record goes back to the pool when posting fails
    job->SetResult(tmp.File("x.bin"), 5);
}

TEST_F(JobTest, RecordPoolGrowsByBlocksAndReturnsFreeBlocks) {
    CTestReceiver window;
    auto job = Job(4, window.Handle());
    job->m_phase = PhaseTaken;
    const std::size_t before = ProgressPoolBlockCount();
    // 1001 records in use at once need a second block.
    std::vector<PostedMessage> held;
    for (int i = 0; i < 1001 + 1000 * static_cast<int>(before); ++i) {
        job->PostProgress(static_cast<std::uint32_t>(i));
        held.push_back(*window.TryTake());
    }
    EXPECT_GE(ProgressPoolBlockCount(), 2u);
    const std::size_t grown = ProgressPoolBlockCount();
    for (const PostedMessage& m : held)
        TakeJobEvent(m);
    // Freed records are used again: a second wave of the same size needs no new block.
    held.clear();
    for (int i = 0; i < 1001; ++i) {
        job->PostProgress(1);
        held.push_back(*window.TryTake());
    }
    EXPECT_LE(ProgressPoolBlockCount(), grown);
    for (const PostedMessage& m : held)
        TakeJobEvent(m);
}

TEST(ErrorPool, BurstsBecomeOneMessageWithTheLastCodeAndTheCount) {
    CErrorNotifyPool::SetDelayForTest(200);
    CTestReceiver window;
    for (int i = 0; i < 7; ++i)
        CErrorNotifyPool::ReportConnectionError(window.Handle(), -23);
    CErrorNotifyPool::ReportConnectionError(window.Handle(), -11);
    EXPECT_EQ(window.Pending(), 0u);  // younger than the delay
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    CErrorNotifyPool::FlushErrors();
    auto m = window.TryTake();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, WM_JOB_ERRORS);
    EXPECT_EQ(TakeErrors(*m).lastError, -11);
    EXPECT_EQ(TakeErrors(*m).count, 8);
    EXPECT_FALSE(window.TryTake());

    // A failure long after the last one goes out on its own: the earlier burst is delivered
    // at that report, not merged into a burst that never ends while failures keep coming.
    CErrorNotifyPool::ReportConnectionError(window.Handle(), -47);
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    CErrorNotifyPool::ReportConnectionError(window.Handle(), -46);
    m = window.TryTake();
    ASSERT_TRUE(m);
    EXPECT_EQ(TakeErrors(*m).lastError, -47);
    EXPECT_EQ(TakeErrors(*m).count, 1);
    CErrorNotifyPool::ForceDelivery(window.Handle());
    m = window.TryTake();
    ASSERT_TRUE(m);
    EXPECT_EQ(TakeErrors(*m).lastError, -46);
    EXPECT_EQ(TakeErrors(*m).count, 1);

    // A job end delivers at once; a window that is gone gets nothing and loses its entry.
    CErrorNotifyPool::ReportConnectionError(window.Handle(), -24);
    CErrorNotifyPool::ForceDelivery(window.Handle());
    ASSERT_TRUE(window.TryTake());
    CTestReceiver other;
    CErrorNotifyPool::ReportConnectionError(other.Handle(), -24);
    other.Destroy();
    CErrorNotifyPool::ForceDelivery(other.Handle());
    EXPECT_EQ(other.Pending(), 0u);
    CErrorNotifyPool::SetDelayForTest(500);
}

}  // namespace
}  // namespace quivern
