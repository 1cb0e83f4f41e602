// quivern-get postproc and sfv: the post-processing pipeline and the SFV check on a download
// folder, with the progress the window program would show printed as lines.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/get/commands.h"
#include "app/get/postproc_run.h"
#include "config/saved_options.h"
#include "nzb/nzb_media.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/refcounted.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/window_messages.h"
#include "postproc/file_choice.h"
#include "postproc/par2_digests.h"
#include "postproc/pipeline.h"
#include "postproc/sfv.h"

namespace quivern::get {

namespace {

// Backslashes go before each quote and backslash, and newlines become spaces, so a message fits on
// one key="..." line; for example `say "hi"` followed by a newline and `x` prints as `say \"hi\"
// x`.
std::string Quote(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c == '\n' ? ' ' : c;
    }
    return out;
}

// Only the signal handler sets this, and CInterruptGuard's constructor clears it. RunPostproc's
// loop reads it each time a message wait returns.
std::atomic<bool> g_postprocInterrupted{false};

// The handler only raises the flag. The polling loop in RunPostproc notices it within one wait of
// at most 100 ms and does the cancelling outside signal context.
void OnPostprocInterrupt(int) {
    g_postprocInterrupted = true;
}

// Ctrl-C, a kill and a closed terminal cancel the post-processing while the guard lives; the
// handlers that were there before come back afterwards.
class CInterruptGuard {
public:
    // Clears the flag first, so an interrupt left over from an earlier guard cannot cancel this
    // run. Each signal's previous action is saved at the same index of m_previous. sa_flags stays
    // zero from the value-initialisation.
    CInterruptGuard() {
        g_postprocInterrupted = false;
        struct sigaction sa {};
        sa.sa_handler = OnPostprocInterrupt;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &sa, &m_previous[i]);
    }
    // Puts back each signal's saved action, pairing kSignals[i] with m_previous[i] as the
    // constructor stored them.
    ~CInterruptGuard() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &m_previous[i], nullptr);
    }
    // A copy's destructor would restore the saved handlers a second time, possibly after another
    // guard had installed its own.
    CInterruptGuard(const CInterruptGuard&) = delete;
    CInterruptGuard& operator=(const CInterruptGuard&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    // Sized from kSignals, so each signal has its own saved action slot.
    struct sigaction m_previous[std::size(kSignals)]{};
};

}  // namespace

// Adds one job for the folder and polls the receiver window, printing each progress event as a
// line. The job ends when a ProgJob event reports its end, and that event's number 1 means
// success; an interrupt instead stops the worker and leaves the loop once no more messages come.
TPostprocOutcome RunPostproc(const TPostprocRequest& request) {
    TPostprocOutcome outcome;
    // The folder given is the download folder.
    CSavedOptions options;
    options.m_savePathRoot = request.folder;
    // Without subfolders the pipeline works in the folder itself rather than creating one below
    // it.
    options.m_createSubfolders = false;
    options.m_autoDelete = request.autoDelete;

    CTestReceiver window;
    CAutoProgressNotify notify(window.Handle(), &options);
    // Answers only when --password was given. Returning false tells the pipeline that no password
    // is known.
    notify.Context().m_askPassword = [&request](std::string& answer) {
        if (!request.password) return false;
        answer = *request.password;
        return true;
    };

    // Installed before the job is added, so a signal at any point of the job is caught; the
    // destructor restores the old handlers on every return below.
    CInterruptGuard interrupt;
    if (!notify.AddDownloadJob(request.nzbPath, request.folder, const_cast<CNzbMedia*>(request.nzb),
                               request.folderOwned)) {
        // An early return keeps the default exitCode of 1 and leaves interrupted false.
        std::printf("postproc: result=failed message=\"%s\"\n", Quote(LoadString(30041)).c_str());
        return outcome;
    }

    std::optional<bool> result;
    int lastPercent = -1;
    while (!result) {
        // Checking outcome.interrupted makes StopWorker run only once, however many signals
        // arrive.
        if (g_postprocInterrupted && !outcome.interrupted) {
            outcome.interrupted = true;
            std::fprintf(stderr, "\nstopping: cancelling the post-processing...\n");
            // Cancels the running step and waits for the worker; its last messages are then queued.
            notify.StopWorker();
        }
        const auto m = window.Take(100);
        // A worker stopped before it took the job posts no end of it.
        if (!m && outcome.interrupted) break;
        if (!m) continue;
        const auto event = TakePostProcEvent(*m);
        if (!event) continue;
        // HandleProgress must run first: the prints below read the texts and progress it has just
        // updated on notify.
        notify.HandleProgress(*event);
        switch (event->code) {
            case ProgJob:
                if (event->JobEnded()) result = event->number == 1;
                break;
            case ProgStatus:
                std::printf("status: %s\n", notify.m_statusText.c_str());
                // Resetting makes the first progress line of the new step print even if it shows
                // the same tenth as the last one.
                lastPercent = -1;
                break;
            case ProgFile:
                std::printf("file: %s\n", DisplayName(notify.m_currentFileText).c_str());
                break;
            case ProgPermille:
                // Steps of ten percent are enough for a terminal.
                if (static_cast<int>(notify.m_progress / 100) != lastPercent) {
                    // m_progress counts per mille. With 437 and 499 both dividing to 4, only one
                    // line prints; 500 gives 5 and prints again.
                    lastPercent = static_cast<int>(notify.m_progress / 100);
                    std::printf("progress: %s\n", notify.m_percentText.c_str());
                }
                break;
            case ProgNeedBlocks:
            case ProgMessage:
            case ProgMessageText:
                // All three codes print the last error text that HandleProgress stored.
                std::printf("message: %s\n", DisplayName(notify.m_lastErrorText).c_str());
                break;
            default:
                break;
        }
        // Flushing after each event makes the lines appear as they happen when stdout is a pipe.
        std::fflush(stdout);
    }
    const CAutoProgressNotify::TJobReport report = notify.LastJobReport();
    // When interrupted, only parPath and renamed are filled in. The sets stay empty and exitCode
    // stays 1, so callers such as PostprocFetchingVolumes stop there.
    if (outcome.interrupted) {
        // What the job had found names the set whose download takes it up again.
        if (!report.m_sets.empty()) outcome.parPath = report.m_sets.front().m_indexPath;
        outcome.renamed = report.m_renamed;
        std::printf("postproc: result=interrupted\n");
        return outcome;
    }
    for (const auto& [from, to] : report.m_renamed)
        std::printf("renamed: %s -> %s\n", DisplayName(from).c_str(), DisplayName(to).c_str());
    for (const CAutoProgressNotify::TSetReport& set : report.m_sets) {
        outcome.sets.push_back({set.m_indexPath, set.m_ok, set.m_blocksNeeded, set.m_names});
        std::printf("set: %s result=%s\n", DisplayName(set.m_indexPath).c_str(), set.m_ok ? "ok" : "failed");
    }
    for (const auto& [path, ok] : report.m_archives)
        std::printf("archive: %s result=%s\n", DisplayName(path).c_str(), ok ? "ok" : "failed");
    for (const auto& [path, joined] : report.m_joins)
        std::printf("join: %s result=%s\n", DisplayName(path).c_str(), joined ? "ok" : "parts-missing");
    if (!report.m_sets.empty()) outcome.parPath = report.m_sets.front().m_indexPath;
    outcome.renamed = report.m_renamed;
    // Dereferencing result is sound here: the loop's only exit without a result is the break taken
    // while interrupted, and that case returned above.
    std::printf("postproc: result=%s message=\"%s\"\n", *result ? "ok" : "failed",
                Quote(DisplayName(notify.m_lastErrorText)).c_str());
    outcome.exitCode = *result ? kExitOk : kExitFailed;
    return outcome;
}

// Needs exit code ok and at least one set. Names from verified sets are pooled, and each
// incomplete part must be found in that pool, by written name or, when nothing was written, by
// subject. An empty `incomplete` with a verified set gives true.
bool RepairedToCompleteness(const TPostprocOutcome& outcome, const std::vector<TIncompletePart>& incomplete) {
    if (outcome.exitCode != kExitOk || outcome.sets.empty()) return false;
    std::vector<std::string> covered;
    for (const TSetOutcome& set : outcome.sets)
        if (set.ok) covered.insert(covered.end(), set.names.begin(), set.names.end());
    for (const TIncompletePart& p : incomplete) {
        bool isCovered = false;
        if (!p.writtenName.empty()) {
            // A damaged recovery file has done its part once the set verified.
            isCovered = EqualsIgnoreAsciiCase(FileExtension(p.writtenName), ".par2") ||
                        std::find(covered.begin(), covered.end(), p.writtenName) != covered.end();
        } else if (p.part != nullptr) {
            // Nothing of it was written: its subject tells which file it was.
            const std::string& subject = p.part->m_subject;
            // Looks for a lowercased `.par2` followed by the closing quote. For example, a subject
            // containing `"show.vol03+04.PAR2"` matches.
            isCovered = AsciiLower(subject).find(".par2\"") != std::string::npos ||
                        std::any_of(covered.begin(), covered.end(),
                                    [&](const std::string& f) { return SubjectNames(subject, f); });
        }
        // A single uncovered part makes the answer false.
        if (!isCovered) return false;
    }
    return true;
}

void RecordInterruptedPostproc(CSavedOptions& options, const CNzbMedia& nzb, const std::string& folder,
                               const TPostprocOutcome& outcome) {
    // An NZB file without multiparts has nothing to record, and front() below would not be valid.
    if (nzb.m_parts.empty()) return;
    std::string chosen = outcome.parPath;
    // A renamed file is found in the NZB under the name it was downloaded with.
    for (const auto& [from, to] : outcome.renamed)
        if (to == chosen) chosen = from;
    const CNzbPart* part = nzb.m_parts.front();
    if (!chosen.empty()) {
        // Only the file name is compared with the stored files. With no match, or without a PAR2
        // path, the first multipart of the NZB file stays chosen.
        const std::string name(FileNamePart(chosen));
        for (const TPartFile& match : MatchStoredParts(folder, nzb)) {
            if (match.m_file.m_name == name) {
                part = match.m_part;
                break;
            }
        }
    }
    // PlanDownload later takes this as the unfinished job and queues only the multiparts whose
    // subjects it lists.
    options.AddUnfinishedItem(nzb.m_filePath, part->m_subject);
}

int CmdPostproc(const Args& args) {
    TPostprocRequest request;
    std::string nzbPath;
    // The first argument not starting with '-' becomes the folder. A second such argument, an
    // unknown option or an option missing its value all end in Usage.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--nzb" && i + 1 < args.size()) {
            nzbPath = args[++i];
        } else if (args[i] == "--password" && i + 1 < args.size()) {
            request.password = args[++i];
        } else if (args[i] == "--delete") {
            request.autoDelete = true;
        } else if (request.folder.empty() && !args[i].empty() && args[i][0] != '-') {
            // Stripping the separator lets FileNamePart below yield the folder's own name. For
            // example, `dl/show/` becomes `dl/show`, and the job is named `show.nzb` inside it.
            request.folder = StripTrailingSeparator(args[i]);
        } else {
            return Usage();
        }
    }
    if (request.folder.empty()) return Usage();
    // Only without --nzb does the folder count as this download's alone; with an NZB file its
    // subjects pick the files.
    request.folderOwned = nzbPath.empty();
    if (!DirectoryExists(request.folder)) {
        std::fprintf(stderr, "postproc: no such folder: %s\n", request.folder.c_str());
        return kExitUsage;
    }

    RcPtr<CNzbMedia> doc;
    if (!nzbPath.empty()) {
        CNzbMedia* media = nullptr;
        if (!OpenNzbMedia(nzbPath, &media)) {
            std::fprintf(stderr, "%s\n", Message(30001, nzbPath).c_str());
            return kExitFailed;
        }
        // doc keeps the reference OpenNzbMedia handed out until return, while request.nzb only
        // borrows the pointer.
        doc = RcPtr<CNzbMedia>::Adopt(media);
    } else {
        // The job is named after its NZB file; without one the folder gives the name.
        nzbPath = JoinPath(request.folder, std::string(FileNamePart(request.folder)) + ".nzb");
    }
    request.nzbPath = nzbPath;
    request.nzb = doc.get();
    // Without --delete the downloads are kept: a terminal command removes nothing unasked.
    const TPostprocOutcome outcome = RunPostproc(request);
    return outcome.exitCode;
}

// ProcessSfvJob runs on a worker thread and posts results to the receiver window. Each result
// prints one tab-separated line: code name, percent and path. The run ends on a result at 100
// percent or one marking the SFV file unusable.
int CmdSfv(const Args& args) {
    if (args.size() != 1) return Usage();
    const std::string sfvPath = args[0];
    CTestReceiver window;
    const CSFVJob job(sfvPath, FolderOf(sfvPath), window.Handle());
    // The lambda holds job by reference; job outlives the join below.
    std::thread worker([&job] { ProcessSfvJob(job); });

    static const char* const kCodeNames[] = {"ok", "bad-crc", "missing", "unreadable"};
    std::size_t counts[4] = {0, 0, 0, 0};
    bool unusable = false;
    for (;;) {
        // An empty wait only repeats the loop; no timeout ends it.
        const auto m = window.Take(1000);
        if (!m) continue;
        const auto result = TakeSfvResult(*m);
        if (!result) continue;
        if (result->unusable) {
            unusable = true;
            break;
        }
        const auto code = static_cast<std::uint32_t>(result->code);
        // A code outside 0 to 3 prints as "?" and is counted nowhere.
        if (code < 4) ++counts[code];
        std::printf("%s\t%u%%\t%s\n", code < 4 ? kCodeNames[code] : "?", result->percent,
                    DisplayName(result->path).c_str());
        std::fflush(stdout);
        if (result->percent == 100) break;
    }
    worker.join();
    if (unusable) {
        std::printf("sfv: result=unusable\n");
        return kExitFailed;
    }
    std::printf("sfv: files=%zu ok=%zu bad=%zu missing=%zu unreadable=%zu\n",
                counts[0] + counts[1] + counts[2] + counts[3], counts[0], counts[1], counts[2], counts[3]);
    // For example, ok=4 and missing=1 gives files=5 and a failed exit.
    return counts[1] + counts[2] + counts[3] == 0 ? kExitOk : kExitFailed;
}

}  // namespace quivern::get
