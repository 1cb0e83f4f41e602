// The automatic job after a download: the folder's files known by their content, each PAR2 set
// named, verified, repaired, unpacked and cleaned up on its own, and the files of no set.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "assembly/data_swap.h"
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

// How long a job waits for the files the store is still writing, and in which steps (a cancel
// is seen between them).
constexpr std::uint32_t kMaxWriterWaitMs = 60000;
constexpr std::uint32_t kWriterWaitStepMs = 200;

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

// One run of a download job on the worker: what the steps found so far and the first failure.
class CDownloadJobRun {
public:
    using TSetReport = CAutoProgressNotify::TSetReport;

    CDownloadJobRun(const CAutoProgressNotify::CAutoJob& job, CPostProcContext& ctx, CSavedOptions* options,
                    const TParEngineSettings& parEngine)
        : m_job(job), m_ctx(ctx), m_options(options), m_parEngine(parEngine) {
        m_passwords = job.m_nzb ? job.m_nzb->m_passwords : std::vector<std::string>{};
        if (const std::string fromName = NzbNamePassword(job.m_nzbPath);
            !fromName.empty() &&
            std::find(m_passwords.begin(), m_passwords.end(), fromName) == m_passwords.end())
            m_passwords.push_back(fromName);
    }

    // Names the files, joins split files and handles every set and the archives of no set.
    void Run(TPostingFiles& files, const std::set<std::string>& named);
    // Shows the job's outcome as its last message; false when the job failed.
    bool Finish(const TPostingFiles& files);

    CAutoProgressNotify::TJobReport m_report;

private:
    void Fail(std::function<void()> show) {
        if (!m_firstFailure) m_firstFailure = std::move(show);
        m_ok = false;
    }
    bool Unpack(const TArchive& archive, std::vector<std::string>& written);
    void RemoveDownloads(const std::vector<std::string>& kept, const std::vector<std::string>& downloads);
    // The downloads of a verified set without archives: its copies, and the parts of a file joined
    // from its members or verified as one of them.
    void RemoveSetDownloads(const TPostingSet& set, const std::vector<std::string>& memberPaths,
                            bool joinedFromSet);
    // Names the set's files in its report and notes them in m_inSets.
    TSetReport ReportOfSet(const TPostingSet& set, const TPostingFiles& files,
                           std::vector<std::string>& memberPaths);
    TSetReport RunSet(const TPostingSet& set, const TPostingFiles& files);
    // The archives that belong to no set prove themselves by their entries' checksums.
    void RunLooseArchives(const TPostingFiles& files, const std::set<std::string>& named);

    const CAutoProgressNotify::CAutoJob& m_job;
    CPostProcContext& m_ctx;
    CSavedOptions* m_options;
    const TParEngineSettings& m_parEngine;
    std::vector<std::string> m_passwords;
    TJoinResult m_joined;
    std::string m_joinedRar;
    std::set<std::string> m_inSets;
    bool m_wholeVerified = false;  // the whole file of the part set is a verified member of a set
    std::size_t m_looseArchives = 0;
    bool m_ok = true;
    bool m_missingLast = false;  // the part set lacks parts at the end of the job
    // The first failure is shown again at the end, so that it is the job's last message.
    std::function<void()> m_firstFailure;
};

// Unpacks one archive, trying the NZB's passwords before the prompt; `written` receives the files
// it wrote.
bool CDownloadJobRun::Unpack(const TArchive& archive, std::vector<std::string>& written) {
    const auto ask = m_ctx.m_askPassword;
    std::size_t next = 0;
    bool fromNzb = false;
    m_ctx.m_askPassword = [&](std::string& answer) {
        fromNzb = next < m_passwords.size();
        if (fromNzb) {
            answer = m_passwords[next];
            return true;
        }
        return ask && ask(answer);
    };
    ExtractResult result;
    for (;;) {
        fromNzb = false;
        result = ExtractArchiveSet(archive, m_job.m_nzbPath, m_ctx, m_options);
        const bool refused = result.failure == rar::Failure::WrongPassword ||
                             result.failure == rar::Failure::Damaged ||
                             result.failure == rar::Failure::ChecksumMismatch;
        if (result.ok || !fromNzb || !refused || m_ctx.Cancelled()) break;
        ++next;  // the next password of the NZB, and after the last one the prompt
    }
    m_ctx.m_askPassword = ask;
    written = result.extracted;
    m_report.m_archives.emplace_back(archive.volumes.front(), result.ok);
    if (!result.ok) {
        const std::string detail = result.detail;
        Fail([this, detail] { m_ctx.PostFile(detail); });
    }
    return result.ok;
}

void CDownloadJobRun::RemoveDownloads(const std::vector<std::string>& kept,
                                      const std::vector<std::string>& downloads) {
    // Nothing is deleted before what replaces it is on disk, and nothing that replaces. With
    // nothing to delete nothing needs to be forced to disk: a set without copies keeps all it has.
    std::vector<std::string> gone;
    for (const std::string& path : downloads)
        if (std::find(kept.begin(), kept.end(), path) == kept.end()) gone.push_back(path);
    if (!m_job.m_autoDelete || gone.empty() || m_ctx.Cancelled() || !SyncToDisk(kept, m_job.m_folder)) return;
    for (const std::string& path : gone)
        ::unlink(path.c_str());
}

CDownloadJobRun::TSetReport CDownloadJobRun::ReportOfSet(const TPostingSet& set, const TPostingFiles& files,
                                                         std::vector<std::string>& memberPaths) {
    TSetReport setReport;
    setReport.m_indexPath = set.m_indexPath;
    setReport.m_recoveryBlocks = set.m_recoveryBlocks;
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
    m_inSets.insert(memberPaths.begin(), memberPaths.end());
    m_inSets.insert(set.m_parFiles.begin(), set.m_parFiles.end());
    m_inSets.insert(set.m_copies.begin(), set.m_copies.end());
    return setReport;
}

// Verifies and repairs one set with its own PAR2 files, unpacks its archives and, when all of
// that succeeded, removes its downloads.
CDownloadJobRun::TSetReport CDownloadJobRun::RunSet(const TPostingSet& set, const TPostingFiles& files) {
    std::vector<std::string> memberPaths;
    TSetReport setReport = ReportOfSet(set, files, memberPaths);
    if (!set.m_problems.empty()) {
        const bool refused = std::any_of(set.m_members.begin(), set.m_members.end(),
                                         [](const TSetMember& m) { return !IsSafeSetName(m.m_name); });
        const std::string detail = set.m_problems.front();
        const std::uint32_t message = refused ? kStrNameRefused : kStrNameConflict;
        m_ctx.PostFile(detail);
        m_ctx.PostMessage(message);
        Fail([this, detail, message] {
            m_ctx.PostFile(detail);
            m_ctx.PostMessage(message);
        });
        return setReport;
    }
    std::vector<std::string> repaired;
    const TSetVerification verified =
        VerifyAndRepairSet(set.m_indexPath, set.m_extraFiles, m_ctx, m_parEngine, &repaired);
    setReport.m_blocksNeeded = verified.m_blocksNeeded;
    if (!verified.m_ok) {
        // A whole file joined from parts the set cannot vouch for is no file the user can trust:
        // the parts stay, and a later run that mends them joins again.
        if (m_joined.m_joined &&
            std::any_of(memberPaths.begin(), memberPaths.end(),
                        [&](const std::string& p) { return IsPartOf(p, m_joined.m_target); })) {
            ::unlink(m_joined.m_target.c_str());
            m_joined.m_joined = false;
            m_joined.m_parts.clear();
            m_joinedRar.clear();
        }
        const std::uint32_t message = verified.m_message;
        const std::uint32_t blocks = verified.m_blocksNeeded;
        Fail([this, message, blocks] {
            if (message == kStrNeedBlocks)
                m_ctx.PostNeedBlocks(blocks);
            else
                m_ctx.PostMessage(message);
        });
        return setReport;
    }
    // Members the repair restored under their names, and a whole file joined from members.
    for (const TSetMember& m : set.m_members) {
        const std::string there = JoinPath(FolderOf(set.m_indexPath), m.m_name);
        if (m.m_path.empty() && IsSafeSetName(m.m_name) && FileExists(there)) memberPaths.push_back(there);
    }
    if (memberPaths.end() != std::find(memberPaths.begin(), memberPaths.end(), m_joined.m_target))
        m_wholeVerified = true;
    // The parts that were missing at the join may be here now, restored by the repair.
    bool joinedNow = false;
    if (m_joined.m_missingParts &&
        std::any_of(memberPaths.begin(), memberPaths.end(),
                    [&](const std::string& p) { return IsPartOf(p, m_joined.m_target); })) {
        if (!RejoinSplitFiles(m_joined, m_joinedRar, m_ctx)) Fail([] {});
        joinedNow = true;
    }
    std::vector<std::string> candidates = memberPaths;
    const bool joinedFromSet =
        m_joined.m_joined &&
        std::any_of(m_joined.m_parts.begin(), m_joined.m_parts.end(), [&](const std::string& p) {
            return std::find(memberPaths.begin(), memberPaths.end(), p) != memberPaths.end();
        });
    if (joinedFromSet && !repaired.empty() && !joinedNow) {
        if (!RejoinSplitFiles(m_joined, m_joinedRar, m_ctx)) Fail([] {});
    }
    if (joinedFromSet) candidates.push_back(m_joined.m_target);

    bool setOk = true;
    std::vector<std::string> extracted, downloads = set.m_parFiles;
    downloads.insert(downloads.end(), set.m_copies.begin(), set.m_copies.end());
    const std::vector<TArchive> archives = FindArchives(candidates);
    for (const TArchive& archive : archives) {
        std::vector<std::string> written;
        setOk = Unpack(archive, written) && setOk;
        extracted.insert(extracted.end(), written.begin(), written.end());
        for (const std::string& v : archive.volumes)
            if (v != m_joined.m_target || joinedFromSet) downloads.push_back(v);
    }
    if (joinedFromSet) downloads.insert(downloads.end(), m_joined.m_parts.begin(), m_joined.m_parts.end());
    setReport.m_ok = setOk;
    // A set without an archive is what the user wanted to download: it is kept, but for the
    // copies of its files and the parts of a file joined that the verified ones replace.
    if (setOk && !archives.empty())
        RemoveDownloads(extracted, downloads);
    else if (setOk)
        RemoveSetDownloads(set, memberPaths, joinedFromSet);
    return setReport;
}

void CDownloadJobRun::RemoveSetDownloads(const TPostingSet& set, const std::vector<std::string>& memberPaths,
                                         bool joinedFromSet) {
    const std::vector<std::string>& parts = m_joined.m_parts;
    const auto has = [](const std::vector<std::string>& list, const std::string& path) {
        return std::find(list.begin(), list.end(), path) != list.end();
    };
    const bool wholeInSet = m_joined.m_joined && has(memberPaths, m_joined.m_target);
    if (!(joinedFromSet || wholeInSet) || !JoinIsComplete(m_joined)) {
        RemoveDownloads(memberPaths, set.m_copies);
        return;
    }
    // The parts are proven by the set (they, or the whole file, verified) and by the whole file's
    // length, which is theirs together: it replaces them.
    std::vector<std::string> kept{m_joined.m_target};
    for (const std::string& path : memberPaths)
        if (path != m_joined.m_target && !has(parts, path)) kept.push_back(path);
    std::vector<std::string> gone = set.m_copies;
    gone.insert(gone.end(), parts.begin(), parts.end());
    // A set made over the parts alone describes nothing that is left.
    if (joinedFromSet && kept.size() == 1)
        gone.insert(gone.end(), set.m_parFiles.begin(), set.m_parFiles.end());
    RemoveDownloads(kept, gone);
}

void CDownloadJobRun::RunLooseArchives(const TPostingFiles& files, const std::set<std::string>& named) {
    std::vector<std::string> loose;
    for (const TPostingFiles::TLoose& f : files.m_loose) {
        if (named.count(f.m_path) != 0 && m_inSets.count(f.m_path) == 0 && IsArchiveKind(f.m_kind))
            loose.push_back(f.m_path);
    }
    if (!m_joined.m_target.empty() && !m_joinedRar.empty() && m_inSets.count(m_joined.m_target) == 0 &&
        std::none_of(m_joined.m_parts.begin(), m_joined.m_parts.end(),
                     [&](const std::string& p) { return m_inSets.count(p) != 0; }))
        loose.push_back(m_joinedRar);
    const std::vector<TArchive> archives = FindArchives(loose);
    m_looseArchives = archives.size();
    for (const TArchive& archive : archives) {
        if (m_ctx.Cancelled()) break;
        std::vector<std::string> written;
        if (!Unpack(archive, written)) continue;
        std::vector<std::string> downloads = archive.volumes;
        if (archive.volumes.front() == m_joinedRar)
            downloads.insert(downloads.end(), m_joined.m_parts.begin(), m_joined.m_parts.end());
        RemoveDownloads(written, downloads);
    }
}

void CDownloadJobRun::Run(TPostingFiles& files, const std::set<std::string>& named) {
    // Split files are joined once, by their (restored) names.
    m_ok = JoinSplitFilesIn(m_job.m_folder, m_joinedRar, m_ctx, &m_joined);
    for (const TPostingSet& set : files.m_sets) {
        if (!m_ok && m_ctx.Cancelled()) break;
        m_report.m_sets.push_back(RunSet(set, files));
    }
    RunLooseArchives(files, named);
    // A part set with parts missing that no repair restored gives no whole file: the job says so.
    if (m_joined.m_missingParts && !m_wholeVerified && !m_ctx.Cancelled()) {
        m_report.m_joins.emplace_back(m_joined.m_target, false);
        Fail([this] { m_ctx.PostMessage(kStrMissingParts); });
        m_missingLast = true;
    } else if (m_joined.m_joined) {
        m_report.m_joins.emplace_back(m_joined.m_target, true);
    }
}

bool CDownloadJobRun::Finish(const TPostingFiles& files) {
    if (m_ctx.Cancelled()) return false;
    if (m_missingLast && files.m_sets.size() + m_looseArchives <= 1) {
        // Unless a set failed on its own account, the missing parts are why the job failed; said
        // again after what the set or archive reported.
        const bool setFailed = std::any_of(m_report.m_sets.begin(), m_report.m_sets.end(),
                                           [](const TSetReport& r) { return !r.m_ok; });
        if (!setFailed && files.m_sets.size() + m_looseArchives == 1) m_ctx.PostMessage(kStrMissingParts);
        return false;
    }
    if (files.m_sets.empty() && m_looseArchives == 0) {
        // Nothing to verify or unpack: plain files that arrived are the download itself.
        if (files.m_loose.empty() && m_joined.m_target.empty()) {
            m_ctx.PostMessage(kStrNoUsefulFiles);
            return false;
        }
        m_ctx.PostMessage(kStrNothingToDo);
    } else if (!m_ok && files.m_sets.size() + m_looseArchives > 1) {
        m_ctx.PostMessage(kStrSetsFailed);
        if (m_firstFailure) m_firstFailure();
    }
    return m_ok;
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
    // The last files of the download may still be on their way to the disk.
    for (std::uint32_t waited = 0; waited < kMaxWriterWaitMs && !m_ctx.Cancelled();
         waited += kWriterWaitStepMs)
        if (WaitForStoredFiles(kWriterWaitStepMs)) break;

    std::set<std::string> named;
    TPostingFiles files = SortPostingFiles(JobFiles(job, &named));
    RestoreSetNames(files, NzbFolderName(job.m_nzbPath));
    for (const auto& [from, to] : files.m_renamed)
        m_ctx.PostFile(FormatText(LoadString(kStrRenamed), {FileNamePart(from), FileNamePart(to)}));
    CDownloadJobRun run(job, m_ctx, m_options, m_parEngine);
    run.m_report.m_renamed = files.m_renamed;
    {
        // Known at once, so that a job cut off from now on can be taken up again by its set.
        std::lock_guard guard(m_lock);
        m_report = run.m_report;
        for (const TPostingSet& set : files.m_sets)
            m_report.m_sets.push_back({set.m_indexPath, false, 0, set.m_recoveryBlocks, {}});
    }
    run.Run(files, named);
    const bool ok = run.Finish(files);
    {
        std::lock_guard guard(m_lock);
        m_report = run.m_report;
        m_reports[job.m_nzbPath] = std::move(run.m_report);
    }
    folderLock.Unlock();
    m_ctx.PostJobEnd(ok);
}

}  // namespace quivern
