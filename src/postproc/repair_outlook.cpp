/*
 * Weighs, for each PAR2 set, the source blocks a download has proven lost against the recovery
 * blocks its posting offers. CDownloadOutlook keeps each file's last ending per article, with
 * running counts, and the path the file was written to. Once every article has ended, and the
 * endings are neither all intact nor include an unknown one, Judge hands the file to the first set
 * that claims it. That set counts the file's bad blocks and stores the count by entry name, and
 * Hopeless compares the sum with the available blocks.
 */
#include "postproc/repair_outlook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "nzb/nzb_media.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "postproc/file_choice.h"
#include "postproc/par2_packet.h"
#include "postproc/posting_sets.h"

namespace quivern {

// Without a block size or any per-block MD5 there is nothing to compare written files against, so
// such a set is refused.
bool CRepairOutlook::Load(const std::string& indexPath, const std::vector<TRecoveryVolumeName>& volumes) {
    TPar2Set set;
    if (!ReadPar2Set(indexPath, set) || set.blockSize == 0) return false;
    if (std::none_of(set.files.begin(), set.files.end(), [](const auto& f) { return !f.blockMd5s.empty(); }))
        return false;
    TPar2FileFacts facts;
    ScanPar2File(indexPath, facts);
    const std::string_view name = FileNamePart(indexPath);
    // The set name is the index file name without its extension: "show.par2" gives "show". Volumes
    // match it ignoring ASCII case, and a volume with an empty set name counts for every set.
    const std::string_view base = name.substr(0, name.size() - FileExtension(name).size());
    m_available = facts.m_recoveryBlocks;
    for (const TRecoveryVolumeName& v : volumes)
        if (v.m_setName.empty() || EqualsIgnoreAsciiCase(v.m_setName, base)) m_available += v.m_blocks;
    m_indexPath = indexPath;
    m_set = std::move(set);
    // A reload starts the missing counts afresh.
    m_missing.clear();
    return true;
}

// The subject name is tried first, and the 16 KiB fingerprint is tried only when a file was
// written.
const TPar2FileEntry* CRepairOutlook::Find(const std::string& subject, const std::string& path) const {
    for (const TPar2FileEntry& f : m_set.files)
        if (SubjectNames(subject, f.name)) return &f;
    TFileFingerprint print;
    if (path.empty() || !FingerprintFile(path, print)) return nullptr;
    for (const TPar2FileEntry& f : m_set.files)
        if (f.md5First16k == print.m_md5First16k) return &f;
    return nullptr;
}

bool CRepairOutlook::Names(const std::string& subject) const {
    return std::any_of(m_set.files.begin(), m_set.files.end(),
                       [&](const TPar2FileEntry& f) { return SubjectNames(subject, f.name); });
}

std::uint64_t CRepairOutlook::BadBlocks(const std::string& path, const TPar2FileEntry& entry) const {
    const std::uint64_t size = m_set.blockSize;
    // Rounded up: a length of 10 with a block size of 4 gives 3 blocks.
    const std::uint64_t blocks = (entry.length + size - 1) / size;
    // An empty path means nothing of the file arrived, so every block counts as missing.
    if (path.empty()) return blocks;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    const std::uint64_t written = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A size that differs from the entry, or a block list of the wrong length, rules out
    // block-by-block checking. With 10 expected, 5 written and a block size of 4, (5 + 3) / 4 = 2
    // blocks are counted.
    if (written != entry.length || entry.blockMd5s.size() != blocks) {
        ::close(fd);
        // What arrived was written end to end, so the blocks are not in their places (a repair
        // finds them wherever they are). The bytes that did not arrive fill at least this many
        // blocks, wherever the gaps were.
        return written < entry.length ? (entry.length - written + size - 1) / size : 0;
    }
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
    std::uint64_t bad = 0;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        std::uint64_t got = 0;
        // Reads until the block is full, or until a read returns nothing or fails.
        while (got < size) {
            const ssize_t n = ::pread(fd, buffer.get() + got, size - got, static_cast<off_t>(i * size + got));
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
        // The set's checksum of the last block covers it padded with zeros.
        const std::uint64_t inFile = std::min(size, entry.length - i * size);
        std::fill(buffer.get() + std::min(got, inFile), buffer.get() + size, std::uint8_t{0});
        std::uint8_t md5[16];
        // A block that could not be read in full counts as bad without hashing.
        if (got < inFile || !par2::Md5(buffer.get(), size, md5) ||
            !std::equal(md5, md5 + 16, entry.blockMd5s[i].begin()))
            ++bad;
    }
    ::close(fd);
    return bad;
}

bool CRepairOutlook::FileEnded(const std::string& subject, const std::string& path) {
    const TPar2FileEntry* entry = Find(subject, path);
    if (entry == nullptr) return false;
    // Assignment rather than addition, so judging the same file again replaces its count instead
    // of adding to it.
    m_missing[entry->name] = BadBlocks(path, *entry);
    return true;
}

std::uint64_t CRepairOutlook::MissingBlocks() const {
    std::uint64_t sum = 0;
    for (const auto& [name, blocks] : m_missing)
        sum += blocks;
    return sum;
}

void CDownloadOutlook::Load(const std::vector<std::string>& indexPaths,
                            const std::vector<TRecoveryVolumeName>& volumes) {
    m_sets.clear();
    for (const std::string& path : indexPaths) {
        CRepairOutlook set;
        if (set.Load(path, volumes)) m_sets.push_back(std::move(set));
    }
}

CDownloadOutlook::Ending CDownloadOutlook::EndingOf(const TJobProgress& p) {
    // A cancelled job proves nothing, whatever result it carries.
    if (p.state == StateCancelled) return Ending::Unknown;
    if (p.result == 0 || p.result == kResultDuplicate) return Ending::Intact;
    if (p.result == kResultDamaged) return Ending::Damaged;
    return p.absent ? Ending::Absent : Ending::Unknown;
}

void CDownloadOutlook::ArticleEnded(CNzbPart* part, const CNzbArticle* article, Ending ending) {
    if (!Active() || part == nullptr) return;
    TPartEnds& e = m_parts[part];
    // Counted as it changes: a file may have tens of thousands of articles.
    const auto [it, fresh] = e.ends.try_emplace(article, ending);
    // An article that ends again moves from its old ending's count to the new one, so the counts
    // always match `ends`.
    if (!fresh) {
        --e.counts[static_cast<std::size_t>(it->second)];
        it->second = ending;
    }
    ++e.counts[static_cast<std::size_t>(ending)];
    // Nothing of the file arrived: no file is written, and all of its blocks are missing.
    const bool allAbsent = e.counts[static_cast<std::size_t>(Ending::Absent)] == e.ends.size();
    // With some bytes arrived, judging waits for FileWritten to give the path, because BadBlocks
    // reads the file.
    if (e.ends.size() == part->m_articles.size() && (allAbsent || !e.path.empty())) Judge(part);
}

void CDownloadOutlook::FileWritten(CNzbPart* part, const std::string& path) {
    if (!Active() || part == nullptr) return;
    TPartEnds& e = m_parts[part];
    e.path = path;
    if (e.ends.size() == part->m_articles.size()) Judge(part);
}

void CDownloadOutlook::Judge(CNzbPart* part) {
    const TPartEnds& e = m_parts[part];
    // A file whose articles all arrived intact is as the poster made it; one with an article that
    // ended otherwise than intact, damaged or absent from every server proves nothing.
    const auto count = [&e](Ending ending) { return e.counts[static_cast<std::size_t>(ending)]; };
    if (count(Ending::Intact) == e.ends.size() || count(Ending::Unknown) != 0) return;
    // Only the first set that claims the file records it.
    for (CRepairOutlook& set : m_sets)
        if (set.FileEnded(part->m_subject, e.path)) return;
}

const CRepairOutlook* CDownloadOutlook::Hopeless() const {
    for (const CRepairOutlook& set : m_sets)
        if (set.Hopeless()) return &set;
    return nullptr;
}

bool CDownloadOutlook::PartOf(const CRepairOutlook& set, const CNzbPart& part) {
    // Matching by subject only, with no fingerprint fallback.
    return set.Names(part.m_subject);
}

}  // namespace quivern
