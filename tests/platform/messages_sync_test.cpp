/*
 * Exercises the message and synchronisation layer: posting to a test receiver's window handle and
 * taking from its queue, auto- and manual-reset events with a two-event wait, and whether a
 * thread's priority reaches the kernel scheduler. A handle accepts posts only until Destroy; from
 * then on PostMessageTo returns false and the sender still owns whatever the lParam points at.
 * Each test builds its own receivers, events and threads, so nothing carries over between tests.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/window_messages.h"

namespace quivern {
namespace {

TEST(WindowMessages, PostDeliversInOrderUntilTheWindowIsGone) {
    CTestReceiver window;
    const WindowHandle h = window.Handle();
    EXPECT_TRUE(IsWindow(h));
    EXPECT_TRUE(PostMessageTo(h, WM_APP + 1, 7, -3));
    EXPECT_TRUE(PostMessageTo(h, WM_APP + 2, 8, 4));
    auto m1 = window.TryTake();
    auto m2 = window.TryTake();
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(m1->message, WM_APP + 1);
    EXPECT_EQ(m1->wParam, 7u);
    EXPECT_EQ(m1->lParam, -3);
    EXPECT_EQ(m2->message, WM_APP + 2);
    EXPECT_FALSE(window.TryTake());

    window.Destroy();
    EXPECT_FALSE(IsWindow(h));
    // The sender learns that the window is gone and keeps ownership of what it tried to post.
    auto* payload = new int(5);
    // Ownership follows the return value: only a refused post leaves the payload with the sender,
    // which deletes it here.
    if (!PostMessageTo(h, WM_APP + 3, 0, reinterpret_cast<LParam>(payload))) delete payload;
    EXPECT_EQ(window.Pending(), 0u);
    EXPECT_FALSE(PostMessageTo(0, WM_APP, 0, 0));
}

TEST(WindowMessages, ConcurrentPostersAndDestructionLoseNothingDelivered) {
    auto window = std::make_unique<CTestReceiver>();
    const WindowHandle h = window->Handle();
    std::atomic<int> accepted{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (PostMessageTo(h, WM_APP + 1, static_cast<WParam>(i), 0)) ++accepted;
            }
        });
    }
    // The short sleep lets the posters get going, so that Destroy falls in the middle of their
    // stream and some posts land before it while others are refused after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    window->Destroy();  // returns only once no delivery runs
    for (auto& p : posters)
        p.join();
    // Every post that returned true must be in the queue, and none may arrive after Destroy, so
    // the count of accepted posts equals what is pending.
    EXPECT_EQ(static_cast<std::size_t>(accepted.load()), window->Pending());
}

TEST(WindowMessages, ATakerWaitsForTheWholeBatchOrTheTimeOut) {
    CTestReceiver window;
    const WindowHandle h = window.Handle();
    ASSERT_TRUE(PostMessageTo(h, WM_APP, 1, 0));
    // WaitForPending(count, ms) is false when fewer than count messages are pending once ms has
    // passed; with 0 it only checks, as the next line does.
    EXPECT_FALSE(window.WaitForPending(2, 20));  // one of two: the time-out ends the wait
    EXPECT_TRUE(window.WaitForPending(1, 0));
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            PostMessageTo(h, WM_APP, 2, 0);
        }
    });
    // One message is already queued and the poster adds three more at 5 ms intervals, so the
    // fourth, the last of the batch, ends the wait: 1 + 3 = 4.
    EXPECT_TRUE(window.WaitForPending(4, 10000));  // the last of the batch wakes it
    EXPECT_GE(window.Pending(), 4u);
    poster.join();
    // A thread in Take is still woken by a single message while no batch is waited for.
    while (window.TryTake()) {
    }
    std::thread single([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        PostMessageTo(h, WM_APP, 3, 0);
    });
    const auto m = window.Take(10000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->wParam, 3u);
    single.join();
}

// The first constructor argument selects manual reset: autoEv is built with false and manual with
// true.
TEST(Events, AutoResetIsConsumedManualResetStays) {
    CEvent autoEv(false, false);
    CEvent manual(true, false);
    EXPECT_FALSE(autoEv.Wait(0));
    autoEv.Set();
    EXPECT_TRUE(autoEv.Wait(0));
    EXPECT_FALSE(autoEv.Wait(0));
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(10));
}

TEST(Events, WaitAnyReportsWhichEventAndTimesOut) {
    CEvent stop(true, false);
    CEvent work(false, false);
    EXPECT_EQ(CEvent::WaitAny(stop, work, 20), kWaitTimeout);
    work.Set();
    EXPECT_EQ(CEvent::WaitAny(stop, work, 0), 1);
    EXPECT_EQ(CEvent::WaitAny(stop, work, 0), kWaitTimeout);  // the auto-reset event was consumed
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.Set();
    });
    EXPECT_EQ(CEvent::WaitAny(stop, work, kInfinite), 0);
    setter.join();
    work.Set();
    // stop is chosen here, so the auto-reset work is not consumed; in the next call work is
    // argument 0 and wins again, showing that position decides and not the event.
    EXPECT_EQ(CEvent::WaitAny(stop, work, 0), 0);  // the first event wins when both are set
    EXPECT_EQ(CEvent::WaitAny(work, stop, 0), 0);
}

TEST(Threads, PrioritiesReachTheThread) {
    struct Seen {
        int policy = -1;
        int nice = -100;
    };
    auto look = [] {
        // getpriority with PRIO_PROCESS and a kernel thread id reads that single thread's nice
        // value on Linux, not the whole process's.
        return Seen{sched_getscheduler(0), getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)))};
    };
    // The inner thread is started from an outer thread that already runs at the creator priority,
    // so the cases show whether a priority is set absolutely or stacks on the creator's.
    auto startedFrom = [&](ThreadPriority creator, ThreadPriority priority) {
        Seen seen;
        CThread outer;
        EXPECT_TRUE(outer.Start(
            [&] {
                CThread inner;
                EXPECT_TRUE(inner.Start([&] { seen = look(); }, priority));
            },
            creator));
        outer.Join();
        return seen;
    };
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    // At most 14 keeps base + 5 within the nice ceiling of 19.
    ASSERT_LE(base, 14);
    struct Case {
        ThreadPriority creator, priority;
        int policy, nice;
    };
    const Case cases[] = {
        {ThreadPriority::Normal, ThreadPriority::Normal, SCHED_OTHER, base},
        {ThreadPriority::Normal, ThreadPriority::BelowNormal, SCHED_OTHER, base + 5},
        // The segment store's writer is started by whichever thread completes a file.
        {ThreadPriority::BelowNormal, ThreadPriority::BelowNormal, SCHED_OTHER, base + 5},
        {ThreadPriority::Normal, ThreadPriority::Lowest, SCHED_OTHER, 19},
        {ThreadPriority::Normal, ThreadPriority::Idle, SCHED_IDLE, base},
    };
    for (const Case& c : cases) {
        const Seen seen = startedFrom(c.creator, c.priority);
        EXPECT_EQ(seen.policy, c.policy) << static_cast<int>(c.priority);
        EXPECT_EQ(seen.nice, c.nice) << static_cast<int>(c.priority);
    }
}

}  // namespace
}  // namespace quivern
