/*
 * Tests for how the start argument is read and checked: ParseStartArgument sorts one argument into
 * no command, register, unregister or a path, ParseCommandLine applies it to the first argument
 * after the program name, CheckStartPath resolves a path against a given folder and returns either
 * the resolved path or a message id, and IsElevatedStartOnBehalfOfAnotherUser decides from an
 * effective uid and two uid strings.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace quivern {
namespace {

// A command word matches in any letter case, but only when it is the whole argument: a space
// before or after, or one more character, makes it a path. Quotes are stripped only as a pair
// around the whole argument, so a lone or unmatched quote stays in the path, and an argument of
// just two quotes counts as no argument at all.
TEST(StartArgument, OnlyTheTwoCommandWordsAreCommandsEverythingElseIsAPath) {
    struct Case {
        const char* argument;
        StartKind kind;
        const char* path;
    };
    const Case cases[] = {
        {"", StartKind::None, ""},
        {"/register", StartKind::Register, ""},
        {"/REGISTER", StartKind::Register, ""},
        {"/Unregister", StartKind::Unregister, ""},
        {"/unREGISTER", StartKind::Unregister, ""},
        {"/register ", StartKind::Path, "/register "},
        {" /register", StartKind::Path, " /register"},
        {"/registerx", StartKind::Path, "/registerx"},
        {"/", StartKind::Path, "/"},
        {"/home/u/a.nzb", StartKind::Path, "/home/u/a.nzb"},
        {"/foo", StartKind::Path, "/foo"},
        {"a.nzb", StartKind::Path, "a.nzb"},
        {"my file.nzb", StartKind::Path, "my file.nzb"},
        // A surrounding pair of quotes is dropped; a quoted command word is a path.
        {"\"/home/u/my file.nzb\"", StartKind::Path, "/home/u/my file.nzb"},
        {"\"/register\"", StartKind::Path, "/register"},
        {"\"/home/u/a.nzb", StartKind::Path, "\"/home/u/a.nzb"},
        {"a\"b.nzb\"", StartKind::Path, "a\"b.nzb\""},
        {"\"\"", StartKind::None, ""},
        {"\"", StartKind::Path, "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const StartCommand cmd = ParseStartArgument(c.argument);
        EXPECT_EQ(cmd.kind, c.kind);
        EXPECT_EQ(cmd.path, c.path);
    }

    // With several arguments only the first after the program name decides: here "/Register" wins
    // and the path after it is dropped.
    const char* none[] = {"quivern"};
    EXPECT_EQ(ParseCommandLine(1, none).kind, StartKind::None);
    const char* two[] = {"quivern", "/Register", "/home/u/a.nzb"};
    EXPECT_EQ(ParseCommandLine(3, two).kind, StartKind::Register);
    const char* path[] = {"quivern", "x.nzb"};
    const StartCommand p = ParseCommandLine(2, path);
    EXPECT_EQ(p.kind, StartKind::Path);
    EXPECT_EQ(p.path, "x.nzb");
}

TEST(StartArgument, TheFirstInstanceChecksExistenceTypeAndExtension) {
    test::TempDir tmp;
    const std::string nzb = tmp.Write("a.nzb", "<nzb/>");
    tmp.Write("sub/B.NZB", "<nzb/>");
    tmp.Write("notes.txt", "x");
    std::filesystem::create_directories(tmp.File("folder.nzb"));
    std::filesystem::create_directories(tmp.File("plain"));
    ASSERT_EQ(::mkfifo(tmp.File("pipe.nzb").c_str(), 0600), 0);
    std::filesystem::create_symlink(nzb, tmp.File("link.nzb"));

    struct Case {
        std::string path;
        std::string expectPath;
        int messageId;
    };
    // A folder or a FIFO named .nzb is reported missing, not of the wrong type, while a folder
    // without the extension is of the wrong type. The extension matches in any case ("B.NZB"), and
    // a symlink keeps its own path instead of its target's. On any failure the returned path is
    // empty.
    const Case cases[] = {
        {nzb, nzb, 0},
        {"a.nzb", nzb, 0},  // relative to the given folder
        {"./sub/B.NZB", tmp.File("sub/B.NZB"), 0},
        {tmp.File("link.nzb"), tmp.File("link.nzb"), 0},
        {"", "", kMsgArgumentFileMissing},
        {tmp.File("missing.nzb"), "", kMsgArgumentFileMissing},
        {"\"" + nzb, "", kMsgArgumentFileMissing},
        {tmp.File("notes.txt"), "", kMsgArgumentWrongType},
        {tmp.File("plain"), "", kMsgArgumentWrongType},
        {tmp.File("folder.nzb"), "", kMsgArgumentFileMissing},
        {tmp.File("pipe.nzb"), "", kMsgArgumentFileMissing},  // never opened, so never blocks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const StartPathCheck check = CheckStartPath(c.path, tmp.Path());
        EXPECT_EQ(check.path, c.expectPath);
        EXPECT_EQ(check.messageId, c.messageId);
    }
}

TEST(StartArgument, ElevatedOnlyWhenRootActsForAnotherUser) {
    struct Case {
        uid_t euid;
        const char* sudoUid;
        const char* pkexecUid;
        bool elevated;
    };
    // Root alone is not elevated; it is when either uid string names a user other than root. "0"
    // in one string with "1000" in the other still counts, and an empty string counts as unset.
    const Case cases[] = {
        {0, "1000", nullptr, true},
        {0, nullptr, "1000", true},
        {0, "0", "1000", true},
        {0, nullptr, nullptr, false},  // a root session of its own (container, CI)
        {0, "", "", false},
        {0, "0", nullptr, false},
        {1000, "1000", nullptr, false},
        {1000, nullptr, "1000", false},
    };
    for (const Case& c : cases) {
        // Null strings print as "(unset)", so a failing unset case can be told apart from an empty
        // one.
        SCOPED_TRACE(::testing::Message() << c.euid << " sudo=" << (c.sudoUid ? c.sudoUid : "(unset)")
                                          << " pkexec=" << (c.pkexecUid ? c.pkexecUid : "(unset)"));
        EXPECT_EQ(IsElevatedStartOnBehalfOfAnotherUser(c.euid, c.sudoUid, c.pkexecUid), c.elevated);
    }
}

}  // namespace
}  // namespace quivern
