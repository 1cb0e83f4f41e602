// A later start of the window program while a first instance holds the instance lock: the file
// goes to the first instance, or the start says why it did not and fails.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/child_process.h"
#include "platform/single_instance.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

namespace fs = std::filesystem;

class SecondStart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program;
        fs::create_directories(location.folder);
        ::chmod(location.folder.c_str(), 0700);
        std::ofstream(tmp.File("job.nzb")) << "<nzb/>";
        std::ofstream(tmp.File("notes.txt")) << "text";
    }
    // Starts the program with `argument`; its standard error and its exit code.
    std::pair<int, std::string> Start(const std::string& argument) {
        const TChildResult r = RunChild(
            {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen", "LANG=en_US.UTF-8",
             "LC_ALL=", "HOME=" + tmp.Path(), "XDG_CONFIG_HOME=" + tmp.File("config"),
             "XDG_RUNTIME_DIR=" + location.folder, "sh", "-c", "exec \"$0\" \"$1\" 2>&1", program, argument},
            30000);
        EXPECT_TRUE(r.finished) << argument;
        return {r.exitCode, r.output};
    }

    test::TempDir tmp;
    const std::string program = std::string(QUIVERN_BIN_DIR) + "/quivern";
    const InstanceLocation location{tmp.File("run"), "quivern"};
};

TEST_F(SecondStart, AFileThatCannotBeHandedOverIsToldAndFails) {
    CTestReceiver window;
    CInstanceServer first(location);
    ASSERT_TRUE(first.Acquire());
    ASSERT_TRUE(first.StartListening());
    first.SetTargetWindow(window.Handle());
    struct Case {
        std::string argument;
        int code;
        const char* says;  // in the output, or nothing for none at all
    };
    const Case cases[] = {
        {tmp.File("missing.nzb"), 1, "missing.nzb: The file in the argument list does not exist"},
        {tmp.File("notes.txt"), 1, "notes.txt: The file type is incorrect."},
        {tmp.File("job.nzb"), 0, nullptr},
    };
    for (const Case& c : cases) {
        const auto [code, output] = Start(c.argument);
        EXPECT_EQ(code, c.code) << c.argument << ": " << output;
        if (c.says != nullptr)
            EXPECT_NE(output.find(c.says), std::string::npos) << output;
        else
            EXPECT_EQ(output, "");
    }
    // Only the good file arrived.
    const auto m = window.Take(5000);
    ASSERT_TRUE(m);
    std::unique_ptr<std::string> path(reinterpret_cast<std::string*>(m->lParam));
    EXPECT_EQ(*path, tmp.File("job.nzb"));
    EXPECT_FALSE(window.TryTake());
}

// A first instance that holds the lock and takes the connection but never answers.
TEST_F(SecondStart, AFirstInstanceThatDoesNotAnswerIsToldAndFails) {
    const int lock = ::open(location.LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, location.SocketPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 4), 0);

    const auto [code, output] = Start(tmp.File("job.nzb"));
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("Quivern is already running but does not answer, so the file \"" +
                          tmp.File("job.nzb") + "\" could not be handed over to it."),
              std::string::npos)
        << output;
    ::close(silent);
    ::close(lock);
}

}  // namespace
}  // namespace quivern
