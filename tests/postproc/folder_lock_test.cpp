#include <gtest/gtest.h>

#include <thread>

#include "platform/paths.h"
#include "postproc/folder_lock.h"
#include "postproc/messages.h"
#include "pp_test_util.h"

namespace quivern {
namespace {

TEST(FolderLockTest, ASecondJobOnTheFolderWaitsUntilTheFirstLetsGo) {
    test::TempDir dir;
    CTestReceiver window;
    CPostProcContext first{window.Handle()};
    CPostProcContext second{window.Handle()};
    CFolderLock held;
    ASSERT_TRUE(held.Lock(dir.Path(), first));
    EXPECT_TRUE(held.Held());

    // Cancelled while waiting: no lock.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        second.m_cancel = true;
    });
    CFolderLock waiting;
    EXPECT_FALSE(waiting.Lock(dir.Path(), second));
    canceller.join();
    EXPECT_FALSE(waiting.Held());
    EXPECT_EQ(test::Values(test::DrainProgress(window), ProgStatus), std::vector<LParam>{kStrFolderBusy});

    // Let go meanwhile: the waiter gets it, and the folder is left as it was.
    second.m_cancel = false;
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.Unlock();
    });
    EXPECT_TRUE(waiting.Lock(dir.Path(), second));
    releaser.join();
    EXPECT_TRUE(waiting.Held());
    waiting.Unlock();
    EXPECT_FALSE(FileExists(dir.File(CFolderLock::kFileName)));
    test::DrainProgress(window);

    // A folder that cannot hold the lock file is worked on without one.
    CFolderLock none;
    EXPECT_TRUE(none.Lock(dir.File("absent"), first));
    EXPECT_FALSE(none.Held());
}

}  // namespace
}  // namespace quivern
