/*
 * Tests the path helpers: deriving the settings folder from the program path and a root, creating
 * it owner-only under XDG_CONFIG_HOME, splitting and joining folder strings, naming the errno that
 * blocks writing a folder, free space for a folder not yet made, and the PATH search. Tests that
 * change the environment or working directory set them back or unset them at the end, since later
 * tests in the process read them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

TEST(Paths, SettingsFolderRule) {
    struct Case {
        const char* program;
        const char* root;
        const char* expected;  // nullptr: unusable
    } cases[] = {
        {"/usr/bin/quivern", "/home/u/.config", "/home/u/.config/quivern"},
        {"/usr/bin/quivern-get", "/home/u/.config/", "/home/u/.config/quivern"},
        {"/opt/q/Other", "/home/u/.config", "/home/u/.config/Other"},
        {"/opt/q/Other-get", "/home/u/.config", "/home/u/.config/Other"},
        {"C:\\Programs\\Quivern.exe", "C:\\Users\\u\\AppData\\Roaming",
         "C:\\Users\\u\\AppData\\Roaming\\C_Quivern"},
        {"d:\\x\\Other.exe", "C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming\\d_Other"},
        {"\\\\server\\share\\apps\\Quivern.exe", "C:\\R", "C:\\R\\server\\share_Quivern"},
        {"\\\\ab", "C:\\R", nullptr},
        {"\\\\a\\", "C:\\R", nullptr},
        {"/usr/bin/quivern", "", nullptr},
        {"relative/quivern", "/home/u/.config", nullptr},
    };
    // For example the UNC program keeps server\share as folders, joins the program name to them
    // with an underscore and drops apps; a drive letter becomes a prefix such as C_.
    for (const auto& c : cases) {
        const auto got = SettingsFolderFor(c.program, c.root);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.program << " -> " << got.value_or("");
        } else {
            EXPECT_EQ(got.value_or("<none>"), c.expected) << c.program;
        }
    }
}

TEST(Paths, EnsureSettingsFolderCreatesRootAndFolder) {
    test::TempDir tmp;
    // The root sits two levels below folders that do not exist yet, so EnsureSettingsFolder has to
    // create the root as well.
    const std::string root = tmp.File("deep/config");
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", root.c_str(), 1), 0);
    const auto folder = EnsureSettingsFolder("/opt/quivern/bin/quivern");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, root + "/quivern");
    EXPECT_TRUE(DirectoryExists(*folder));
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A root that is a file cannot hold the folder.
    const std::string blocked = tmp.Write("blocked", "x");
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1), 0);
    // A root that is a regular file cannot hold a folder, so no folder is returned.
    EXPECT_FALSE(EnsureSettingsFolder("/opt/quivern/bin/quivern").has_value());
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Paths, FolderHelpers) {
    EXPECT_EQ(FolderOf("/a/b/c.nzb"), "/a/b");
    EXPECT_EQ(FolderOf("/c.nzb"), "/");
    EXPECT_EQ(FolderOf("c.nzb"), "");
    EXPECT_EQ(StripTrailingSeparator("/a/b//"), "/a/b");
    EXPECT_EQ(StripTrailingSeparator("/"), "/");
    EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
    EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
}

TEST(Paths, FolderWriteProblemNamesWhatStandsInTheWay) {
    test::TempDir tmp;
    const std::string file = tmp.Write("plain.txt", "x");
    ::mkdir(tmp.File("locked").c_str(), 0555);
    struct Case {
        std::string path;
        int expected;
    } cases[] = {
        {tmp.Path(), 0}, {tmp.File("new/deeper/"), 0},  // made later; nothing is made now
        {file, ENOTDIR}, {file + "/below/it", ENOTDIR}, {"", ENOENT},
    };
    // An existing folder and a path under it that is not yet made both give 0, a file anywhere
    // along the path gives ENOTDIR, and the empty path gives ENOENT.
    for (const Case& c : cases)
        EXPECT_EQ(FolderWriteProblem(c.path), c.expected) << c.path;
    EXPECT_FALSE(DirectoryExists(tmp.File("new")));
    // Permissions do not hold back the superuser.
    if (::geteuid() != 0) {
        // locked was made 0555, so creating sub below it is refused with EACCES.
        EXPECT_EQ(FolderWriteProblem(tmp.File("locked/sub")), EACCES);
    }
    ::chmod(tmp.File("locked").c_str(), 0755);
}

// An empty entry of PATH (at the start, in the middle, at the end, or the whole of it) is never
// the current folder: a program planted there is not found.
TEST(FreeSpace, AFolderNotYetMadeIsAskedOnTheFilesystemItWillBeMadeOn) {
    test::TempDir tmp;
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(tmp.Path().c_str(), &fs), 0);
    const auto here = FreeSpaceAt(tmp.Path());
    const auto below = FreeSpaceAt(tmp.File("not/made/yet"));
    ASSERT_TRUE(here && below);
    // Other programs write meanwhile; the figure is the same filesystem's within a margin.
    const double expected = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
    EXPECT_NEAR(static_cast<double>(*here), expected, 64.0 * 1024 * 1024);
    EXPECT_NEAR(static_cast<double>(*below), static_cast<double>(*here), 64.0 * 1024 * 1024);
    EXPECT_GT(*here, 0u);
}

TEST(FindOnPath, AnEmptyEntryIsNotTheCurrentFolder) {
    test::TempDir dir;
    const std::string planted = dir.File("quivern-planted-tool");
    { std::ofstream(planted) << "#!/bin/sh\n"; }
    ::chmod(planted.c_str(), 0755);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Moving into the folder that holds the planted tool means an empty PATH entry read as the
    // current folder would find it.
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    const char* old = std::getenv("PATH");
    const std::string saved = old != nullptr ? old : "";
    for (const char* path : {"", ":", ":/usr/bin", "/usr/bin:", "/usr/bin::/bin"}) {
        ::setenv("PATH", path, 1);
        EXPECT_EQ(FindOnPath("quivern-planted-tool"), "") << "PATH=" << path;
    }
    ::setenv("PATH", "/nonexistent::/bin", 1);
    // The missing folder and the empty entry are passed over and /bin is searched.
    EXPECT_EQ(FindOnPath("sh"), "/bin/sh");
    ::setenv("PATH", (":" + dir.Path()).c_str(), 1);
    // Listed by its absolute folder, the same tool is found.
    EXPECT_EQ(FindOnPath("quivern-planted-tool"), planted);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace quivern
