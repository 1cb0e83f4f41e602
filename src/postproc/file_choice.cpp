/*
 * Picks the files post-processing works on from a download folder. RegularFiles lists the folder's
 * regular files sorted by name. MatchStoredParts pairs those files with the NZB's multiparts
 * through SubjectNames. ListStoredFiles returns either that matched list in document order or,
 * without an NZB, every regular file. FindMainParFile and FindFirstRarVolume scan such a list, so
 * their choice depends on its order, and each returns an empty TFileChoice when nothing qualifies.
 */
#include "postproc/file_choice.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "assembly/file_names.h"
#include "config/saved_options.h"
#include "nzb/nzb_media.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace quivern {

namespace fs = std::filesystem;

std::string_view FileExtension(std::string_view path) {
    const std::string_view name = FileNamePart(path);
    const auto dot = name.find_last_of('.');
    // Only the last dot counts: "a.tar.gz" gives ".gz", and a name without a dot gives an empty
    // view.
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

std::string DownloadFolder(std::string_view savePathRoot, bool createSubfolders, std::string_view nzbPath) {
    return NzbDownloadFolder(savePathRoot, createSubfolders, nzbPath);
}

std::string DownloadFolder(const CSavedOptions& options, std::string_view nzbPath) {
    return DownloadFolder(options.m_savePathRoot, options.m_createSubfolders, nzbPath);
}

bool SubjectNames(std::string_view subject, std::string_view name) {
    // Posters usually quote the file name; a bare name inside the subject counts as well.
    const std::string lowerSubject = AsciiLower(subject);
    const std::string lowerName = AsciiLower(name);
    if (lowerSubject.find("\"" + lowerName + "\"") != std::string::npos) return true;
    const auto pos = lowerSubject.find(lowerName);
    if (pos == std::string::npos) return false;
    // A bare match must not be the prefix of a longer name (a.par2 inside a.par2.1).
    const std::size_t end = pos + lowerName.size();
    // Only a space, a quote or either end of the subject may border a bare match, so "a.par2"
    // inside "x a.par2.1" is refused because a dot follows it.
    const bool leftOk = pos == 0 || lowerSubject[pos - 1] == ' ' || lowerSubject[pos - 1] == '"';
    const bool rightOk = end == lowerSubject.size() || lowerSubject[end] == ' ' || lowerSubject[end] == '"';
    return leftOk && rightOk;
}

namespace {

std::vector<TStoredFile> RegularFiles(const std::string& folder, bool skipHidden) {
    std::vector<TStoredFile> onDisk;
    std::error_code ec;
    // Errors end the listing quietly: a folder that cannot be opened yields an empty list, and an
    // error part way keeps what was gathered so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statEc;
        // A failed stat makes is_regular_file false, so such entries are skipped rather than
        // ending the loop.
        if (!it->is_regular_file(statEc)) continue;
        std::string name = it->path().filename().string();
        if (skipHidden && !name.empty() && name[0] == '.') continue;
        const auto size = it->file_size(statEc);
        // A size that cannot be read is stored as 0 instead of dropping the file.
        onDisk.push_back({std::move(name), statEc ? 0 : static_cast<std::uint64_t>(size)});
    }
    // Byte-wise comparison, so the order is case-sensitive: "B.rar" sorts before "a.rar".
    std::sort(onDisk.begin(), onDisk.end(),
              [](const TStoredFile& a, const TStoredFile& b) { return a.m_name < b.m_name; });
    return onDisk;
}

}  // namespace

std::vector<TPartFile> MatchStoredParts(const std::string& folder, const CNzbMedia& nzb,
                                        const std::atomic<bool>* stop) {
    const std::vector<TStoredFile> onDisk = RegularFiles(folder, true);
    std::vector<TPartFile> out;
    // Marks files already given to a multipart, so that no file is paired twice.
    std::vector<bool> taken(onDisk.size(), false);
    for (const CNzbPart* part : nzb.m_parts) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
        // The longest matching name wins, so "a.rar" does not claim the subject of "a.rar.001".
        std::size_t best = onDisk.size();
        for (std::size_t i = 0; i < onDisk.size(); ++i) {
            if (taken[i] || !SubjectNames(part->m_subject, onDisk[i].m_name)) continue;
            // Only a strictly longer name replaces the best one, so on equal lengths the earlier
            // name in sorted order stays.
            if (best == onDisk.size() || onDisk[i].m_name.size() > onDisk[best].m_name.size()) best = i;
        }
        // A multipart with no matching file is left out, so the result can be shorter than the
        // document's part list.
        if (best == onDisk.size()) continue;
        taken[best] = true;
        out.push_back({part, onDisk[best]});
    }
    return out;
}

std::vector<TStoredFile> ListStoredFiles(const std::string& folder, const CNzbMedia* nzb) {
    // Without an NZB, hidden files are listed as well, unlike the matched path.
    if (nzb == nullptr) return RegularFiles(folder, false);
    std::vector<TStoredFile> stored;
    for (TPartFile& match : MatchStoredParts(folder, *nzb))
        stored.push_back(std::move(match.m_file));
    return stored;
}

TFileChoice FindMainParFile(const std::string& folder, const std::vector<TStoredFile>& files) {
    const bool anyPar2 = std::any_of(files.begin(), files.end(), [](const TStoredFile& f) {
        return EqualsIgnoreAsciiCase(FileExtension(f.m_name), ".par2");
    });
    // Once any ".par2" file exists, ".par" files are not considered at all.
    const std::string_view wanted = anyPar2 ? ".par2" : ".par";
    const TStoredFile* best = nullptr;
    for (const TStoredFile& f : files) {
        if (!EqualsIgnoreAsciiCase(FileExtension(f.m_name), wanted)) continue;
        // The strict comparison keeps the first of equal sizes: with two 100-byte ".par2" files,
        // the one earlier in `files` wins.
        if (best == nullptr || f.m_size < best->m_size) best = &f;
    }
    if (best == nullptr) return {};
    return {JoinPath(folder, best->m_name), folder};
}

bool IsFirstRarVolumeName(std::string_view name) {
    if (!EqualsIgnoreAsciiCase(FileExtension(name), ".rar")) return false;
    // Drops the known ".rar" (4 characters), so that the inner extension, such as ".part01", can
    // be read.
    name.remove_suffix(4);
    const std::string_view inner = FileExtension(name);
    // With no ".partN" inner extension (x.rar, x.vol.rar), the name counts as a lone or first
    // volume.
    if (inner.size() < 5 || !EqualsIgnoreAsciiCase(inner.substr(0, 5), ".part")) return true;
    const std::string_view digits = inner.substr(5);
    if (digits.empty()) return false;
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        // Growth stops from a million on, so long digit runs cannot overflow yet still never equal
        // 1: ".part001" gives 1 (true), while ".part2" gives false.
        if (value < 1000000) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value == 1;
}

TFileChoice FindFirstRarVolume(const std::string& folder, const std::vector<TStoredFile>& files) {
    // The first match in list order wins.
    for (const TStoredFile& f : files)
        if (IsFirstRarVolumeName(f.m_name)) return {JoinPath(folder, f.m_name), folder};
    return {};
}

}  // namespace quivern
