// Registration of the NZB type: the desktop entry's Exec line survives any program path, the
// files pass desktop-file-validate and are written whole or not at all, and removal leaves
// other programs' entries alone.

#include "app/registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/child_process.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

using test::ReadFile;
using test::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"/>\n";

// Where the program's entry and icon go: under an id of its own for a program outside the
// installed places, as every program of these tests is.
std::string EntryPath(const std::string& data, const std::string& program) {
    return data + "/applications/" + DesktopEntryIdFor(program);
}
std::string IconPath(const std::string& data, const std::string& program) {
    const std::string id = DesktopEntryIdFor(program);
    return data + "/icons/hicolor/scalable/apps/" + id.substr(0, id.size() - 8) + ".svg";
}

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RegistrationExec, ProgramPathRoundTripsThroughTheQuotingRules) {
    const std::string paths[] = {
        "/usr/bin/quivern",
        "/home/a b/My Programs/quivern",
        "/opt/\"quoted\"/quivern",
        "/opt/100%/quivern %f",
        "/opt/$HOME/`id`/quivern",
        "/opt/back\\slash/it's/quivern",
        "/opt/umlaut-\xC3\xA4/quivern;#()<>|&*?~",
    };
    for (const std::string& path : paths) {
        const auto exec = ExecValueFor(path);
        ASSERT_TRUE(exec) << path;
        const auto args = SplitExecValue(*exec);
        ASSERT_TRUE(args) << *exec;
        EXPECT_EQ(*args, (std::vector<std::string>{path, "%f"})) << *exec;
    }
    // A literal percent sign is doubled, a backslash is escaped twice (quoting, then string).
    EXPECT_EQ(*ExecValueFor("/a%b/q"), "\"/a%%b/q\" %f");
    EXPECT_EQ(*ExecValueFor("/a\\b/q"), "\"/a\\\\\\\\b/q\" %f");
    // Paths the format cannot carry.
    for (const char* bad : {"", "quivern", "relative/quivern", "/a\nb/quivern", "/a\tb/q"})
        EXPECT_FALSE(ExecValueFor(bad)) << bad;
}

TEST(RegistrationExec, MalformedExecValuesAreRefused) {
    for (const char* bad : {"\"/unterminated %f", "/a\\qb %f", "/a\"b\" %f", "\"/a\"b %f", "/a$b %f",
                            "\"/a\\xb\" %f", "trailing\\"})
        EXPECT_FALSE(SplitExecValue(bad)) << bad;
    EXPECT_EQ(*SplitExecValue("quivern %f"), (std::vector<std::string>{"quivern", "%f"}));
    // "\s" is a blank before the quoting rules apply, so it separates arguments.
    EXPECT_EQ(*SplitExecValue("a\\sb  \"c d\""), (std::vector<std::string>{"a", "b", "c d"}));
}

class RegistrationFiles : public ::testing::Test {
protected:
    TempDir dir;
    std::string data = dir.Path() + "/share";
    std::string program = dir.Path() + "/bin dir/it's \"100%\"/quivern";
};

TEST_F(RegistrationFiles, RegisteringTwiceWritesIdenticalValidFiles) {
    const TRegistrationResult first = RegisterShellEntries(program, data, kSvg, true);
    ASSERT_TRUE(first.ok) << first.detail;
    const std::string entry = ReadFile(EntryPath(data, program));
    const auto files = Listing(data + "/applications");
    ASSERT_TRUE(RegisterShellEntries(program, data, kSvg, true).ok);
    EXPECT_EQ(ReadFile(EntryPath(data, program)), entry);
    EXPECT_EQ(Listing(data + "/applications"), files);  // no temporary left behind
    EXPECT_EQ(ReadFile(IconPath(data, program)), kSvg);
    EXPECT_NE(ReadFile(data + "/mime/packages/quivern-nzb.xml").find("type=\"application/x-nzb\""),
              std::string::npos);
    EXPECT_NE(entry.find("\nMimeType=application/x-nzb;\n"), std::string::npos);
    const std::string id = DesktopEntryIdFor(program);
    EXPECT_NE(entry.find("\nIcon=" + id.substr(0, id.size() - 8) + "\n"), std::string::npos);
    EXPECT_NE(entry.find("\nName=Quivern (" + FolderOf(program) + ")\n"), std::string::npos);
    EXPECT_NE(entry.find("\nName[de]=Quivern ("), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nStartupWMClass="), std::string::npos);
    EXPECT_EQ(::access((data + "/applications/mimeinfo.cache").c_str(), F_OK), 0)
        << "update-desktop-database did not run";
    EXPECT_TRUE(IsRegisteredIn(program, data));

    const std::string validator = FindOnPath("desktop-file-validate");
    ASSERT_FALSE(validator.empty()) << "desktop-file-validate missing (scripts/install-deps.sh)";
    const TChildResult check = RunChild({validator, EntryPath(data, program)}, 30000);
    ASSERT_TRUE(check.finished);
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(check.output, "");
}

// GLib's own Exec parser starts the program: a script at a path with blanks, quotes and shell
// characters receives exactly the file it was launched with. (GLib looks the program up before
// it expands "%%", so a path with a percent sign is left to the round-trip test above.)
TEST_F(RegistrationFiles, TheDesktopStartsTheRegisteredProgramWithTheFile) {
    const std::string gio = FindOnPath("gio");
    ASSERT_FALSE(gio.empty())
        << "gio is missing (Debian package libglib2.0-bin, see scripts/install-deps.sh)";
    program = dir.Path() + "/bin dir/it's \"$HOME\" `x`/quivern";
    fs::create_directories(fs::path(program).parent_path());
    const std::string out = dir.Path() + "/args.txt";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out << "'\n";
    }
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(RegisterShellEntries(program, data, kSvg, false).ok);
    const std::string nzb = dir.Path() + "/my file.nzb";
    const TChildResult launched = RunChild({gio, "launch", EntryPath(data, program), nzb}, 30000);
    ASSERT_TRUE(launched.finished);
    ASSERT_EQ(launched.exitCode, 0);
    for (int i = 0; i < 100 && ReadFile(out).empty(); ++i)
        ::usleep(50000);
    EXPECT_EQ(ReadFile(out), nzb + "\n");
}

TEST_F(RegistrationFiles, RemovalTakesOnlyThisProgramsEntry) {
    const std::string other = data + "/applications/other.desktop";
    ASSERT_TRUE(RegisterShellEntries(program, data, kSvg, true).ok);
    {
        std::ofstream f(other);
        f << "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other %f\n";
    }
    UnregisterShellEntries("/usr/bin/another-quivern", data);
    EXPECT_TRUE(fs::exists(EntryPath(data, program)));
    UnregisterShellEntries(program, data);
    EXPECT_FALSE(fs::exists(EntryPath(data, program)));
    EXPECT_FALSE(fs::exists(IconPath(data, program)));
    EXPECT_FALSE(fs::exists(data + "/mime/packages/quivern-nzb.xml"));
    EXPECT_TRUE(fs::exists(other));
    // An entry of our name that starts another program stays as well; removing again is silent.
    fs::copy_file(other, EntryPath(data, program));
    UnregisterShellEntries(program, data);
    EXPECT_TRUE(fs::exists(EntryPath(data, program)));
    EXPECT_FALSE(IsRegisteredIn(program, data));
}

TEST_F(RegistrationFiles, AFailedRegistrationLeavesThePreviousState) {
    // An old entry, and a folder where the icon must go: the entry is renamed into place first,
    // then the icon fails, and the old entry comes back.
    fs::create_directories(data + "/applications");
    const std::string old = "[Desktop Entry]\nType=Application\nName=Old\nExec=/old/quivern %f\n";
    { std::ofstream(EntryPath(data, program)) << old; }
    fs::create_directories(IconPath(data, program) + "/blocker");
    const TRegistrationResult r = RegisterShellEntries(program, data, kSvg, true);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error, 0);
    EXPECT_EQ(ReadFile(EntryPath(data, program)), old);
    EXPECT_FALSE(fs::exists(data + "/mime/packages/quivern-nzb.xml"));
    EXPECT_EQ(Listing(data + "/applications"), std::vector<std::string>{EntryPath(data, program)});

    // Nothing there before, and a file where the MIME folder must be: no entry at all.
    TempDir fresh;
    { std::ofstream(fresh.Path() + "/mime") << "x"; }
    EXPECT_FALSE(RegisterShellEntries(program, fresh.Path(), kSvg, true).ok);
    EXPECT_FALSE(fs::exists(EntryPath(fresh.Path(), program)));
    EXPECT_FALSE(fs::exists(IconPath(fresh.Path(), program)));
}

// A copy of the program outside the installed places (a build folder) registers under an id
// and icon of its own: the package's entry and icon stay as they are, and an entry the copy once
// wrote under the installed name, which would shadow the package's, is taken away.
TEST_F(RegistrationFiles, ACopyNeverShadowsTheInstalledEntry) {
    EXPECT_EQ(DesktopEntryIdFor("/usr/bin/quivern"), "quivern.desktop");
    const std::string id = DesktopEntryIdFor(program);
    EXPECT_EQ(id.size(), std::string("quivern-12345678.desktop").size()) << id;
    EXPECT_EQ(id.rfind("quivern-", 0), 0u) << id;
    EXPECT_EQ(DesktopEntryIdFor(program), id);             // stable
    EXPECT_NE(DesktopEntryIdFor(program + "-other"), id);  // one per copy

    const std::string installed = data + "/applications/quivern.desktop";
    const std::string installedIcon = data + "/icons/hicolor/scalable/apps/quivern.svg";
    fs::create_directories(data + "/applications");
    fs::create_directories(fs::path(installedIcon).parent_path());
    const std::string package = "[Desktop Entry]\nType=Application\nName=Quivern\nExec=/usr/bin/quivern %f\n";
    { std::ofstream(installed) << package; }
    { std::ofstream(installedIcon) << "<svg/>"; }
    ASSERT_TRUE(RegisterShellEntries(program, data, kSvg, false).ok);
    EXPECT_EQ(ReadFile(installed), package);
    EXPECT_EQ(ReadFile(installedIcon), "<svg/>");
    EXPECT_TRUE(fs::exists(EntryPath(data, program)));

    // The old registration of this copy under the installed name goes; so does it on removal.
    const std::string legacy =
        "[Desktop Entry]\nType=Application\nName=Quivern\nExec=" + *ExecValueFor(program) + "\n";
    { std::ofstream(installed) << legacy; }
    ASSERT_TRUE(RegisterShellEntries(program, data, kSvg, false).ok);
    EXPECT_FALSE(fs::exists(installed));
    { std::ofstream(installed) << legacy; }
    UnregisterShellEntries(program, data);
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(fs::exists(EntryPath(data, program)));
    EXPECT_EQ(ReadFile(installedIcon), "<svg/>");
}

// xdg-mime with the files of a temporary user: the default handler is set and read back.
TEST_F(RegistrationFiles, DefaultHandlerIsSetThroughXdgMime) {
    ASSERT_FALSE(FindOnPath("xdg-mime").empty()) << "xdg-mime is missing (Debian package xdg-utils)";
    const std::string config = dir.Path() + "/config";
    fs::create_directories(config);
    ASSERT_TRUE(RegisterShellEntries(program, data, kSvg, false).ok);
    // Another program is the default so far.
    {
        std::ofstream(config + "/mimeapps.list")
            << "[Default Applications]\napplication/x-nzb=other.desktop\n";
    }
    {
        std::ofstream(data + "/applications/other.desktop")
            << "[Desktop Entry]\nType=Application\nName=O\nExec=true %f\n";
    }
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
    EXPECT_TRUE(IsRegistered(program));
    EXPECT_EQ(QueryDefaultNzbHandler(), std::optional<std::string>("other.desktop"));
    EXPECT_TRUE(MakeDefaultNzbHandler(program));
    EXPECT_EQ(QueryDefaultNzbHandler(), std::optional<std::string>(DesktopEntryIdFor(program)));
    EXPECT_NE(ReadFile(config + "/mimeapps.list").find("application/x-nzb=" + DesktopEntryIdFor(program)),
              std::string::npos);

    // What the options' button reports: already the default, made the default, or no xdg-mime.
    using Outcome = TDefaultProgramResult::Outcome;
    EXPECT_EQ(MakeProgramTheDefault(program).outcome, Outcome::AlreadyDefault);
    {
        std::ofstream(config + "/mimeapps.list")
            << "[Default Applications]\napplication/x-nzb=other.desktop\n";
    }
    const TDefaultProgramResult made = MakeProgramTheDefault(program);
    EXPECT_EQ(made.outcome, Outcome::MadeDefault);
    EXPECT_EQ(made.registeredIn, "");  // it was registered already
    EXPECT_EQ(QueryDefaultNzbHandler(), std::optional<std::string>(DesktopEntryIdFor(program)));
    {
        std::ofstream(config + "/mimeapps.list")
            << "[Default Applications]\napplication/x-nzb=other.desktop\n";
    }
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", dir.Path().c_str(), 1);
    EXPECT_EQ(MakeProgramTheDefault(program).outcome, Outcome::NoXdgMime);
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
}

// The command form of the program itself, as an ordinary user: the entry goes into that
// user's data folder and names the program that wrote it.
TEST(RegistrationCommand, RegisterAndUnregisterFromTheCommandLine) {
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0777);
    const std::string program = std::string(QUIVERN_BIN_DIR) + "/quivern";
    ASSERT_EQ(::access(program.c_str(), X_OK), 0);
    const std::string data = dir.Path() + "/share";
    std::vector<std::string> prefix = {"env", "QT_QPA_PLATFORM=offscreen", "HOME=" + dir.Path(),
                                       "XDG_DATA_HOME=" + data, "XDG_CONFIG_HOME=" + dir.Path() + "/config"};
    if (::geteuid() == 0) {
        // Root registers for everyone; an ordinary user is what this test is about.
        ASSERT_FALSE(FindOnPath("setpriv").empty()) << "setpriv is missing (Debian package util-linux)";
        prefix.insert(prefix.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    auto run = [&](const char* word) {
        std::vector<std::string> argv = prefix;
        argv.push_back(program);
        argv.push_back(word);
        return RunChild(argv, 60000);
    };
    const TChildResult reg = run("/REGISTER");
    ASSERT_TRUE(reg.finished);
    ASSERT_EQ(reg.exitCode, 0);
    EXPECT_TRUE(IsRegisteredIn(program, data));
    EXPECT_EQ(SplitExecValue(ExecValueFor(program).value()), (std::vector<std::string>{program, "%f"}));
    EXPECT_NE(ReadFile(IconPath(data, program)).find("<svg"), std::string::npos);
    const TChildResult unreg = run("/unregister");
    ASSERT_TRUE(unreg.finished);
    EXPECT_EQ(unreg.exitCode, 0);
    EXPECT_FALSE(fs::exists(EntryPath(data, program)));
}

// Root registers for everyone only a program that no other user can change: not one another
// user owns or may write, nor one in a folder another user owns or may write.
TEST(RegistrationAsRoot, OnlyAProgramOnlyRootCanChangeIsRegistered) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    constexpr uid_t kOther = 65534;
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> arrange;  // gives the offending path, or ""
    };
    const Case cases[] = {
        {"root's", [](const std::string&) { return std::string(); }},
        {"program of another user",
         [](const std::string& f) {
             EXPECT_EQ(::chown((f + "/bin/quivern").c_str(), kOther, kOther), 0);
             return f + "/bin/quivern";
         }},
        {"program others may write",
         [](const std::string& f) {
             ::chmod((f + "/bin/quivern").c_str(), 0757);
             return f + "/bin/quivern";
         }},
        {"folder of another user",
         [](const std::string& f) {
             EXPECT_EQ(::chown(f.c_str(), kOther, kOther), 0);
             return f;
         }},
        {"folder others may write",
         [](const std::string& f) {
             ::chmod((f + "/bin").c_str(), 0777);
             return f + "/bin";
         }},
        {"link to a program of another user",
         [](const std::string& f) {
             fs::create_directories(f + "/theirs");
             fs::rename(f + "/bin/quivern", f + "/theirs/quivern");
             EXPECT_EQ(::chown((f + "/theirs").c_str(), kOther, kOther), 0);
             fs::create_symlink(f + "/theirs/quivern", f + "/bin/quivern");
             return f + "/theirs";
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string folder = dir.Path() + "/" + std::to_string(++n);
        fs::create_directories(folder + "/bin");
        ::chmod(folder.c_str(), 0755);
        ::chmod((folder + "/bin").c_str(), 0755);
        { std::ofstream(folder + "/bin/quivern") << "#!/bin/sh\n"; }
        ::chmod((folder + "/bin/quivern").c_str(), 0755);
        const std::string offending = c.arrange(folder);
        EXPECT_EQ(UnsafeForRootRegistration(folder + "/bin/quivern").value_or(""), offending) << c.name;
    }
    // /tmp is writable by all, but its sticky bit keeps others from replacing root's folder.
    EXPECT_EQ(UnsafeForRootRegistration(dir.Path() + "/1/bin/quivern"), std::nullopt);

    // The command form refuses with a message naming the folder, and registers nothing.
    const std::string theirs = dir.Path() + "/user-folder";
    fs::create_directories(theirs);
    fs::copy_file(std::string(QUIVERN_BIN_DIR) + "/quivern", theirs + "/quivern");
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    const TChildResult r = RunChild(
        {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "LANG=en_US.UTF-8", "LC_ALL=", "HOME=" + dir.Path(),
         "sh", "-c", "exec \"$0\" /register 2>&1", theirs + "/quivern"},
        60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    // The copy has no language library beside it and speaks German.
    EXPECT_NE(r.output.find(theirs + " kann von einem anderen Benutzer als root"), std::string::npos)
        << r.output;
    EXPECT_FALSE(IsRegisteredIn(theirs + "/quivern", "/usr/local/share"));
}

}  // namespace
}  // namespace quivern
