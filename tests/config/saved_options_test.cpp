/*
 * Tests the saved settings. CSavedOptions loads the INI file under XDG_CONFIG_HOME into its fields
 * and into a CNntpCallback's server list, and keeps unreadable values and server lines as their
 * text. Save, and the destructor, merge only what changed since the load into the file as it is on
 * disk, so several processes can share one file. Unfinished jobs are stored eight lines per
 * numbered section and are removed from the file when a load reads them, unless Leave is asked
 * for. Server lines are ten semicolon-separated fields, and values holding separators are written
 * with a {base64} prefix.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/saved_options.h"
#include "nntp/nntp_callback.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

// Passed to Load and EnsureSettingsFolder; the expected settings file path is built from
// XDG_CONFIG_HOME, not from this.
constexpr const char* kProgram = "/opt/quivern/bin/quivern";

// Each test gets its own settings root and home, so defaults do not depend on the machine.
class SettingsTest : public ::testing::Test {
protected:
    // TMPDIR is fixed because the default TempPathRoot is taken from it, as the first-start test
    // checks. The home folder has no Documents folder, so it becomes the default save root.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", tmp.File("config").c_str(), 1);
        ::setenv("HOME", tmp.File("home").c_str(), 1);
        ::setenv("TMPDIR", "/var/tmp", 1);
        configPath = tmp.File("config/quivern/Config.ini");
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("TMPDIR");
    }
    // Creates the settings folder, then writes the file atomically with mode 0600. A failing
    // ASSERT inside this void helper ends only the helper, not the calling test.
    void WriteConfig(const std::string& text) {
        ASSERT_TRUE(EnsureSettingsFolder(kProgram).has_value());
        ASSERT_TRUE(WriteFileAtomically(configPath, text, 0600));
    }
    // A new engine per call, so each load starts with an empty server list.
    static RcPtr<CNntpCallback> Engine() { return RcPtr<CNntpCallback>(new CNntpCallback()); }

    test::TempDir tmp;
    std::string configPath;
};

TEST_F(SettingsTest, FirstStartUsesDefaultsAndWritesACompleteFile) {
    auto engine = Engine();
    {
        CSavedOptions o;
        ASSERT_TRUE(o.Load(*engine, kProgram));
        EXPECT_TRUE(o.m_firstStart);
        EXPECT_EQ(o.m_configPath, configPath);
        EXPECT_EQ(o.m_maxChannels, 8);
        EXPECT_TRUE(o.m_useChannelLoop);
        EXPECT_TRUE(o.m_autoDelete);
        EXPECT_TRUE(o.m_createSubfolders);
        EXPECT_EQ(o.m_savePathRoot, tmp.File("home"));  // no Documents folder: the home folder
        EXPECT_EQ(o.m_tempPathRoot, "/var/tmp");
        EXPECT_EQ(o.m_nzbListOrder, (std::array<std::int32_t, 7>{0, 1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(engine->GetServerCount(), 0u);
    }  // the destructor writes the file
    // The whole text is compared: every key with its default, in a fixed section and key order, so
    // adding or moving a key changes this expectation.
    EXPECT_EQ(test::ReadFile(configPath),
              "[General]\nLastBrowseDir=\nMaxChannels=8\nUseChannelLoop=1\nSavePathRoot=" + tmp.File("home") +
                  "\nTempPathRoot=/var/"
                  "tmp\nAutoDelete=1\nCreateSubfolders=1\nStoreMemoryLimitMB=512\nSpeedLimitMBps="
                  "0\nNotifications=1\nDownloadsPaused=0\nContextHelp=0\nCtxHelpTurn=1\n"
                  "[Dialog]\nLastSizeX=0\nLastSizeY=0\nLastArtDlgSizeX=0\nLastArtDlgSizeY=0\n"
                  "NzbListOrder=0,1,2,3,4,5,6\nArticleListOrder=0,1,2,3\n"
                  "[TOTALCMD]\nUse=0\nNewTab=1\nSide=0\nPath=\nCommand=\n");
    struct stat st {};
    ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it may hold passwords

    // The file now exists, so a second load is no longer a first start.
    CSavedOptions again;
    ASSERT_TRUE(again.Load(*Engine(), kProgram));
    EXPECT_FALSE(again.m_firstStart);
}

TEST_F(SettingsTest, ReadRules) {
    WriteConfig(
        "[General]\nMaxChannels=abc\nUseChannelLoop=0\nAutoDelete=5\nSavePathRoot=/data/"
        "\nCreateSubfolders=0\n"
        "LastBrowseDir=/nzbs\nContextHelp=2\nLanguage=1033\n"
        "[Dialog]\nNzbListOrder=6,5,x,-1,9\nArticleListOrder=3 , 2\nLastSizeX=-1\nLastSizeY=-1\n"
        "[LastOpened]\n0=/a.nzb\n1=/b.nzb\nbroken line\n2=/c.nzb\n"
        "[TOTALCMD]\nSide=7\nUse=1\nPath=/opt/tc\n"
        "[RARPassword]\n/Downloads/Some.NZB=Pass=Word\n/x.nzb=y\n");
    CSavedOptions o;
    ASSERT_TRUE(o.Load(*Engine(), kProgram));
    // Not a number: the default is used, the value named, and the file keeps it.
    EXPECT_EQ(o.m_maxChannels, 8);
    EXPECT_TRUE(o.m_maxChannelsInvalid);
    EXPECT_EQ(o.m_loadProblems,
              std::vector<std::string>{configPath + ": [General] MaxChannels: \"abc\" is not a number "
                                                    "from 1 to 200"});
    // AutoDelete=5 and ContextHelp=2 read as true, and 0 reads as false.
    EXPECT_FALSE(o.m_useChannelLoop);
    EXPECT_TRUE(o.m_autoDelete);
    EXPECT_FALSE(o.m_createSubfolders);
    EXPECT_TRUE(o.m_contextHelp);
    // A trailing slash is dropped from the path.
    EXPECT_EQ(o.m_savePathRoot, "/data");
    EXPECT_EQ(o.m_lastBrowseDir, "/nzbs");
    // Out-of-range entries take the default at their position: -1 at index 3 and 9 at index 4 give
    // 3 and 4. "x" reads as 0, and the missing indexes 5 and 6 keep their defaults, so duplicates
    // such as two 5s and two 6s are kept.
    EXPECT_EQ(o.m_nzbListOrder, (std::array<std::int32_t, 7>{6, 5, 0, 3, 4, 5, 6}));
    // Blanks around numbers are accepted, and the two missing entries keep their defaults 2 and 3.
    EXPECT_EQ(o.m_articleListOrder, (std::array<std::int32_t, 4>{3, 2, 2, 3}));
    // -1 is kept as written; window sizes get no range check.
    EXPECT_EQ(o.m_mainWndSize, (std::array<std::int32_t, 2>{-1, -1}));
    EXPECT_EQ(o.m_recentFiles,
              (std::vector<std::string>{"/a.nzb", "/b.nzb"}));  // stops at the line without "="
    // Side=7 is out of range and falls back to 0.
    EXPECT_EQ(o.m_tcSide, 0);
    EXPECT_TRUE(o.m_tcUse);
    EXPECT_EQ(o.m_tcPath, "/opt/tc");
    // The two-panel file manager of that folder, as a command.
    EXPECT_EQ(o.m_tcCommand, "\"/opt/tc/doublecmd\" -C -T -L %d");
    // Paths are matched in any letter case, and the value keeps every "=" after the first one on
    // the line.
    EXPECT_EQ(o.LookupArchivePassword("/DOWNLOADS/some.nzb").value_or(""), "Pass=Word");
    o.StoreArchivePassword("/New.nzb", "n");
    o.Save();
    const std::string saved = test::ReadFile(configPath);
    EXPECT_NE(saved.find("Language=1033\n"), std::string::npos);  // keys of other owners survive
    // Only what changed is written: the password given now, lower-cased; the others as they were.
    EXPECT_NE(saved.find("[RARPassword]\n/Downloads/Some.NZB=Pass=Word\n/x.nzb=y\n/new.nzb=n\n"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("CreateSubfolders=0\n"), std::string::npos);
    // MaxChannels keeps the unreadable "abc" on disk because this object never changed it, even
    // though 8 is in use.
    EXPECT_NE(saved.find("MaxChannels=abc\n"), std::string::npos);
}

// What the engine and the store are started with comes from the file, a memory limit below
// 16 MiB counting as 16 MiB.
TEST_F(SettingsTest, TheEngineStartsWithWhatTheFileSays) {
    struct Case {
        const char* lines;
        std::int32_t channels;
        bool loop;
        bool subfolders;
        std::uint64_t budget;
    };
    // 4 and -3 both count as 16 MiB, 16 << 20 = 16777216 bytes; 64 gives 64 << 20 = 67108864.
    const Case cases[] = {
        {"MaxChannels=12\nUseChannelLoop=0\nCreateSubfolders=0\nStoreMemoryLimitMB=64\n", 12, false, false,
         64ull << 20},
        {"StoreMemoryLimitMB=4\n", 8, true, true, 16ull << 20},
        {"StoreMemoryLimitMB=-3\n", 8, true, true, 16ull << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        WriteConfig(std::string("[General]\nSavePathRoot=/data/\nTempPathRoot=/scratch\n") + c.lines);
        CSavedOptions o;
        ASSERT_TRUE(o.Load(*Engine(), kProgram));
        const TEngineSettings s = o.EngineSettings();
        EXPECT_EQ(s.maxChannels, c.channels);
        EXPECT_EQ(s.useChannelLoop, c.loop);
        EXPECT_EQ(s.createSubfolders, c.subfolders);
        EXPECT_EQ(s.storeMemoryBudget, c.budget);
        EXPECT_EQ(s.savePathRoot, "/data");
        EXPECT_EQ(s.tempPathRoot, "/scratch");
        // keepCutOffFiles is false in every case.
        EXPECT_FALSE(s.keepCutOffFiles);
    }
}

TEST_F(SettingsTest, ServerLines) {
    const std::string file =
        "[Servers]\n"
        "0=127.0.0.1;119;;;0;0;;0;;\n"                        // no login
        "1=127.0.0.1;563;user;pw;1;3;127.0.0.2;1080;pu;pp\n"  // SOCKS4 keeps no proxy login
        "2=127.0.0.1;119;u\n"                                 // too few fields: kept, not used
        "3=127.0.0.1;119;;;0;2;127.0.0.3;1080\n"              // SOCKS5 without its login fields: the same
        "4=unresolvable.invalid;119;me;secret;0;0;;0;;\n"     // kept in the file
        "5=localhost;8119;u;{base64}YTtiO2M=;2;1;127.0.0.4;1081;x;{base64}eTt6\n"
        "6=127.0.0.1;119;;;0;9\n";  // unknown proxy type: the same
    WriteConfig(file);
    auto engine = Engine();
    CSavedOptions o;
    ASSERT_TRUE(o.Load(*engine, kProgram));
    ASSERT_EQ(engine->GetServerCount(), 3u);
    CServerEntry e;
    ASSERT_TRUE(engine->GetServer(0, e));
    EXPECT_EQ(e.User(), "");
    EXPECT_EQ(e.Password(), "");
    EXPECT_FALSE(e.UseTls());
    ASSERT_TRUE(engine->GetServer(1, e));
    EXPECT_EQ(e.ProxyKind(), ProxySocks4);
    EXPECT_EQ(e.ProxyUser(), "");
    EXPECT_EQ(e.ProxyPassword(), "");
    EXPECT_EQ(e.ProxyPort(), 1080);
    EXPECT_TRUE(e.UseTls());
    ASSERT_TRUE(engine->GetServer(2, e));
    EXPECT_EQ(e.Password(), "a;b;c");
    EXPECT_EQ(e.ProxyPassword(), "y;z");
    EXPECT_TRUE(e.AcceptCertProblems());
    EXPECT_EQ(e.ServerPort(), 8119);
    EXPECT_EQ(o.m_unresolvedServerLines,
              (std::vector<std::string>{"unresolvable.invalid;119;me;secret;0;0;;0;;"}));
    EXPECT_EQ(o.m_unreadableServerLines,
              (std::vector<std::string>{"127.0.0.1;119;u", "127.0.0.1;119;;;0;2;127.0.0.3;1080",
                                        "127.0.0.1;119;;;0;9"}));
    EXPECT_EQ(
        o.m_loadProblems,
        (std::vector<std::string>{
            configPath + ": [Servers] 2: the line has 3 of its ten fields; the line is kept as it is and "
                         "not used",
            configPath +
                ": [Servers] 3: the line has 8 fields; its proxy needs 10; the line is kept as it is "
                "and not used",
            configPath + ": [Servers] 6: the proxy type \"9\" is not 0, 1, 2 or 3; the line is kept as it is "
                         "and not used"}));

    // Nothing changed: nothing is written.
    ASSERT_TRUE(o.Save());
    // The file is byte-identical, including the lines that were kept but not used.
    EXPECT_EQ(test::ReadFile(configPath), file);

    // A change writes the list in the engine's order; every line read keeps its text.
    ASSERT_TRUE(engine->RemoveServer(1));
    ASSERT_TRUE(o.Save());
    CProfileFile ini(configPath);
    ASSERT_TRUE(ini.Load());
    // The engine's servers come first, renumbered from 0, then the unresolved line, then the
    // unreadable lines, each with the text it was read with.
    EXPECT_EQ(
        ini.GetSectionLines("Servers"),
        (std::vector<std::string>{"0=127.0.0.1;119;;;0;0;;0;;",
                                  "1=localhost;8119;u;{base64}YTtiO2M=;2;1;127.0.0.4;1081;x;{base64}eTt6",
                                  "2=unresolvable.invalid;119;me;secret;0;0;;0;;", "3=127.0.0.1;119;u",
                                  "4=127.0.0.1;119;;;0;2;127.0.0.3;1080", "5=127.0.0.1;119;;;0;9"}));
}

// Settings objects of three processes on one file: each save writes only what its object
// changed, merged into the file as the others left it.
TEST_F(SettingsTest, SavesMergeTheirChangesIntoTheFileAsItIsNow) {
    auto line = [](int port) { return "127.0.0.1;" + std::to_string(port) + ";;;0;0;;0;;"; };
    auto server = [](int port) {
        CServerEntry e;
        EXPECT_TRUE(e.SetServer("127.0.0.1", static_cast<std::uint16_t>(port), false, "", ""));
        return e;
    };
    WriteConfig("[General]\nMaxChannels=4\n[Servers]\n0=" + line(1) + "\n1=" + line(2) +
                "\n[RARPassword]\n/a.nzb=a\n");
    // Leave keeps unfinished jobs in the file at load, so none of the three objects takes the
    // others' jobs.
    constexpr auto kLeave = CSavedOptions::UnfinishedJobsAtLoad::Leave;
    auto engineA = Engine(), engineB = Engine(), engineC = Engine();
    CSavedOptions a, b, c;
    ASSERT_TRUE(a.Load(*engineA, kProgram, kLeave));
    ASSERT_TRUE(b.Load(*engineB, kProgram, kLeave));
    ASSERT_TRUE(c.Load(*engineC, kProgram, kLeave));

    ASSERT_TRUE(engineB->RemoveServer(0));
    ASSERT_TRUE(engineB->InsertServer(server(3), -1));
    b.m_maxChannels = 6;
    b.StoreArchivePassword("/b.nzb", "b");
    b.AddUnfinishedItem("/b.nzb", "B");
    ASSERT_TRUE(b.Save());

    ASSERT_TRUE(engineA->InsertServer(server(4), -1));
    a.m_mainWndSize = {640, 480};
    a.RemoveArchivePassword("/a.nzb");
    a.AddUnfinishedItem("/a.nzb", "A");
    ASSERT_TRUE(a.Save());

    c.m_lastBrowseDir = "/c";  // its server list, MaxChannels and passwords are as it read them
    ASSERT_TRUE(c.Save());

    CProfileFile ini(configPath);
    ASSERT_TRUE(ini.Load());
    // B removed port 1 and added port 3, and A added port 4, giving 2, 3, 4. C changed no server,
    // so its list of 1 and 2 is not written back.
    EXPECT_EQ(ini.GetSectionLines("Servers"),
              (std::vector<std::string>{"0=" + line(2), "1=" + line(3), "2=" + line(4)}));
    EXPECT_EQ(ini.GetString("General", "MaxChannels", ""), "6");
    // A's window size is stored as LastSizeX and LastSizeY in [Dialog].
    EXPECT_EQ(ini.GetString("Dialog", "LastSizeY", ""), "480");
    EXPECT_EQ(ini.GetString("General", "LastBrowseDir", ""), "/c");
    // B's added password and A's removal both apply, leaving only /b.nzb.
    EXPECT_EQ(ini.GetSectionLines("RARPassword"), std::vector<std::string>{"/b.nzb=b"});
    // Both processes' jobs share one section, each with index 000000.
    EXPECT_EQ(ini.GetSectionLines("UnfinishedJobs_0000"),
              (std::vector<std::string>{"/a.nzb_000000=A", "/b.nzb_000000=B"}));

    // A second save of an object writes only what changed since its first: the server B
    // removed again stays removed, and B's job taken meanwhile is not brought back.
    ASSERT_TRUE(engineB->RemoveServer(0));
    ASSERT_TRUE(b.TakeUnfinishedJob("/b.nzb").has_value());
    ASSERT_TRUE(b.Save());
    ASSERT_TRUE(a.Save());
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.GetSectionLines("Servers"), (std::vector<std::string>{"0=" + line(3), "1=" + line(4)}));
    EXPECT_EQ(ini.GetSectionLines("UnfinishedJobs_0000"), std::vector<std::string>{"/a.nzb_000000=A"});
}

TEST_F(SettingsTest, UnfinishedJobsStayInTheFileUntilTheyAreWrittenOnTheirOwn) {
    WriteConfig("[General]\nMaxChannels=4\n[UnfinishedJobs_0000]\n/old.nzb_000000=Old\n");
    auto engine = Engine();
    CSavedOptions o;
    ASSERT_TRUE(o.Load(*engine, kProgram, CSavedOptions::UnfinishedJobsAtLoad::Leave));
    CProfileFile ini(configPath);
    auto jobs = [&] {
        EXPECT_TRUE(ini.Load());
        return ini.GetSectionLines("UnfinishedJobs_0000");
    };
    // Read but left in the file: a process killed while it asks keeps them.
    EXPECT_EQ(jobs(), std::vector<std::string>{"/old.nzb_000000=Old"});
    ASSERT_TRUE(o.TakeUnfinishedJob("/old.nzb").has_value());
    // Taking a job changes only the object; the file changes only with a save.
    EXPECT_EQ(jobs(), std::vector<std::string>{"/old.nzb_000000=Old"});

    // Running downloads are recorded; one that ended is dropped; nothing else is written.
    o.m_maxChannels = 9;
    o.AddUnfinishedItem("/new.nzb", "A");
    o.AddUnfinishedItem("/new.nzb", "B");
    o.RemoveUnfinishedItem("/new.nzb", "A");
    ASSERT_TRUE(o.SaveUnfinishedJobs());
    // A was added and then removed, so only B remains, at index 000000; MaxChannels on disk stays
    // 4.
    EXPECT_EQ(jobs(), std::vector<std::string>{"/new.nzb_000000=B"});
    EXPECT_EQ(ini.GetString("General", "MaxChannels", ""), "4");

    o.RemoveUnfinishedItem("/new.nzb", "B");
    EXPECT_TRUE(o.UnfinishedJobKeys().empty());
    ASSERT_TRUE(o.SaveUnfinishedJobs());
    EXPECT_TRUE(jobs().empty());
    // An empty job list removes the section itself, not just its lines.
    EXPECT_FALSE(ini.HasSection("UnfinishedJobs_0000"));
    // The full save later brings back neither.
    ASSERT_TRUE(o.Save());
    EXPECT_TRUE(jobs().empty());
    EXPECT_FALSE(ini.HasSection("UnfinishedJobs_0000"));
    EXPECT_EQ(ini.GetString("General", "MaxChannels", ""), "9");
}

TEST(ServerLine, ValuesWithSeparatorsSurviveASaveAndALoad) {
    // Each value contains a separator or a line break, starts with the encoding prefix, or is
    // empty; all must come back unchanged after a format and a parse.
    const char* awkward[] = {"a;b", ";", "{base64}abc", "line\nbreak", "plain", ""};
    for (const char* pw : awkward) {
        CServerEntry e;
        ASSERT_TRUE(e.SetServer("127.0.0.1", 119, false, "us;er", pw));
        ASSERT_TRUE(e.SetProxy(ProxySocks5, "127.0.0.1", 1080, "p;u", pw));
        const std::string line = FormatServerLine(e);
        auto parsed = ParseServerLine(line);
        ASSERT_EQ(parsed.result, ParsedServerLine::Result::Ok) << line;
        EXPECT_EQ(parsed.entry.Password(), pw) << line;
        EXPECT_EQ(parsed.entry.User(), "us;er");
        EXPECT_EQ(parsed.entry.ProxyUser(), "p;u");
        EXPECT_EQ(parsed.entry.ProxyPassword(), pw);
    }
    // Plain values are written exactly as before: ten fields, nothing encoded.
    CServerEntry plain;
    ASSERT_TRUE(plain.SetServer("127.0.0.1", 563, true, "", ""));
    ASSERT_TRUE(plain.SetProxy(ProxySocks4, "127.0.0.1", 1080, "", ""));
    // With nothing that needs encoding, the line is plain: TLS as 1, SOCKS4 as proxy type 3, and
    // the empty proxy login as two empty fields.
    EXPECT_EQ(FormatServerLine(plain), "127.0.0.1;563;;;1;3;127.0.0.1;1080;;");
}

TEST_F(SettingsTest, RecentFiles) {
    CSavedOptions o;
    o.AddRecentFile("/nzb/A.nzb");
    o.AddRecentFile("/nzb/b.nzb");
    o.AddRecentFile("/NZB/a.NZB");
    // Paths compare in any letter case: /NZB/a.NZB replaces /nzb/A.nzb, moves to the front and
    // keeps its new spelling.
    EXPECT_EQ(o.m_recentFiles, (std::vector<std::string>{"/NZB/a.NZB", "/nzb/b.nzb"}));
    for (int i = 0; i < 15; ++i)
        o.AddRecentFile("/n/" + std::to_string(i));
    // Two entries plus fifteen more make 17 against a cap of 15.
    ASSERT_EQ(o.m_recentFiles.size(), 15u);
    EXPECT_EQ(o.m_recentFiles.front(), "/n/14");
    EXPECT_EQ(o.m_recentFiles.back(), "/n/0");  // the two oldest were pushed out
    // A file path is reduced to its folder.
    o.SetLastBrowseDir("/home/u/nzbs/x.nzb");
    EXPECT_EQ(o.m_lastBrowseDir, "/home/u/nzbs");
    // Trailing slashes are dropped, and the third argument sets whether subfolders are created.
    o.SetWorkingPaths("/dl/", "/tmp/q/", false);
    EXPECT_EQ(o.m_savePathRoot, "/dl");
    EXPECT_EQ(o.m_tempPathRoot, "/tmp/q");
    EXPECT_FALSE(o.m_createSubfolders);
}

TEST_F(SettingsTest, ResetRemovesTheFileForGood) {
    {
        CSavedOptions o;
        ASSERT_TRUE(o.Load(*Engine(), kProgram));
        ASSERT_TRUE(o.Save());
        ASSERT_TRUE(FileExists(configPath));
        o.ResetSettings();
        EXPECT_FALSE(FileExists(configPath));
    }
    // After ResetSettings the destructor does not write the file back.
    EXPECT_FALSE(FileExists(configPath));
}

TEST_F(SettingsTest, NoSettingsFolderMeansNothingIsLoadedOrSaved) {
    ::setenv("XDG_CONFIG_HOME", tmp.Write("afile", "x").c_str(), 1);
    {
        CSavedOptions o;
        EXPECT_FALSE(o.Load(*Engine(), kProgram));
        EXPECT_TRUE(o.m_configPath.empty());
        EXPECT_FALSE(o.Save());
    }
    EXPECT_EQ(test::ReadFile(tmp.File("afile")), "x");
}

TEST_F(SettingsTest, UnfinishedJobsAreWrittenEightLinesASectionAndLeaveTheFileWhenRead) {
    {
        CSavedOptions o;
        ASSERT_TRUE(o.Load(*Engine(), kProgram));
        for (int i = 0; i < 11; ++i)
            o.AddUnfinishedItem("/Downloads/Big.nzb", "item " + std::to_string(i));
        o.AddUnfinishedItem("/Downloads/Big.nzb", "item 3");  // same job, same text: kept once
    }
    CProfileFile ini(configPath);
    ASSERT_TRUE(ini.Load());
    const auto s0 = ini.GetSectionLines("UnfinishedJobs_0000");
    const auto s1 = ini.GetSectionLines("UnfinishedJobs_0001");
    // Eleven items fill section 0000 with 8 lines and 0001 with 3; keys are the path followed by a
    // six-digit index, from 000000 to 000010.
    ASSERT_EQ(s0.size(), 8u);
    ASSERT_EQ(s1.size(), 3u);
    // The path as given: in another letter case it would name another file.
    EXPECT_EQ(s0[0], "/Downloads/Big.nzb_000000=item 0");
    EXPECT_EQ(s1[2], "/Downloads/Big.nzb_000010=item 10");
    EXPECT_FALSE(ini.HasSection("UnfinishedJobs_0002"));

    // A load without Leave takes the jobs out of the file.
    CSavedOptions o;
    ASSERT_TRUE(o.Load(*Engine(), kProgram));
    // Read back, and gone from the file while the program runs.
    ASSERT_TRUE(ini.Load());
    EXPECT_FALSE(ini.HasSection("UnfinishedJobs_0000"));
    EXPECT_FALSE(ini.HasSection("UnfinishedJobs_0001"));
    EXPECT_EQ(o.UnfinishedJobKeys(), std::vector<std::string>{"/Downloads/Big.nzb"});
    // The lookup uses the exact letter case of the path.
    EXPECT_FALSE(o.TakeUnfinishedJob("/DOWNLOADS/BIG.NZB"));
    auto items = o.TakeUnfinishedJob("/Downloads/Big.nzb");
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 11u);
    EXPECT_EQ((*items)[10], "item 10");
    // A job can be taken once; a second take finds nothing.
    EXPECT_FALSE(o.TakeUnfinishedJob("/Downloads/Big.nzb"));
}

TEST_F(SettingsTest, LowerCasedJobKeysOfEarlierVersionsStillResume) {
    // A folder whose own path is lower case, so that only the file's part differs.
    const std::string root = "/tmp/quivern-case-" + std::to_string(::getpid());
    std::filesystem::create_directories(root + "/Shows");
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{root};
    const std::string mixed = root + "/Shows/Show.NZB";
    const std::string lower = AsciiLower(mixed);
    { std::ofstream(mixed) << "x"; }
    {
        ASSERT_TRUE(EnsureSettingsFolder(kProgram).has_value());
        CProfileFile ini(configPath);
        ini.Load();
        // Records keyed by the lower-cased path, written straight to the file.
        ini.WriteString("UnfinishedJobs_0000", lower + "_000000", "part one");
        ini.WriteString("UnfinishedJobs_0000", lower + "_000001", "part two");
        ASSERT_TRUE(ini.Flush());
    }
    CSavedOptions o;
    ASSERT_TRUE(o.Load(*Engine(), kProgram));
    o.AddUnfinishedItem(mixed, "part two");
    o.AddUnfinishedItem(mixed, "part three");
    // Both records belong to the file; each text once.
    const auto items = o.TakeUnfinishedJob(mixed);
    ASSERT_TRUE(items.has_value());
    // The items added now come first, then the lower-case record's "part one"; "part two", present
    // in both, appears once.
    EXPECT_EQ(*items, (std::vector<std::string>{"part two", "part three", "part one"}));
    EXPECT_TRUE(o.UnfinishedJobKeys().empty());

    // A lower-case path that is a file of its own keeps its record.
    std::filesystem::create_directories(root + "/shows");
    { std::ofstream(lower) << "y"; }
    o.AddUnfinishedItem(lower, "other file");
    EXPECT_FALSE(o.TakeUnfinishedJob(mixed).has_value());
    EXPECT_EQ(o.UnfinishedJobKeys(), std::vector<std::string>{lower});
}

TEST_F(SettingsTest, UnfinishedJobsOfSeveralFilesShareSections) {
    {
        CSavedOptions o;
        ASSERT_TRUE(o.Load(*Engine(), kProgram));
        for (int i = 0; i < 3; ++i)
            o.AddUnfinishedItem("/a.nzb", "A" + std::to_string(i));
        for (int i = 0; i < 7; ++i)
            o.AddUnfinishedItem("/b.nzb", "B" + std::to_string(i));
    }
    CProfileFile ini(configPath);
    ASSERT_TRUE(ini.Load());
    // Sections are filled across files: 0000 holds A0–A2 and B0–B4 to reach eight lines, and 0001
    // holds B5 and B6.
    EXPECT_EQ(ini.GetSectionLines("UnfinishedJobs_0000").size(), 8u);
    EXPECT_EQ(ini.GetSectionLines("UnfinishedJobs_0001"),
              (std::vector<std::string>{"/b.nzb_000005=B5", "/b.nzb_000006=B6"}));
    CSavedOptions o;
    ASSERT_TRUE(o.Load(*Engine(), kProgram));
    // Each file gets all of its items back, however they are spread over sections.
    EXPECT_EQ(o.TakeUnfinishedJob("/b.nzb").value_or(std::vector<std::string>{}).size(), 7u);
    EXPECT_EQ(o.TakeUnfinishedJob("/a.nzb").value_or(std::vector<std::string>{}).size(), 3u);
}

}  // namespace
}  // namespace quivern
