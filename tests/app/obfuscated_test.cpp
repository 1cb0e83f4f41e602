// Postings whose files carry random names, several sets in one NZB file, and passwords given by
// the NZB file: downloaded with quivern-get from the local news server, as a user does.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "get_runner.h"
#include "support/rar5_builder.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

bool IsVolume(const std::string& name) {
    return name.find(".vol") != std::string::npos;
}

// Four data files of twenty articles each and a PAR2 set of four volumes (16, 32, 64 and 88
// blocks), posted under random names in the way the parameter says.
class ObfuscatedPosting : public GetRunner, public ::testing::WithParamInterface<posting::Obfuscation> {
protected:
    void SetUp() override {
        posting::PostingOptions o;
        o.files = 4;
        o.fileSize = 400000;
        o.segmentSize = 20000;
        o.par2 = true;
        o.recoveryFiles = 4;
        o.obfuscation = GetParam();
        ASSERT_NO_FATAL_FAILURE(MakePosting(o));
    }
    // The volumes fetched beyond their first article (which tells what a file is when its name
    // does not).
    std::set<std::string> FetchedVolumes() const {
        std::map<std::string, std::string> volumeOf;
        for (const auto& f : post.files)
            if (IsVolume(f.name))
                for (std::size_t i = 1; i < f.messageIds.size(); ++i)
                    volumeOf["<" + f.messageIds[i] + ">"] = f.name;
        std::set<std::string> out;
        for (const auto& c : server.Connections())
            for (const auto& line : c.commands)
                if (line.rfind("ARTICLE ", 0) == 0 && volumeOf.count(line.substr(8)))
                    out.insert(volumeOf[line.substr(8)]);
        return out;
    }
    // Every data file under its real name, as posted, the index as "sample.par2" (a PAR2 file's own
    // name is nowhere recorded), and nothing under a random name.
    void ExpectRealNames(const Outcome& r) {
        const std::set<std::string> names = Names(tmp.File("out/sample"));
        EXPECT_EQ(names.count("sample.par2"), 1u) << r.out;
        for (const auto& f : post.files) {
            if (f.name.find(".par2") != std::string::npos) continue;
            EXPECT_TRUE(test::ReadFile(Out(f.name)) == test::ReadFile(post.sourceFolder + "/" + f.name))
                << f.name << "\n"
                << r.out << ::testing::PrintToString(Names(tmp.File("out/sample")));
        }
        for (const auto& f : post.files)
            if (f.postedName != f.name)
                EXPECT_EQ(names.count(f.postedName), 0u) << f.postedName << "\n" << r.out;
    }
};

TEST_P(ObfuscatedPosting, AnIntactPostingFetchesNoVolumeAndEndsWithTheRealNames) {
    // Verified from what the download knows: a par2 program that always fails is never asked.
    tmp.Write("bin/par2", "#!/bin/sh\nexit 7\n");
    ::chmod(tmp.File("bin/par2").c_str(), 0755);
    pathPrefix = tmp.File("bin") + ":";
    ASSERT_NO_FATAL_FAILURE(Serve());
    const Outcome r = Run(Download({}, true));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("postproc: result=ok"), std::string::npos) << r.out;
    EXPECT_EQ(FetchedVolumes(), std::set<std::string>{}) << r.out;
    ExpectRealNames(r);
}

TEST_P(ObfuscatedPosting, ADamagedPostingFetchesOnlyWhatTheRepairNeeds) {
    // Three articles of eighty, none of them a file's first: 75 blocks are missing.
    Remove({File("sample.part02.bin").messageIds[3], File("sample.part02.bin").messageIds[11],
            File("sample.part04.bin").messageIds[19]});
    ASSERT_NO_FATAL_FAILURE(Serve());
    const Outcome r = Run(Download({}, true));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("missing=3 "), std::string::npos) << r.out;
    ExpectRealNames(r);
    const auto fetched = FetchedVolumes();
    EXPECT_FALSE(fetched.empty()) << r.out;
    EXPECT_LT(fetched.size(), 4u) << r.out;
    EXPECT_EQ(fetched.count("sample.vol104+88.par2"), 0u) << "the largest volume was not needed\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Ways, ObfuscatedPosting,
                         ::testing::Values(posting::Obfuscation::DataFiles,
                                           posting::Obfuscation::KeepPar2Suffix,
                                           posting::Obfuscation::Everything),
                         [](const auto& info) {
                             switch (info.param) {
                                 case posting::Obfuscation::DataFiles:
                                     return std::string("DataFiles");
                                 case posting::Obfuscation::KeepPar2Suffix:
                                     return std::string("KeepPar2Suffix");
                                 default:
                                     return std::string("Everything");
                             }
                         });

// Two releases, each a RAR archive with a PAR2 set of its own, and a stray file of no set, all
// under random names.
class TwoSets : public GetRunner {
protected:
    void SetUp() override {
        posting::PostingOptions o;
        o.segmentSize = 20000;
        o.obfuscation = posting::Obfuscation::Everything;
        o.sets = {{"alpha", {{"alpha.rar", test::BuildRar5({{"alpha.mkv", alpha}})}}, true, 2},
                  {"beta", {{"beta.rar", test::BuildRar5({{"beta.mkv", beta}})}}, true, 2},
                  {"stray", {{"stray.nfo", "made by hand\n"}}, false, 0}};
        ASSERT_NO_FATAL_FAILURE(MakePosting(o));
    }
    const std::string alpha = std::string(150000, 'a') + "end of alpha";
    const std::string beta = std::string(120000, 'b') + "end of beta";

    // Alpha is always unpacked and its downloads removed (AutoDelete is on by default); without
    // beta.rar's articles beta's set cannot be repaired, and all of beta's files are kept.
    void Check(bool betaLost) {
        std::set<std::string> lost;
        if (betaLost)
            for (const auto& id : File("beta.rar").messageIds)
                lost.insert(id);
        Remove(lost);
        ASSERT_NO_FATAL_FAILURE(Serve());
        const Outcome r = Run(Download({}, true));
        const std::string label = r.out + r.err;
        EXPECT_EQ(r.code, betaLost ? 1 : 0) << label;
        EXPECT_NE(r.out.find("set: " + Out("alpha.par2") + " result=ok"), std::string::npos) << label;
        const std::string betaSet = betaLost ? " result=failed" : " result=ok";
        EXPECT_NE(r.out.find("set: " + Out("beta.par2") + betaSet), std::string::npos) << label;
        EXPECT_TRUE(test::ReadFile(Out("alpha.mkv")) == alpha) << label;
        EXPECT_FALSE(fs::exists(Out("alpha.rar"))) << label;
        EXPECT_FALSE(fs::exists(Out("alpha.par2"))) << label;
        EXPECT_EQ(fs::exists(Out("beta.mkv")), !betaLost) << label;
        EXPECT_EQ(fs::exists(Out("beta.par2")), betaLost) << label;
        // The stray file belongs to no set and is kept, under the name it came with.
        EXPECT_EQ(test::ReadFile(Out(File("stray.nfo").postedName)), "made by hand\n") << label;
    }
};

TEST_F(TwoSets, EachIsVerifiedWithItsOwnPar2UnpackedAndDeleted) {
    Check(false);
}

TEST_F(TwoSets, OneThatCannotBeRepairedKeepsItsFilesAndTheOtherIsStillDone) {
    Check(true);
}

// An encrypted archive (password "password") without a PAR2 set, posted under a random name.
class NzbPassword : public GetRunner {
protected:
    void Make(const std::string& meta, const std::string& inName) {
        posting::PostingOptions o;
        o.obfuscation = posting::Obfuscation::Everything;
        o.inputFiles = {{"secret.rar", test::ReadFile(test::TestData("rar/rarfile/rar5-hpsw.rar"))}};
        o.nzbPassword = meta;
        o.namePassword = inName;
        ASSERT_NO_FATAL_FAILURE(MakePosting(o));
        // The articles are the same in every case; only the NZB file differs.
        if (server.Port() == 0) ASSERT_NO_FATAL_FAILURE(Serve());
    }
};

TEST_F(NzbPassword, ThePasswordsOfTheNzbFileAreTriedBeforeTheOneGiven) {
    struct Case {
        const char* meta;
        const char* inName;
        int code;
    };
    const Case cases[] = {
        {"password", "", 0},  // in the head
        {"", "password", 0},  // at the end of the file name
        {"wrong", "", 1},     // none that fits; then `postproc --password` tries the NZB's first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.meta) + "/" + c.inName);
        ASSERT_NO_FATAL_FAILURE(Make(c.meta, c.inName));
        const Outcome r = Run(Download({}, true));
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        // The folder is named without the password.
        EXPECT_EQ(fs::exists(Out("stest2.txt")), c.code == 0) << r.out;
        EXPECT_EQ(Names(tmp.File("out")), std::set<std::string>{"sample"});
        if (c.code != 0) {
            const Outcome again =
                Run({"postproc", tmp.File("out/sample"), "--nzb", post.nzbPath, "--password", "password"});
            EXPECT_EQ(again.code, 0) << again.out << again.err;
            EXPECT_NE(again.out.find("wrong password"), std::string::npos) << again.out;
            EXPECT_TRUE(fs::exists(Out("stest2.txt"))) << again.out;
        }
        fs::remove_all(tmp.File("out"));
        fs::remove_all(tmp.File("posting"));
    }
}

// A 7z or ZIP archive in pieces ("sample.7z.001", ...) with a PAR2 set, under random names and
// with an article of a piece missing: the pieces are repaired and unpacked in place, once, and
// only the packed files are left, nothing hidden beside them.
class ArchivePieces : public GetRunner {
protected:
    using Archive = posting::PostingOptions::ArchiveOptions;
    void Check(Archive::Kind kind, const std::string& piece) {
        posting::PostingOptions o;
        o.files = 2;
        o.fileSize = 600000;
        o.segmentSize = 50000;
        o.par2 = true;
        o.archive.kind = kind;
        o.archive.pieceSize = 300000;
        o.obfuscation = posting::Obfuscation::Everything;
        ASSERT_NO_FATAL_FAILURE(MakePosting(o));
        Remove({File(piece).messageIds[2]});
        ASSERT_NO_FATAL_FAILURE(Serve());
        const Outcome r = Run(Download({}, true));
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("missing=1 "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Joining"), std::string::npos) << r.out;
        std::size_t unpacked = 0;
        for (std::size_t at = r.out.find("\narchive: "); at != std::string::npos;
             at = r.out.find("\narchive: ", at + 1))
            ++unpacked;
        EXPECT_EQ(unpacked, 1u) << r.out;
        std::set<std::string> packed;
        for (const auto& e : fs::directory_iterator(post.packedFolder)) {
            const std::string name = e.path().filename().string();
            packed.insert(name);
            EXPECT_TRUE(test::ReadFile(Out(name)) == test::ReadFile(e.path().string())) << name;
        }
        EXPECT_EQ(Names(tmp.File("out/sample")), packed) << r.out;
    }
};

TEST_F(ArchivePieces, SevenZip) {
    Check(Archive::kSevenZip, "sample.7z.002");
}

TEST_F(ArchivePieces, Zip) {
    Check(Archive::kZip, "sample.zip.002");
}

TEST_F(GetRunner, PlainFilesWithoutPar2OrArchiveThatArrivedWholeAreASuccess) {
    posting::PostingOptions o;
    o.files = 2;
    o.fileSize = 50000;
    o.obfuscation = posting::Obfuscation::Everything;
    ASSERT_NO_FATAL_FAILURE(MakePosting(o));
    ASSERT_NO_FATAL_FAILURE(Serve());
    const Outcome r = Run(Download({}, true));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("there is nothing to verify or unpack"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quivern
