// The automatic job after a download: the folder's files known by their content, each PAR2 set
// named, verified, repaired, unpacked and cleaned up on its own, and the files of no set.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "assembly/file_names.h"
#include "config/saved_options.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "postproc/file_choice.h"
#include "postproc/folder_lock.h"
#include "postproc/join.h"
#include "postproc/messages.h"
#include "postproc/pipeline.h"
#include "postproc/posting_sets.h"
#include "postproc/rar/extract.h"

namespace quivern {

namespace fs = std::filesystem;

namespace {

// Flushes the files and then the folders that hold them to disk; false when one fails.
bool SyncToDisk(const std::vector<std::string>& files, const std::string& folder) {
    bool ok = true;
    std::set<std::string> folders{folder};
    for (const std::string& path : files) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 || ::fdatasync(fd) != 0) ok = false;
        if (fd >= 0) ::close(fd);
        for (std::string f = FolderOf(path); f.size() > folder.size(); f = FolderOf(f))
            folders.insert(f);
    }
    for (const std::string& f : folders) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) ok = false;
        if (fd >= 0) ::close(fd);
    }
    return ok;
}

// The files of the job: in a folder of its own every visible file, else those the NZB names.
std::vector<std::string> JobFiles(const CAutoProgressNotify::CAutoJob& job, std::set<std::string>* named) {
    std::vector<std::string> paths;
    if (job.m_nzb) {
        for (const TPartFile& match : MatchStoredParts(job.m_folder, *job.m_nzb)) {
            paths.push_back(JoinPath(job.m_folder, match.m_file.m_name));
            named->insert(paths.back());
        }
    }
    if (!job.m_nzb || job.m_folderOwned) {
        for (const TStoredFile& f : ListStoredFiles(job.m_folder, nullptr)) {
            if (f.m_name.empty() || f.m_name[0] == '.') continue;
            const std::string path = JoinPath(job.m_folder, f.m_name);
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
            if (!job.m_nzb) named->insert(path);
        }
    }
    return paths;
}

}  // namespace

// Runs on the worker. Each set stands on its own: one that fails keeps the others from nothing,
// and only the downloads of a set that was verified and whose archives were all unpacked (and
// flushed to disk) are deleted.
void CAutoProgressNotify::RunDownloadJob(CAutoJob& job) {
    m_ctx.m_autoDeleteCurrent = false;  // each set decides below; the steps must not collect
    m_ctx.m_deleteList.clear();
    m_ctx.ResetPermille();
    m_ctx.PostJobStart(job.m_nzbPath);
    {
        std::lock_guard guard(m_lock);
        m_report = TJobReport{};
    }
    CFolderLock folderLock;
    if (!folderLock.Lock(job.m_folder, m_ctx)) {
        m_ctx.PostJobEnd(false);
        return;
    }

    m_ctx.PostStatus(kStrIdentifyFiles);
    std::set<std::string> named;
    TPostingFiles files = SortPostingFiles(JobFiles(job, &named));
    RestoreSetNames(files, NzbFolderName(job.m_nzbPath));
    for (const auto& [from, to] : files.m_renamed)
        m_ctx.PostFile(FormatText(LoadString(kStrRenamed), {FileNamePart(from), FileNamePart(to)}));
    TJobReport report;
    report.m_renamed = files.m_renamed;
    {
        // Known at once, so that a job cut off from now on can be taken up again by its set.
        std::lock_guard guard(m_lock);
        m_report = report;
        for (const TPostingSet& set : files.m_sets)
            m_report.m_sets.push_back({set.m_indexPath, false, 0, set.m_recoveryBlocks, {}});
    }

    // Split files are joined once, by their (restored) names.
    TJoinResult joined;
    std::string joinedRar;
    bool ok = JoinSplitFilesIn(job.m_folder, joinedRar, m_ctx, &joined);

    // The first failure is shown again at the end, so that it is the job's last message.
    std::function<void()> firstFailure;
    auto fail = [&](std::function<void()> show) {
        if (!firstFailure) firstFailure = std::move(show);
        ok = false;
    };

    std::vector<std::string> passwords = job.m_nzb ? job.m_nzb->m_passwords : std::vector<std::string>{};
    if (const std::string fromName = NzbNamePassword(job.m_nzbPath);
        !fromName.empty() && std::find(passwords.begin(), passwords.end(), fromName) == passwords.end())
        passwords.push_back(fromName);

    // Unpacks one archive, trying the NZB's passwords before the prompt; `written` receives the
    // files it wrote.
    auto unpack = [&](const TArchive& archive, std::vector<std::string>& written) {
        const auto ask = m_ctx.m_askPassword;
        std::size_t next = 0;
        bool fromNzb = false;
        m_ctx.m_askPassword = [&](std::string& answer) {
            fromNzb = next < passwords.size();
            if (fromNzb) {
                answer = passwords[next];
                return true;
            }
            return ask && ask(answer);
        };
        ExtractResult result;
        for (;;) {
            fromNzb = false;
            result = ExtractArchiveSet(archive, job.m_nzbPath, m_ctx, m_options);
            const bool refused = result.failure == rar::Failure::WrongPassword ||
                                 result.failure == rar::Failure::Damaged ||
                                 result.failure == rar::Failure::ChecksumMismatch;
            if (result.ok || !fromNzb || !refused || m_ctx.Cancelled()) break;
            ++next;  // the next password of the NZB, and after the last one the prompt
        }
        m_ctx.m_askPassword = ask;
        written = result.extracted;
        report.m_archives.emplace_back(archive.volumes.front(), result.ok);
        if (!result.ok) {
            const std::string detail = result.detail;
            fail([this, detail] { m_ctx.PostFile(detail); });
        }
        return result.ok;
    };
    auto removeDownloads = [&](const std::vector<std::string>& kept,
                               const std::vector<std::string>& downloads) {
        // Nothing is deleted before what replaces it is on disk, and nothing that replaces.
        if (!job.m_autoDelete || m_ctx.Cancelled() || !SyncToDisk(kept, job.m_folder)) return;
        for (const std::string& path : downloads)
            if (std::find(kept.begin(), kept.end(), path) == kept.end()) ::unlink(path.c_str());
    };

    std::set<std::string> inSets;
    for (TPostingSet& set : files.m_sets) {
        if (!ok && m_ctx.Cancelled()) break;
        TSetReport setReport;
        setReport.m_indexPath = set.m_indexPath;
        setReport.m_recoveryBlocks = set.m_recoveryBlocks;
        std::vector<std::string> memberPaths;
        for (const TSetMember& m : set.m_members) {
            setReport.m_names.push_back(m.m_name);
            if (!m.m_path.empty()) memberPaths.push_back(m.m_path);
        }
        for (const std::string& p : set.m_parFiles)
            setReport.m_names.emplace_back(FileNamePart(p));
        for (const std::string& p : set.m_copies)
            setReport.m_names.emplace_back(FileNamePart(p));
        for (const auto& [from, to] : files.m_renamed)
            if (std::find(memberPaths.begin(), memberPaths.end(), to) != memberPaths.end() ||
                std::find(set.m_parFiles.begin(), set.m_parFiles.end(), to) != set.m_parFiles.end())
                setReport.m_names.emplace_back(FileNamePart(from));
        for (const std::string& p : memberPaths)
            inSets.insert(p);
        for (const std::string& p : set.m_parFiles)
            inSets.insert(p);
        for (const std::string& p : set.m_copies)
            inSets.insert(p);

        if (!set.m_problems.empty()) {
            const bool refused = std::any_of(set.m_members.begin(), set.m_members.end(),
                                             [](const TSetMember& m) { return !IsSafeSetName(m.m_name); });
            const std::string detail = set.m_problems.front();
            const std::uint32_t message = refused ? kStrNameRefused : kStrNameConflict;
            m_ctx.PostFile(detail);
            m_ctx.PostMessage(message);
            fail([this, detail, message] {
                m_ctx.PostFile(detail);
                m_ctx.PostMessage(message);
            });
            report.m_sets.push_back(std::move(setReport));
            continue;
        }
        std::vector<std::string> repaired;
        const TSetVerification verified =
            VerifyAndRepairSet(set.m_indexPath, set.m_extraFiles, m_ctx, m_parEngine, &repaired);
        setReport.m_blocksNeeded = verified.m_blocksNeeded;
        if (!verified.m_ok) {
            const std::uint32_t message = verified.m_message;
            const std::uint32_t blocks = verified.m_blocksNeeded;
            fail([this, message, blocks] {
                if (message == kStrNeedBlocks)
                    m_ctx.PostNeedBlocks(blocks);
                else
                    m_ctx.PostMessage(message);
            });
            report.m_sets.push_back(std::move(setReport));
            continue;
        }
        // Members the repair restored under their names, and a whole file joined from members.
        for (const TSetMember& m : set.m_members) {
            const std::string there = JoinPath(FolderOf(set.m_indexPath), m.m_name);
            if (m.m_path.empty() && IsSafeSetName(m.m_name) && FileExists(there))
                memberPaths.push_back(there);
        }
        std::vector<std::string> candidates = memberPaths;
        const bool joinedFromSet =
            joined.m_joined &&
            std::any_of(joined.m_parts.begin(), joined.m_parts.end(), [&](const std::string& p) {
                return std::find(memberPaths.begin(), memberPaths.end(), p) != memberPaths.end();
            });
        if (joinedFromSet && !repaired.empty()) {
            if (!RejoinSplitFiles(joined, joinedRar, m_ctx)) fail([] {});
        }
        if (joinedFromSet) candidates.push_back(joined.m_target);

        bool setOk = true;
        std::vector<std::string> extracted, downloads = set.m_parFiles;
        downloads.insert(downloads.end(), set.m_copies.begin(), set.m_copies.end());
        const std::vector<TArchive> archives = FindArchives(candidates);
        for (const TArchive& archive : archives) {
            std::vector<std::string> written;
            setOk = unpack(archive, written) && setOk;
            extracted.insert(extracted.end(), written.begin(), written.end());
            for (const std::string& v : archive.volumes)
                if (v != joined.m_target || joinedFromSet) downloads.push_back(v);
        }
        if (joinedFromSet) downloads.insert(downloads.end(), joined.m_parts.begin(), joined.m_parts.end());
        setReport.m_ok = setOk;
        // A set without an archive is what the user wanted to download: it is kept, but for the
        // copies of its files that the verified ones replace.
        if (setOk && !archives.empty())
            removeDownloads(extracted, downloads);
        else if (setOk)
            removeDownloads(memberPaths, set.m_copies);
        report.m_sets.push_back(std::move(setReport));
    }

    // Files of no set: their archives prove themselves by their entries' checksums.
    std::vector<std::string> loose;
    for (const TPostingFiles::TLoose& f : files.m_loose) {
        if (named.count(f.m_path) != 0 && inSets.count(f.m_path) == 0 && IsArchiveKind(f.m_kind))
            loose.push_back(f.m_path);
    }
    if (!joined.m_target.empty() && !joinedRar.empty() && inSets.count(joined.m_target) == 0 &&
        std::none_of(joined.m_parts.begin(), joined.m_parts.end(),
                     [&](const std::string& p) { return inSets.count(p) != 0; }))
        loose.push_back(joinedRar);
    const std::vector<TArchive> looseArchives = FindArchives(loose);
    for (const TArchive& archive : looseArchives) {
        if (m_ctx.Cancelled()) break;
        std::vector<std::string> written;
        if (!unpack(archive, written)) continue;
        std::vector<std::string> downloads = archive.volumes;
        if (archive.volumes.front() == joinedRar)
            downloads.insert(downloads.end(), joined.m_parts.begin(), joined.m_parts.end());
        removeDownloads(written, downloads);
    }

    if (m_ctx.Cancelled()) {
        ok = false;
    } else if (files.m_sets.empty() && looseArchives.empty()) {
        // Nothing to verify or unpack: plain files that arrived are the download itself.
        if (files.m_loose.empty() && joined.m_target.empty()) {
            m_ctx.PostMessage(kStrNoUsefulFiles);
            ok = false;
        } else {
            m_ctx.PostMessage(kStrNothingToDo);
        }
    } else if (!ok && files.m_sets.size() + looseArchives.size() > 1) {
        m_ctx.PostMessage(kStrSetsFailed);
        if (firstFailure) firstFailure();
    }
    {
        std::lock_guard guard(m_lock);
        m_report = std::move(report);
    }
    folderLock.Unlock();
    m_ctx.PostJobEnd(ok);
}

}  // namespace quivern
