/*
 * Sorts the files of a download folder into PAR2 recovery sets by their content, then gives set
 * members and PAR2 files back usable names. ScanPar2File reads a PAR2 file's packets without
 * trusting its name, checking each critical packet's MD5 and skipping past damage.
 * SortPostingFiles groups PAR2 files by set ID, matches other files to members by length and
 * first-16 KiB MD5 (FingerprintFile), and hands what is left to PlaceUnmatched. RestoreSetNames
 * works on that result, renaming members to their described names and, when par2 could not find
 * the PAR2 files by their names, renaming those after a stem the members share; no rename ever
 * replaces an existing file.
 */
#include "postproc/posting_sets.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "assembly/written_files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "postproc/file_choice.h"
#include "postproc/par2_packet.h"
#include "postproc/par2_volumes.h"

namespace quivern {

namespace fs = std::filesystem;

namespace {

using namespace par2;

// The packet type of a PAR2 recovery slice, compared byte for byte with the type field of a
// header.
constexpr char kRecoveryType[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0',
                                    'R', 'e', 'c', 'v', 'S', 'l', 'i', 'c'};
// Critical packets are small; a larger one that is not recovery data is passed over unread.
constexpr std::uint64_t kMaxCriticalPacket = 16u << 20;
// How far past damage the next packet is looked for in one read.
constexpr std::size_t kResyncChunk = 64u << 10;

// Loops because pread may return fewer bytes than asked; an interrupted call is retried, while end
// of file (0) or any other error gives false, so a true result means all `length` bytes were read.
bool ReadAt(int fd, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, buffer + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

class CFd {
public:
    // O_NOFOLLOW makes a symbolic link fail to open, so callers that check Get() < 0 never read
    // through a link.
    explicit CFd(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {}
    ~CFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// The offset of the next packet header at or after `from`, or `size` when there is none.
std::uint64_t NextMagic(int fd, std::uint64_t from, std::uint64_t size) {
    // Each read covers one step plus the magic's length, so a magic that straddles two steps is
    // still found in the later read's overlap.
    std::vector<std::uint8_t> chunk(kResyncChunk + sizeof kMagic);
    while (from + sizeof kMagic <= size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - from));
        if (!ReadAt(fd, chunk.data(), want, from)) return size;
        const auto* hit =
            static_cast<const std::uint8_t*>(::memmem(chunk.data(), want, kMagic, sizeof kMagic));
        if (hit != nullptr) return from + static_cast<std::uint64_t>(hit - chunk.data());
        // A short read means the file's end was inside this chunk and held no magic.
        if (want < chunk.size()) return size;
        from += kResyncChunk;
    }
    return size;
}

bool IsRegularFile(const std::string& path, std::uint64_t* size = nullptr) {
    struct stat st {};
    // lstat, not stat: a symbolic link counts as no regular file here.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

std::string LowerName(std::string_view path) {
    return AsciiLower(FileNamePart(path));
}

// Renames without ever replacing what is at `to`; errno is kept on failure.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the check and the rename one step, failing with EEXIST instead of
    // overwriting.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

enum class RenameOutcome { Renamed, SameFileThere, Conflict, Failed };

// Moves `from` to `to` unless a file is there already: the same file (by fingerprint) or another.
RenameOutcome MoveTo(const std::string& from, const std::string& to) {
    if (RenameNoReplace(from, to)) {
        RenameWrittenFile(from, to);
        return RenameOutcome::Renamed;
    }
    // errno must be read right here, before the fingerprinting below can change it;
    // RestoreSetNames prints it for a Failed outcome.
    if (errno != EEXIST) return RenameOutcome::Failed;
    TFileFingerprint there, here;
    // SameFileThere needs both files to fingerprint alike: same size and same MD5 of their first
    // bytes.
    if (IsRegularFile(to) && FingerprintFile(to, there) && FingerprintFile(from, here) && there == here)
        return RenameOutcome::SameFileThere;
    return RenameOutcome::Conflict;
}

std::string Par2VolumeName(const std::string& base, std::uint32_t first, std::uint32_t count) {
    // The numbers are zero-padded to at least three digits, wider when first+count needs it: base
    // "movie", first 0, count 3 gives movie.vol000+003.par2; first 1000, count 24 (sum 1024) gives
    // movie.vol1000+0024.par2.
    const std::size_t width = std::max<std::size_t>(3, std::to_string(first + count).size());
    auto pad = [width](std::uint32_t v) {
        std::string s = std::to_string(v);
        return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
    };
    return base + ".vol" + pad(first) + "+" + pad(count) + ".par2";
}

// The stem the member names share ("movie" for movie.part01.rar and movie.part02.rar).
std::string CommonStem(const std::vector<TSetMember>& members) {
    std::string prefix;
    bool first = true;
    for (const TSetMember& m : members) {
        // Unsafe names take no part, so one odd member cannot shorten the prefix to nothing.
        if (!IsSafeSetName(m.m_name)) continue;
        if (first) {
            prefix = m.m_name;
            first = false;
            continue;
        }
        std::size_t n = 0;
        while (n < prefix.size() && n < m.m_name.size() && prefix[n] == m.m_name[n])
            ++n;
        prefix.resize(n);
    }
    // Cuts back to the last dot of the common prefix: movie.part01.rar and movie.part02.rar share
    // movie.part0, which becomes movie.
    const auto dot = prefix.find_last_of('.');
    if (dot != std::string::npos) prefix.resize(dot);
    // Trailing separators go too: a_1.rar and a_2.rar share a_, which becomes a; an empty or
    // unsafe result gives an empty string.
    while (!prefix.empty() && std::string_view(" ._-").find(prefix.back()) != std::string_view::npos)
        prefix.pop_back();
    return IsSafeSetName(prefix) ? prefix : std::string();
}

// True when par2, given the index, finds every PAR2 file of the set by its name already, and
// that name is no random one: a member's name begins with it, or no member had to be given its
// name back (a posting under its real names keeps the names its poster gave the PAR2 files).
bool ParNamesUsable(const TPostingSet& set, bool membersRenamed) {
    if (set.m_indexPath.empty()) return false;
    const std::string index(FileNamePart(set.m_indexPath));
    // The index must end in .par2 (checked without regard to case) and have more than that
    // extension, since its stem is the name par2 looks for.
    if (index.size() <= 5 || !EqualsIgnoreAsciiCase(FileExtension(index), ".par2")) return false;
    std::string base = index.substr(0, index.size() - 5);
    // For an index that is itself a recovery volume, the stem is the set name parsed from the
    // volume name, not everything before .par2.
    if (const auto v = ParseRecoveryVolumeName(index)) base = v->m_setName;
    const bool named = std::any_of(set.m_members.begin(), set.m_members.end(), [&](const TSetMember& m) {
        return m.m_name.size() >= base.size() &&
               EqualsIgnoreAsciiCase(std::string_view(m.m_name).substr(0, base.size()), base);
    });
    // With no member starting with the stem, the names are trusted only when no member was renamed
    // or the set has no members.
    if (!named && !set.m_members.empty() && membersRenamed) return false;
    // Every other PAR2 file must be a recovery volume named after the same stem; a copy under any
    // other name makes the names unusable.
    for (const std::string& path : set.m_parFiles) {
        if (path == set.m_indexPath) continue;
        const auto v = ParseRecoveryVolumeName(FileNamePart(path));
        if (!v || v->m_setName != base) return false;
    }
    return true;
}

}  // namespace

// The first packet whose MD5 checks out fixes the set ID; packets of other sets are passed over
// afterwards. The result is true only when such a packet was found.
bool ScanPar2File(const std::string& path, TPar2FileFacts& facts) {
    facts = TPar2FileFacts{};
    CFd file(path);
    struct stat st {};
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::set<Par2Id> described;
    std::vector<std::uint8_t> packet;
    std::uint64_t pos = 0;
    // Each header gives the length of its packet; a header that is not the magic, is shorter than
    // a header, is not a multiple of four or runs past the file's end is taken as damage, and the
    // search resumes one byte later.
    while (pos + kHeader <= size) {
        std::uint8_t header[kHeader];
        if (!ReadAt(file.Get(), header, kHeader, pos)) break;
        const std::uint64_t length = Le64(header + 8);
        if (std::memcmp(header, kMagic, 8) != 0 || length < kHeader || length % 4 != 0 ||
            length > size - pos) {
            pos = NextMagic(file.Get(), pos + 1, size);
            continue;
        }
        Par2Id setId;
        std::memcpy(setId.data(), header + 32, 16);
        // Until a set ID is fixed, every packet counts as one of this set.
        const bool ofThisSet = !facts.m_valid || setId == facts.m_setId;
        if (std::memcmp(header + 48, kRecoveryType, 16) == 0) {
            // Recovery data is not read: its header and exponent are enough here.
            std::uint8_t exponent[4];
            if (ofThisSet && length >= kHeader + 4 && ReadAt(file.Get(), exponent, 4, pos + kHeader)) {
                // Only the first recovery packet's exponent is kept: it is the first number of a
                // volume name built by Par2VolumeName.
                if (facts.m_recoveryBlocks == 0) facts.m_firstExponent = Le32(exponent);
                ++facts.m_recoveryBlocks;
            }
            pos += length;
            continue;
        }
        // Such a packet is stepped over on its stated length without its MD5 being checked.
        if (length > kMaxCriticalPacket) {
            pos += length;
            continue;
        }
        packet.resize(static_cast<std::size_t>(length));
        std::uint8_t hash[16];
        // The packet's MD5 covers everything from byte 32 (the set ID) to its end and is stored at
        // bytes 16 to 31; a mismatch counts as damage.
        if (!ReadAt(file.Get(), packet.data(), packet.size(), pos) ||
            !Md5(packet.data() + 32, packet.size() - 32, hash) ||
            std::memcmp(hash, packet.data() + 16, 16) != 0) {
            pos = NextMagic(file.Get(), pos + 1, size);
            continue;
        }
        pos += length;
        // The position has already moved past this packet, so skipping here loses nothing.
        if (!ofThisSet) continue;
        if (!facts.m_valid) {
            facts.m_valid = true;
            facts.m_setId = setId;
        }
        const std::uint8_t* body = packet.data() + kHeader;
        const std::size_t bodyLength = packet.size() - kHeader;
        // Only the first usable main packet is taken: its block size, then a file count and that
        // many 16-byte file IDs.
        if (std::memcmp(header + 48, kMainType, 16) == 0 && bodyLength >= 12 && facts.m_blockSize == 0) {
            const std::uint32_t count = Le32(body + 8);
            // The count is checked in 64 bits against the body, so a huge count cannot read past
            // the packet; a zero block size rejects the packet too.
            if (12 + static_cast<std::uint64_t>(count) * 16 > bodyLength || Le64(body) == 0) continue;
            facts.m_blockSize = Le64(body);
            for (std::uint32_t i = 0; i < count; ++i) {
                Par2Id id;
                std::memcpy(id.data(), body + 12 + 16 * i, 16);
                facts.m_mainFiles.push_back(id);
            }
        } else if (std::memcmp(header + 48, kFileDescType, 16) == 0 && bodyLength >= 56) {
            TPar2FileFacts::TDescription d;
            std::memcpy(d.m_id.data(), body, 16);
            // A file ID described twice keeps its first description.
            if (!described.insert(d.m_id).second) continue;
            std::memcpy(d.m_md5First16k.data(), body + 32, 16);
            d.m_length = Le64(body + 48);
            d.m_name.assign(reinterpret_cast<const char*>(body + 56), bodyLength - 56);
            // Trailing NUL padding is cut off; a name of NULs only becomes empty, since npos + 1
            // wraps to 0.
            d.m_name.erase(d.m_name.find_last_not_of('\0') + 1);
            facts.m_descriptions.push_back(std::move(d));
        }
    }
    return facts.m_valid;
}

bool FingerprintFile(const std::string& path, TFileFingerprint& out) {
    CFd file(path);
    struct stat st {};
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.m_size = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t buffer[kFirstBytes];
    // A file shorter than kFirstBytes is hashed whole; an empty one hashes zero bytes and still
    // succeeds.
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(out.m_size, kFirstBytes));
    return ReadAt(file.Get(), buffer, first, 0) && Md5(buffer, first, out.m_md5First16k.data());
}

bool IsSafeSetName(const std::string& name) {
    // Refuses names that are empty, longer than 255 bytes, . or .., or that hold a control
    // character or a path separator, so a name from a PAR2 file stays one entry in the set's
    // folder.
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

namespace {

// Set members by their length and the MD5 of their first 16 KiB: the set's index, the member's.
using TMembersByPrint =
    std::map<std::pair<std::uint64_t, std::array<std::uint8_t, 16>>, std::pair<std::size_t, std::size_t>>;

// Where each set's members belong under their names, beside the set's index.
std::set<std::string> MemberPaths(const TPostingFiles& files) {
    // Members without an index or with an unsafe name have no place and are left out.
    std::set<std::string> paths;
    for (const TPostingSet& set : files.m_sets)
        for (const TSetMember& m : set.m_members)
            if (!set.m_indexPath.empty() && IsSafeSetName(m.m_name))
                paths.insert(JoinPath(FolderOf(set.m_indexPath), m.m_name));
    return paths;
}

// A member's name with ".1" to ".99" appended is what par2 moved aside before writing the
// member anew: a repair that was cut off left it, and the next repair takes it up itself.
bool IsRepairBackup(const std::string& path, const std::set<std::string>& memberPaths) {
    // The suffix after the last dot must be one or two digits without a leading zero: x.rar.1 and
    // x.rar.99 pass, x.rar.0, x.rar.05 and x.rar.100 do not.
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || path.size() - dot < 2 || path.size() - dot > 3 || path[dot + 1] == '0')
        return false;
    for (std::size_t i = dot + 1; i < path.size(); ++i)
        if (path[i] < '0' || path[i] > '9') return false;
    return memberPaths.count(path.substr(0, dot)) != 0;
}

// The files that matched no member: damaged copies, members already under their names, extra
// files for the sets that lack a member, and the loose files of the posting.
void PlaceUnmatched(TPostingFiles& out, const TMembersByPrint& byPrint,
                    std::vector<std::pair<std::string, FileKind>>& unmatched) {
    // A file that begins like a member but is not as long is a damaged copy of it.
    std::map<std::array<std::uint8_t, 16>, std::size_t> byFirst16k;
    // When two members share a first-16 KiB MD5, emplace keeps the first one's set.
    for (const auto& [print, where] : byPrint)
        byFirst16k.emplace(print.second, where.first);
    for (const auto& [path, kind] : unmatched) {
        TFileFingerprint print;
        // Files shorter than kFirstBytes are left out, since their hash does not cover a member's
        // full first bytes.
        if (!FingerprintFile(path, print) || print.m_size < kFirstBytes) continue;
        // Such a file is listed as a copy but stays unmatched, so the steps below still place it.
        if (const auto hit = byFirst16k.find(print.m_md5First16k); hit != byFirst16k.end())
            out.m_sets[hit->second].m_copies.push_back(path);
    }
    // A member may be there under its name already: not among the downloads (renamed before), or
    // damaged there (par2 mends it in place).
    for (TPostingSet& set : out.m_sets) {
        if (set.m_indexPath.empty()) continue;
        for (TSetMember& member : set.m_members) {
            // Only members still without a file and with a safe name are looked up at their named
            // place.
            if (!member.m_path.empty() || !IsSafeSetName(member.m_name)) continue;
            const std::string there = JoinPath(FolderOf(set.m_indexPath), member.m_name);
            if (!IsRegularFile(there)) continue;
            member.m_path = there;
            unmatched.erase(std::remove_if(unmatched.begin(), unmatched.end(),
                                           [&](const auto& u) { return u.first == there; }),
                            unmatched.end());
        }
    }
    // Files that are no member may be damaged members: a set that lacks one searches them.
    for (TPostingSet& set : out.m_sets) {
        // Every remaining unmatched file becomes an extra file of each set that lacks a member,
        // and all of them are also listed as loose below.
        const bool lacking = std::any_of(set.m_members.begin(), set.m_members.end(),
                                         [](const TSetMember& m) { return m.m_path.empty(); });
        if (!lacking) continue;
        for (const auto& [path, kind] : unmatched)
            set.m_extraFiles.push_back(path);
    }
    for (auto& [path, kind] : unmatched)
        out.m_loose.push_back({path, kind});
}

}  // namespace

// Duplicate paths and non-regular files are skipped; PAR2 files found by content group into sets
// by set ID, in the order their first file was met.
TPostingFiles SortPostingFiles(const std::vector<std::string>& paths) {
    TPostingFiles out;
    std::map<Par2Id, std::size_t> setIndex;
    std::map<Par2Id, std::map<Par2Id, TPar2FileFacts::TDescription>> descriptions;
    std::map<Par2Id, std::vector<Par2Id>> mainFiles;
    std::map<std::string, std::uint64_t> parSizes;
    std::set<std::string> seen;

    // The first file of a set that carries a main packet gives the set its block size and member
    // list; descriptions merge by file ID with the first kept, and recovery blocks add up over all
    // files.
    auto addParFile = [&](const std::string& path, TPar2FileFacts& facts, std::uint64_t size) {
        auto [it, added] = setIndex.emplace(facts.m_setId, out.m_sets.size());
        if (added) {
            out.m_sets.emplace_back();
            out.m_sets.back().m_setId = facts.m_setId;
        }
        TPostingSet& set = out.m_sets[it->second];
        if (set.m_blockSize == 0 && facts.m_blockSize != 0) {
            set.m_blockSize = facts.m_blockSize;
            mainFiles[facts.m_setId] = facts.m_mainFiles;
        }
        for (auto& d : facts.m_descriptions)
            descriptions[facts.m_setId].emplace(d.m_id, d);
        set.m_parFiles.push_back(path);
        set.m_recoveryBlocks += facts.m_recoveryBlocks;
        parSizes[path] = size;
    };

    std::vector<std::pair<std::string, FileKind>> others;
    for (const std::string& path : paths) {
        std::uint64_t size = 0;
        if (!seen.insert(path).second || !IsRegularFile(path, &size)) continue;
        const FileKind kind = SniffFileKind(path);
        TPar2FileFacts facts;
        if (kind == FileKind::Par2 && ScanPar2File(path, facts)) {
            addParFile(path, facts, size);
        } else {
            others.emplace_back(path, kind);
        }
    }
    // PAR2 files of these sets that were not among the paths (renamed by an earlier run) are
    // found beside the others by their names.
    std::set<std::string> folders;
    for (const TPostingSet& set : out.m_sets)
        for (const std::string& p : set.m_parFiles)
            folders.insert(FolderOf(p));
    // Only files whose lower-case name contains .par2 are scanned here, and only those of a set
    // already found are added; unknown sets stay out.
    for (const std::string& folder : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string path = it->path().string();
            std::uint64_t size = 0;
            if (seen.count(path) != 0 || LowerName(path).find(".par2") == std::string::npos ||
                !IsRegularFile(path, &size) || SniffFileKind(path) != FileKind::Par2)
                continue;
            TPar2FileFacts facts;
            if (ScanPar2File(path, facts) && setIndex.count(facts.m_setId) != 0) {
                seen.insert(path);
                addParFile(path, facts, size);
            }
        }
    }

    // Each set's members by fingerprint; the index is its smallest PAR2 file.
    TMembersByPrint byPrint;
    for (std::size_t s = 0; s < out.m_sets.size(); ++s) {
        TPostingSet& set = out.m_sets[s];
        const auto& known = descriptions[set.m_setId];
        // Members follow the main packet's order; one without a description keeps an empty name
        // and no fingerprint, so no file can match it.
        for (const Par2Id& id : mainFiles[set.m_setId]) {
            const auto d = known.find(id);
            TSetMember member;
            if (d != known.end()) {
                member.m_name = d->second.m_name;
                member.m_length = d->second.m_length;
                // A second member with the same length and first-16 KiB MD5 is not entered; files
                // matching that print go to the first.
                byPrint.emplace(std::make_pair(d->second.m_length, d->second.m_md5First16k),
                                std::make_pair(s, set.m_members.size()));
            }
            set.m_members.push_back(std::move(member));
        }
        // stable_sort keeps the earlier file first among equal sizes, so the index is the first
        // smallest PAR2 file met.
        std::stable_sort(
            set.m_parFiles.begin(), set.m_parFiles.end(),
            [&](const std::string& a, const std::string& b) { return parSizes[a] < parSizes[b]; });
        if (!set.m_parFiles.empty()) set.m_indexPath = set.m_parFiles.front();
    }

    // A file already under its member's name is taken first, so a copy elsewhere is the extra.
    struct TOther {
        std::string path;
        FileKind kind;
        bool printed;
        TFileFingerprint print;
        bool named = false;
    };
    const std::set<std::string> memberPaths = MemberPaths(out);
    std::vector<TOther> candidates;
    for (auto& [path, kind] : others) {
        // Files par2 moved aside during a cut-off repair are dropped altogether, neither member,
        // extra nor loose.
        if (IsRepairBackup(path, memberPaths)) continue;
        TOther o{path, kind, false, {}};
        o.printed = FingerprintFile(path, o.print);
        if (o.printed) {
            const auto hit = byPrint.find({o.print.m_size, o.print.m_md5First16k});
            o.named =
                hit != byPrint.end() &&
                out.m_sets[hit->second.first].m_members[hit->second.second].m_name == FileNamePart(path);
        }
        candidates.push_back(std::move(o));
    }
    // Files already under their member's name go first: with movie.rar and a renamed copy of it,
    // movie.rar becomes the member and the copy an extra file.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TOther& a, const TOther& b) { return a.named && !b.named; });
    std::vector<std::pair<std::string, FileKind>> unmatched;
    for (const TOther& o : candidates) {
        const auto hit = o.printed ? byPrint.find({o.print.m_size, o.print.m_md5First16k}) : byPrint.end();
        if (hit == byPrint.end()) {
            unmatched.emplace_back(o.path, o.kind);
            continue;
        }
        TPostingSet& set = out.m_sets[hit->second.first];
        TSetMember& member = set.m_members[hit->second.second];
        // A member that already has a file gets later matches as extra files and copies.
        if (member.m_path.empty()) {
            member.m_path = o.path;
        } else {
            set.m_extraFiles.push_back(o.path);
            set.m_copies.push_back(o.path);
        }
    }
    // Must come after all fingerprint matching, since it works on the files no print claimed.
    PlaceUnmatched(out, byPrint, unmatched);
    return out;
}

// Renames members into their own current folder; members without a file or already under their
// name are left. PAR2 files are renamed only when ParNamesUsable says their names would not work.
void RestoreSetNames(TPostingFiles& files, const std::string& fallbackBase) {
    for (TPostingSet& set : files.m_sets) {
        bool membersRenamed = false;
        for (TSetMember& member : set.m_members) {
            // An unsafe or empty name is reported and never used as a path.
            if (!IsSafeSetName(member.m_name)) {
                set.m_problems.push_back(member.m_name.empty() ? "a file without a description"
                                                               : "refused name \"" + member.m_name + "\"");
                continue;
            }
            if (member.m_path.empty() || FileNamePart(member.m_path) == member.m_name) continue;
            const std::string target = JoinPath(FolderOf(member.m_path), member.m_name);
            switch (MoveTo(member.m_path, target)) {
                case RenameOutcome::Renamed:
                    files.m_renamed.emplace_back(member.m_path, target);
                    member.m_path = target;
                    membersRenamed = true;
                    break;
                // The same file is at the target already: the member now points there and the
                // download becomes an extra file and copy.
                case RenameOutcome::SameFileThere:
                    membersRenamed = true;
                    set.m_extraFiles.push_back(member.m_path);
                    set.m_copies.push_back(member.m_path);
                    member.m_path = target;
                    break;
                case RenameOutcome::Conflict:
                    set.m_problems.push_back("\"" + member.m_name + "\" is already there and differs");
                    break;
                // MoveTo returns Failed right after the rename, so errno here is still the
                // rename's.
                case RenameOutcome::Failed:
                    set.m_problems.push_back("\"" + std::string(FileNamePart(member.m_path)) +
                                             "\" cannot be renamed to \"" + member.m_name +
                                             "\": " + std::strerror(errno));
                    break;
            }
        }
        // Sets without PAR2 files or whose PAR2 names already work keep them.
        if (set.m_parFiles.empty() || ParNamesUsable(set, membersRenamed)) continue;

        std::string base = CommonStem(set.m_members);
        // Without a shared stem the fallback is used if safe, otherwise recovery.
        if (base.empty()) base = IsSafeSetName(fallbackBase) ? fallbackBase : std::string("recovery");
        const std::string folder = FolderOf(set.m_indexPath);
        int copies = 0;
        for (std::string& path : set.m_parFiles) {
            TPar2FileFacts facts;
            if (!ScanPar2File(path, facts)) continue;
            std::string name;
            // Index becomes base.par2, a file with recovery blocks a volume name from its first
            // exponent and block count, and any other PAR2 file base.copyN.par2 with N counting
            // from 1.
            if (path == set.m_indexPath)
                name = base + ".par2";
            else if (facts.m_recoveryBlocks != 0)
                name = Par2VolumeName(base, facts.m_firstExponent, facts.m_recoveryBlocks);
            else
                name = base + ".copy" + std::to_string(++copies) + ".par2";
            if (FileNamePart(path) == name) continue;
            const std::string target = JoinPath(folder, name);
            const std::string before = path;
            const RenameOutcome moved = MoveTo(path, target);
            if (moved == RenameOutcome::Renamed) {
                files.m_renamed.emplace_back(before, target);
                if (set.m_indexPath == before) set.m_indexPath = target;
                path = target;
            } else if (moved == RenameOutcome::SameFileThere && set.m_indexPath == before) {
                set.m_indexPath = target;
            } else if (moved != RenameOutcome::SameFileThere &&
                       LowerName(path).find(".par2") != std::string::npos) {
                // par2 still reads it when it is named among the extra files.
                set.m_extraFiles.push_back(path);
            }
        }
    }
}

}  // namespace quivern
