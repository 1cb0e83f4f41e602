// FindArchives: archives known by their signatures, and volumes put in order by their headers.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "platform/paths.h"
#include "platform/text.h"
#include "postproc/rar/extract.h"

namespace quivern {

namespace {

enum class Kind { None, Rar4, Rar5, SevenZip, Zip };

// Reads at most 8 bytes. A file that cannot be opened, or that is shorter than a signature, is
// Kind::None.
Kind Sniff(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Kind::None;
    unsigned char b[8] = {};
    const ssize_t n = ::read(fd, b, sizeof b);
    ::close(fd);
    if (n >= 7 && std::memcmp(b, "Rar!\x1A\x07\x00", 7) == 0) return Kind::Rar4;
    if (n >= 8 && std::memcmp(b, "Rar!\x1A\x07\x01\x00", 8) == 0) return Kind::Rar5;
    if (n >= 6 && std::memcmp(b, "7z\xBC\xAF\x27\x1C", 6) == 0) return Kind::SevenZip;
    // A local file header, an empty archive, or the marker that opens the first piece of a
    // spanned archive.
    if (n >= 4 && b[0] == 'P' && b[1] == 'K' &&
        ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8) ||
         (b[2] == '0' && b[3] == '0')))
        return Kind::Zip;
    return Kind::None;
}

bool EndsWithIgnoreCase(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() &&
           EqualsIgnoreAsciiCase(std::string_view(s).substr(s.size() - tail.size()), tail);
}

// A RAR volume's place as its name tells it: "stem.partN.rar" is N, "stem.rar" 0, "stem.r00" 1,
// ... "stem.r99" 100, "stem.s00" 101. -1 when the name tells nothing.
struct TNameHint {
    std::string stem;
    int index = -1;
};

// The name is lowercased first, so the stem and the checks ignore case.
TNameHint RarNameHint(const std::string& path) {
    const std::string name = AsciiLower(FileNamePart(path));
    TNameHint hint;
    hint.stem = name;
    if (EndsWithIgnoreCase(name, ".rar")) {
        std::size_t d = name.size() - 4;
        std::size_t digits = d;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
            --digits;
        // The digits need ".part" right before them and may number at most 6. "movie.part03.rar"
        // gives stem "movie" and index 3. "movie2.rar" and "x.part.rar" fail the test and fall
        // through to index 0, with stems "movie2" and "x.part".
        if (digits < d && d - digits <= 6 && digits >= 5 && name.compare(digits - 5, 5, ".part") == 0) {
            hint.stem = name.substr(0, digits - 5);
            hint.index = std::stoi(name.substr(digits, d - digits));
            return hint;
        }
        hint.stem = name.substr(0, d);
        hint.index = 0;
        return hint;
    }
    if (name.size() >= 4 && name[name.size() - 4] == '.' && name[name.size() - 3] >= 'r' &&
        name[name.size() - 3] <= 'z' && std::isdigit(static_cast<unsigned char>(name[name.size() - 2])) &&
        std::isdigit(static_cast<unsigned char>(name[name.size() - 1]))) {
        hint.stem = name.substr(0, name.size() - 4);
        // The letter counts hundreds from 'r': "stem.s05" is (1 * 100) + 5 + 1 = 106.
        hint.index = (name[name.size() - 3] - 'r') * 100 + std::stoi(name.substr(name.size() - 2)) + 1;
    }
    return hint;
}

// `order` is the volume's position in the input paths, and FindArchives sorts its results by it.
struct TVolume {
    std::size_t order = 0;
    std::string path;
    ArchiveFormat format = ArchiveFormat::Rar4;
    rar::ArchiveFacts facts;
    TNameHint hint;
    // The header's first-volume flag or volume number 0 marks a first volume, and no volume may
    // follow one of these.
    bool First() const { return facts.firstVolume || facts.volumeNumber == 0; }
};

bool SamePiece(const rar::ArchiveFacts::Piece& a, const rar::ArchiveFacts::Piece& b) {
    // A piece split across two volumes is recognised as the same entry by its name, size and time.
    return a.name == b.name && a.size == b.size && a.mtime == b.mtime;
}

// How well `b` fits as the volume after `a`: 0 when it cannot follow, else higher for stronger
// evidence (volume numbers, then an entry split across the two, then the names).
int FollowScore(const TVolume& a, const TVolume& b) {
    if (a.format != b.format || b.First()) return 0;
    if (a.facts.endSeen && !a.facts.endSaysMore) return 0;  // a says it is the last volume
    // Example: volume numbers 2 and 3 give 8, an entry split across the two and matching gives 4,
    // and names part3 and part4 of one stem give 2, for 14. With no evidence at all, the score
    // stays 0 and the pair is never linked.
    int score = 0;
    if (a.facts.volumeNumber >= 0 && b.facts.volumeNumber >= 0) {
        if (b.facts.volumeNumber != a.facts.volumeNumber + 1) return 0;
        score += 8;
    }
    if (a.facts.hasPieces && b.facts.hasPieces) {
        // One volume must end inside an entry exactly when the other begins inside one.
        if (a.facts.lastPiece.splitAfter != b.facts.firstPiece.splitBefore) return 0;
        if (a.facts.lastPiece.splitAfter) {
            if (!SamePiece(a.facts.lastPiece, b.facts.firstPiece)) return 0;
            score += 4;
        }
    }
    if (a.hint.index >= 0 && b.hint.index >= 0 && a.hint.stem == b.hint.stem) {
        if (b.hint.index == a.hint.index + 1) score += 2;
    }
    return score;
}

// Links volumes greedily. Every pair that can follow is scored, and the strongest links are taken
// first, ties in input order. Each volume gets at most one successor and one predecessor, and a
// link that would close a loop is refused. The links therefore form separate paths, and each
// volume lies in exactly one chain; a volume with no links is a chain of one.
std::vector<std::vector<std::size_t>> ChainVolumes(const std::vector<TVolume>& vols) {
    struct Edge {
        int score;
        std::size_t from, to;
    };
    std::vector<Edge> edges;
    for (std::size_t a = 0; a < vols.size(); ++a)
        for (std::size_t b = 0; b < vols.size(); ++b)
            if (a != b)
                if (const int s = FollowScore(vols[a], vols[b]); s > 0) edges.push_back({s, a, b});
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge& x, const Edge& y) { return x.score > y.score; });
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> next(vols.size(), kNone), prev(vols.size(), kNone);
    for (const Edge& e : edges) {
        if (next[e.from] != kNone || prev[e.to] != kNone) continue;
        // No loops: the chain that `to` starts must not lead back to `from`.
        std::size_t walk = e.to;
        while (walk != kNone && walk != e.from)
            walk = next[walk];
        if (walk == e.from) continue;
        next[e.from] = e.to;
        prev[e.to] = e.from;
    }
    std::vector<std::vector<std::size_t>> chains;
    // A chain starts at each volume that has no predecessor.
    for (std::size_t i = 0; i < vols.size(); ++i) {
        if (prev[i] != kNone) continue;
        std::vector<std::size_t> chain;
        for (std::size_t k = i; k != kNone; k = next[k])
            chain.push_back(k);
        chains.push_back(std::move(chain));
    }
    return chains;
}

// The pieces "stem.001", "stem.002", ... that follow `first` (whose name ends in a number 1),
// found among `known` or beside it; empty when `first` is no first piece.
std::vector<std::string> NumberedPieces(const std::string& first, const std::set<std::string>& known) {
    // The last dot must lie in the file name: in "dir.v1/file" it lies in a folder, so there is no
    // numbered piece.
    const std::size_t dot = first.find_last_of('.');
    if (dot == std::string::npos || dot + 1 >= first.size() || first.find('/', dot) != std::string::npos)
        return {};
    const std::string digits = first.substr(dot + 1);
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        digits.size() > 6 || std::stoi(digits) != 1)
        return {};
    std::vector<std::string> pieces{first};
    for (int k = 2;; ++k) {
        std::string n = std::to_string(k);
        // The number is padded to the width of the first piece's number: "a.7z.001" is followed by
        // "a.7z.002", and "a.1" by "a.2" up to "a.10".
        if (n.size() < digits.size()) n.insert(0, digits.size() - n.size(), '0');
        const std::string next = first.substr(0, dot + 1) + n;
        // A piece counts when it is among the given paths or exists on disk. The first gap ends
        // the list.
        if (known.count(next) == 0 && !FileExists(next)) break;
        pieces.push_back(next);
    }
    return pieces;
}

// "stem.z01", "stem.z02", ..., "stem.zip" when `first` is the ".z01" piece of a spanned archive.
std::vector<std::string> SpannedPieces(const std::string& first, const std::set<std::string>& known) {
    if (!EndsWithIgnoreCase(first, ".z01")) return {};
    const std::string stem = first.substr(0, first.size() - 4);
    // The case of the letter in ".z01" decides the case of every later extension, ".zip" included.
    const bool upper = first[first.size() - 3] == 'Z';
    std::vector<std::string> pieces{first};
    // With %02d, pieces run from ".z02" to ".z999", which fits `ext`.
    for (int k = 2; k < 1000; ++k) {
        char ext[8];
        std::snprintf(ext, sizeof ext, ".%c%02d", upper ? 'Z' : 'z', k);
        const std::string next = stem + ext;
        if (known.count(next) == 0 && !FileExists(next)) break;
        pieces.push_back(next);
    }
    // The ".zip" piece always closes the list.
    pieces.push_back(stem + (upper ? ".ZIP" : ".zip"));
    return pieces;
}

// A ".zip" with a ".z01" beside it, in either case, is the last piece of a spanned set.
bool IsSpannedLast(const std::string& path, const std::set<std::string>& known) {
    if (!EndsWithIgnoreCase(path, ".zip")) return false;
    const std::string stem = path.substr(0, path.size() - 4);
    for (const char* ext : {".z01", ".Z01"})
        if (known.count(stem + ext) != 0 || FileExists(stem + ext)) return true;
    return false;
}

}  // namespace

std::vector<TArchive> FindArchives(const std::vector<std::string>& paths) {
    const std::set<std::string> known(paths.begin(), paths.end());
    std::vector<std::pair<std::size_t, TArchive>> found;  // (order of the first volume, archive)
    std::vector<TVolume> volumes;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        // A path given twice is taken once.
        if (!seen.insert(path).second) continue;
        const Kind kind = Sniff(path);
        if (kind == Kind::SevenZip || kind == Kind::Zip) {
            const ArchiveFormat format = kind == Kind::Zip ? ArchiveFormat::Zip : ArchiveFormat::SevenZip;
            // The last piece of a spanned set is skipped, because its ".z01" piece yields the
            // whole set.
            if (kind == Kind::Zip && IsSpannedLast(path, known)) continue;  // found from its ".z01"
            std::vector<std::string> pieces = NumberedPieces(path, known);
            if (pieces.empty() && kind == Kind::Zip) pieces = SpannedPieces(path, known);
            if (pieces.empty()) pieces.push_back(path);
            found.push_back({i, TArchive{format, std::move(pieces)}});
            continue;
        }
        if (kind != Kind::Rar4 && kind != Kind::Rar5) continue;
        TVolume v;
        v.order = i;
        v.path = path;
        v.format = kind == Kind::Rar4 ? ArchiveFormat::Rar4 : ArchiveFormat::Rar5;
        {
            // The stream is closed at the end of this block. When it cannot open or scan the file,
            // v.facts keeps its defaults, and the file then counts as a single-volume archive.
            auto state = std::make_shared<rar::CRarCryptoState>();
            rar::CVolumeStream scan(path, state, false, true, &v.facts);
            if (scan.Open()) scan.Scan();
        }
        // RAR 5 headers encrypted hide even the volume flag: the names have to place them.
        if (!v.facts.volume && !(v.facts.headersEncrypted && v.format == ArchiveFormat::Rar5)) {
            found.push_back({i, TArchive{v.format, {path}}});
            continue;
        }
        v.hint = RarNameHint(path);
        volumes.push_back(std::move(v));
    }
    // Each chain becomes one archive, in the format of its first volume and placed at that
    // volume's input position.
    for (const auto& chain : ChainVolumes(volumes)) {
        TArchive archive{volumes[chain.front()].format, {}};
        for (std::size_t k : chain)
            archive.volumes.push_back(volumes[k].path);
        found.push_back({volumes[chain.front()].order, std::move(archive)});
    }
    // Puts the archives in the order of their first volumes in the input.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TArchive> out;
    for (auto& f : found)
        out.push_back(std::move(f.second));
    return out;
}

}  // namespace quivern
