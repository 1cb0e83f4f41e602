// quivern-mkposting: writes a sample posting (articles for the local news server and its NZB).
// Usage: quivern-mkposting DIR [--name N] [--files N] [--size BYTES] [--segment BYTES] [--par2] [--sfv]
//                           [--group G] [--seed S] [--obfuscate data|par2|all] [--sets N]
//                           [--nzb-password PW] [--name-password PW] [--file PATH]...
//                           [--archive 7z|zip|zip-spanned] [--archive-piece BYTES] [--archive-compress]
//                           [--archive-password PW]
//
// --file posts that file under its own name instead of random ones (repeatable, in that order).
// --obfuscate posts under random names after the PAR2 set was made: the data files only, every
// file keeping ".par2" on the PAR2 files, or every file without any extension. --sets N splits the
// files into N sets, each with a PAR2 set of its own (with --par2).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "posting.h"

namespace {

// The files of `o` split into `count` sets of their own, each named after the posting.
void SplitIntoSets(quivern::posting::PostingOptions& o, int count) {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ o.seed;
    for (int s = 0; s < count; ++s) {
        quivern::posting::PostingSet set;
        set.name = o.name + "-set" + std::to_string(s + 1);
        set.par2 = o.par2;
        set.recoveryFiles = o.recoveryFiles;
        for (int i = s; i < o.files; i += count) {
            std::string content(static_cast<std::size_t>(o.fileSize), '\0');
            for (auto& c : content) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                c = static_cast<char>(state);
            }
            char name[160];
            std::snprintf(name, sizeof name, "%s.part%02d.bin", set.name.c_str(), i / count + 1);
            set.files.emplace_back(name, std::move(content));
        }
        o.sets.push_back(std::move(set));
    }
}

}  // namespace

int main(int argc, char** argv) {
    quivern::posting::PostingOptions o;
    int sets = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--name" && (v = next())) {
            o.name = v;
        } else if (a == "--files" && (v = next())) {
            o.files = std::atoi(v);
        } else if (a == "--size" && (v = next())) {
            o.fileSize = std::strtoull(v, nullptr, 10);
        } else if (a == "--segment" && (v = next())) {
            o.segmentSize = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        } else if (a == "--group" && (v = next())) {
            o.group = v;
        } else if (a == "--seed" && (v = next())) {
            o.seed = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        } else if (a == "--archive" && (v = next())) {
            const std::string kind = v;
            using A = quivern::posting::PostingOptions::ArchiveOptions;
            o.archive.kind = kind == "7z"            ? A::kSevenZip
                             : kind == "zip"         ? A::kZip
                             : kind == "zip-spanned" ? A::kZipSpanned
                                                     : A::kNone;
            if (o.archive.kind == A::kNone) {
                std::fprintf(stderr, "quivern-mkposting: --archive takes 7z, zip or zip-spanned\n");
                return 2;
            }
        } else if (a == "--archive-piece" && (v = next())) {
            o.archive.pieceSize = std::strtoull(v, nullptr, 10);
        } else if (a == "--archive-compress") {
            o.archive.compress = true;
        } else if (a == "--archive-password" && (v = next())) {
            o.archive.password = v;
        } else if (a == "--obfuscate" && (v = next())) {
            const std::string mode = v;
            if (mode == "data") {
                o.obfuscation = quivern::posting::Obfuscation::DataFiles;
            } else if (mode == "par2") {
                o.obfuscation = quivern::posting::Obfuscation::KeepPar2Suffix;
            } else if (mode == "all") {
                o.obfuscation = quivern::posting::Obfuscation::Everything;
            } else {
                std::fprintf(stderr, "quivern-mkposting: --obfuscate takes data, par2 or all\n");
                return 2;
            }
        } else if (a == "--sets" && (v = next())) {
            sets = std::atoi(v);
        } else if (a == "--nzb-password" && (v = next())) {
            o.nzbPassword = v;
        } else if (a == "--name-password" && (v = next())) {
            o.namePassword = v;
        } else if (a == "--file" && (v = next())) {
            std::ifstream in(v, std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            if (!in) {
                std::fprintf(stderr, "quivern-mkposting: cannot read %s\n", v);
                return 1;
            }
            const std::string path = v;
            o.inputFiles.emplace_back(path.substr(path.find_last_of('/') + 1), content.str());
        } else if (a == "--par2") {
            o.par2 = true;
        } else if (a == "--sfv") {
            o.sfv = true;
        } else if (a[0] != '-' && o.folder.empty()) {
            o.folder = a;
        } else {
            std::fprintf(stderr,
                         "usage: quivern-mkposting DIR [--name N] [--files N] [--size BYTES] "
                         "[--segment BYTES] [--par2] [--sfv] [--group G] [--seed S] "
                         "[--obfuscate data|par2|all] [--sets N] [--nzb-password PW] [--name-password PW] "
                         "[--file PATH]... [--archive 7z|zip|zip-spanned] [--archive-piece BYTES] "
                         "[--archive-compress] [--archive-password PW]\n");
            return 2;
        }
    }
    if (o.folder.empty() || o.files < 1 || o.segmentSize == 0) {
        std::fprintf(stderr,
                     "quivern-mkposting: a folder, at least one file and a segment size are needed\n");
        return 2;
    }
    if (sets > 1 && o.archive.kind != quivern::posting::PostingOptions::ArchiveOptions::kNone) {
        // Each set is made of plain files; an archive beside them would be packed from nothing.
        std::fprintf(stderr, "quivern-mkposting: --sets and --archive cannot be combined\n");
        return 2;
    }
    if (sets > 1) SplitIntoSets(o, sets);
    quivern::posting::Posting p;
    std::string error;
    if (!quivern::posting::MakePosting(o, p, &error)) {
        std::fprintf(stderr, "quivern-mkposting: %s\n", error.c_str());
        return 1;
    }
    std::printf("nzb=%s\narticles=%s\nfiles=%zu\narticle_bytes=%llu\n", p.nzbPath.c_str(),
                p.articleFolder.c_str(), p.files.size(), static_cast<unsigned long long>(p.articleBytes));
    return 0;
}
