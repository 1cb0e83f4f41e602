// quivern-get download / check: the engine, the segment store and the settings of the window
// program, driven from a terminal, with a window of our own that receives the engine's messages.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/desktop_notify.h"
#include "app/get/commands.h"
#include "app/get/postproc_run.h"
#include "app/get/recovery_volumes.h"
#include "app/get/reports.h"
#include "app/get/resume.h"
#include "assembly/data_swap.h"
#include "assembly/disk_space.h"
#include "config/saved_options.h"
#include "nntp/engine_settings.h"
#include "nntp/job.h"
#include "nntp/job_progress.h"
#include "nntp/manager.h"
#include "nntp/rate_limit.h"
#include "nntp/transfer_rate.h"
#include "nntp/watchdog.h"
#include "nzb/nzb_media.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/window_messages.h"
#include "postproc/file_choice.h"
#include "postproc/repair_outlook.h"

namespace quivern::get {
namespace {

std::atomic<bool> g_interrupted{false};
// The job messages are taken once this many are queued, or this often: the progress line is at
// most that late, and the last messages are taken as they come.
constexpr std::size_t kMessageBatch = 256;
constexpr int kPumpIntervalMs = 20;

void OnInterrupt(int) {
    g_interrupted = true;
}

struct Options {
    std::string nzb;
    std::optional<std::string> server;
    std::string user, password;
    bool tls = false;
    bool acceptUntrusted = false;
    int connections = 0;
    std::string out;
    bool postproc = true;
    bool all = false;             // recovery volumes too, whether a repair needs them or not
    std::optional<double> limit;  // MB/s for this run, instead of the stored limit
};

std::optional<Options> Parse(const Args& args, bool download) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--server") {
            if (!value(v)) return std::nullopt;
            o.server = v;
        } else if (a == "--user") {
            if (!value(o.user)) return std::nullopt;
        } else if (a == "--password") {
            if (!value(o.password)) return std::nullopt;
        } else if (a == "--tls") {
            o.tls = true;
        } else if (a == "--accept-untrusted-cert") {
            o.acceptUntrusted = true;
        } else if (a == "--connections") {
            if (!value(v)) return std::nullopt;
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (*end != '\0' || n < 1 || n > 200) return std::nullopt;
            o.connections = static_cast<int>(n);
        } else if (a == "--limit") {
            double mbps = 0;
            if (!value(v) || !ParseDownloadLimit(v, mbps)) return std::nullopt;
            o.limit = mbps;
        } else if (download && a == "--out") {
            if (!value(o.out)) return std::nullopt;
        } else if (download && a == "--no-postproc") {
            o.postproc = false;
        } else if (download && a == "--all") {
            o.all = true;
        } else if (!a.empty() && a[0] == '-') {
            return std::nullopt;
        } else if (o.nzb.empty()) {
            o.nzb = a;
        } else {
            return std::nullopt;
        }
    }
    if (o.nzb.empty()) return std::nullopt;
    if (!o.server && (!o.user.empty() || !o.password.empty() || o.tls || o.acceptUntrusted))
        return std::nullopt;
    return o;
}

// The lists' size text, so the terminal and the window show the same figures.
std::string HumanBytes(double bytes) {
    return SizeText(bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0);
}

// Counts the jobs queued and adds them to the batch whose progress the terminal shows.
class Counter final : public INNTPManagerCB {
public:
    explicit Counter(CBatchProgress& batch) : m_batch(batch) {}
    void ArticleQueued(void*, CNzbArticle* article) override {
        ++queued;
        m_batch.Queued(article);
    }
    std::size_t queued = 0;

private:
    CBatchProgress& m_batch;
};

struct Tally {
    std::size_t ended = 0;
    std::size_t ok = 0;
    std::size_t missing = 0;
    std::size_t damaged = 0;
    std::size_t duplicates = 0;  // arrived, but their data duplicated another's and was left out
    std::size_t written = 0;
    std::uint64_t writtenBytes = 0;
    std::uint64_t receivedBytes = 0;  // every byte received, for the speed
    CBatchProgress batch;             // the jobs running: their share done and the time left
    std::int32_t lastError = 0;
    std::size_t errorReports = 0;
};

class ProgressLine {
public:
    explicit ProgressLine(bool tty) : m_tty(tty) {}
    // `end`: the download has ended, and the line tells its average speed.
    void Show(const Tally& t, double seconds, bool end) {
        m_rate.Sample(CTransferRate::Clock::now(), t.receivedBytes);
        const double since = seconds - m_last;
        if (!end && since < (m_tty ? 0.2 : 5.0)) return;
        m_last = seconds;
        // While it runs, the speed of the last few seconds, as the window shows it.
        std::optional<double> speed = m_rate.BytesPerSecond();
        if (end)
            speed =
                seconds > 0 ? std::optional(static_cast<double>(t.receivedBytes) / seconds) : std::nullopt;
        const std::string speedText = speed ? HumanBytes(*speed) : DurationText(std::nullopt);
        const std::string eta = DurationText(SecondsLeft(t.batch.Left(), speed));
        const std::uint64_t total = t.batch.Total();
        const std::uint64_t done = total - t.batch.Left();
        const double frac = t.batch.Permille() / 1000.0;
        if (m_tty) {
            const int width = 30;
            const int filled = static_cast<int>(frac * width);
            std::string bar(static_cast<std::size_t>(filled), '#');
            bar.resize(width, '-');
            std::fprintf(stderr, "\r[%s] %6s  %s/s  %s left  %zu articles   ", bar.c_str(),
                         Percent(frac).c_str(), speedText.c_str(), eta.c_str(), t.ended);
        } else {
            std::fprintf(stderr, "progress: %s %s of %s, %s/s, %s left\n", Percent(frac).c_str(),
                         HumanBytes(static_cast<double>(done)).c_str(),
                         HumanBytes(static_cast<double>(total)).c_str(), speedText.c_str(), eta.c_str());
        }
    }
    void Finish() {
        if (m_tty) std::fputc('\n', stderr);
    }

private:
    // With the language's decimal separator, like the window's percent display.
    static std::string Percent(double frac) { return PerMilleText(static_cast<std::int64_t>(frac * 1000.0)); }
    bool m_tty;
    double m_last = -1e9;
    CTransferRate m_rate;
};

// Whether what is still to be written fits into the download folder's filesystem; says so
// with both figures when it does not. Files whose staging files were taken over hold their room.
bool SpaceForDownload(const TEngineSettings& settings, const CNzbMedia& media, const TDownloadPlan& plan,
                      const std::vector<CNzbPart*>& parts, const std::vector<CNzbPart*>& unknown) {
    std::vector<CNzbPart*> toWrite;
    for (const auto* list : {&parts, &unknown})
        for (CNzbPart* part : *list)
            if (std::find(plan.staged.begin(), plan.staged.end(), part) == plan.staged.end())
                toWrite.push_back(part);
    const std::string folder =
        DownloadFolder(settings.savePathRoot, settings.createSubfolders, media.m_filePath);
    const auto shortfall = DiskSpaceShortfall(folder, BytesToWrite(toWrite));
    if (!shortfall) return true;
    std::fprintf(
        stderr, "%s\n",
        FormatText(LoadString(30609), {folder, SizeText(shortfall->needed), SizeText(shortfall->available)})
            .c_str());
    std::printf("space: needed=%" PRIu64 " free=%" PRIu64 "\n", shortfall->needed, shortfall->available);
    return false;
}

// What the desktop is told when a download ends: whether to tell it, and of which NZB file.
struct TEndNotice {
    bool wanted = false;
    std::string nzbName;
};

// One download or check: the steps of the command, from opening the NZB file to the exit code,
// sharing the run's state as members.
class CDownloadRun {
public:
    CDownloadRun(const Options& opt, std::uint8_t mode, TEndNotice* notice)
        : m_opt(opt), m_mode(mode), m_download(mode == ModeDownload), m_notice(notice) {}
    ~CDownloadRun() {
        if (m_watchdog) CStalledReadWatchdog::Stop();
    }
    CDownloadRun(const CDownloadRun&) = delete;
    CDownloadRun& operator=(const CDownloadRun&) = delete;

    int Execute();

private:
    // The NZB file, the settings and the servers; an exit code when the run cannot go on.
    std::optional<int> Prepare();
    std::optional<int> ApplyServerOption();
    // What earlier runs left, the files held back, the room on disk, and the first jobs queued.
    std::optional<int> PlanAndQueueFirst();
    void Queue(const std::vector<CNzbPart*>& parts);
    void Handle(const PostedMessage& m);
    void ArticleEnded(const TJobProgress& p);
    void StopWhenHopeless();
    void NoteRefusals();
    // Takes the job messages until every queued job has ended (cancelling all on Ctrl-C).
    void Pump();
    // Downloads the parts and waits until their files are written. The speed shown at the end is
    // that of these downloads, without the post-processing between them.
    bool Fetch(const std::vector<CNzbPart*>& more);
    // The first article of each file as a file of its own, in the same folder: what they are named.
    std::map<CNzbPart*, std::string> Probe(const std::vector<CNzbPart*>& probed);
    void FetchUnknown();
    // Join, verify, repair and unpack what arrived, as the window program does when a list
    // page's last download ends, with the recovery volumes the repair asks for.
    void PostProcess();
    // Stops the engine and the store, so that every message has been posted and taken.
    CDataSwap::WriteFailure Shutdown();
    void Report(const CDataSwap::WriteFailure& writeFailure, double seconds);
    int ExitCode();
    double Elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

    const Options& m_opt;
    const std::uint8_t m_mode;
    const bool m_download;
    TEndNotice* const m_notice;

    RcPtr<CNzbMedia> m_media;
    RcPtr<CNNTPManager> m_manager;
    RcPtr<CNntpCallback> m_configured;  // with --server: the configured servers, left as they are
    CSavedOptions m_options;
    TEngineSettings m_settings;
    bool m_watchdog = false;
    CTestReceiver m_window;
    Tally m_tally;
    Counter m_counter{m_tally.batch};
    InsertCursor m_cursor;

    TDownloadPlan m_plan;
    std::vector<CNzbPart*> m_parts;
    std::vector<THeldVolume> m_held;
    std::vector<CNzbPart*> m_unknown;  // files whose names tell nothing: recovery volumes or data
    std::vector<CNzbPart*> m_indexes;  // the PAR2 index files, fetched first

    std::chrono::steady_clock::time_point m_start;
    ProgressLine m_progress{::isatty(STDERR_FILENO) != 0};
    bool m_cancelling = false;
    std::set<CNzbPart*> m_unfinished;
    std::set<CNzbPart*> m_incomplete;            // multiparts with an article that did not arrive intact
    std::map<CNzbPart*, std::string> m_written;  // multipart -> name of its written file
    RcPtr<CNzbMedia> m_probes;                   // the first articles of files fetched to name them
    std::string m_folder;                        // the download folder, by the store's rule
    // Once a set can no longer be repaired, nothing more is fetched.
    CDownloadOutlook m_outlook;
    bool m_hopeless = false;
    double m_downloadSeconds = 0;
    bool m_postproc = false;
    std::optional<TPostprocOutcome> m_outcome;
};

std::optional<int> CDownloadRun::Prepare() {
    CNzbMedia* mediaRaw = nullptr;
    if (!OpenNzbMedia(m_opt.nzb, &mediaRaw)) {
        std::fprintf(stderr, "%s\n", Message(30001, m_opt.nzb).c_str());
        return kExitUsage;
    }
    m_media = RcPtr<CNzbMedia>::Adopt(mediaRaw);
    WarnRefusedNames(m_media->m_refusedSegments, m_media->m_refusedGroups);

    if (!GetNntpManager(m_manager)) {
        std::fprintf(stderr, "%s\n", LoadString(30004).c_str());
        return kExitUsage;
    }
    // With --server the configured servers stay as they are: the settings load into a list of
    // their own, and the engine gets only the given server.
    if (m_opt.server) m_configured = RcPtr<CNntpCallback>(new CNntpCallback());
    if (!m_options.Load(m_opt.server ? *m_configured : static_cast<CNntpCallback&>(*m_manager), {},
                        CSavedOptions::UnfinishedJobsAtLoad::Leave)) {
        std::fprintf(stderr, "%s\n", m_options.LoadFailureText().c_str());
        return kExitUsage;
    }
    PrintSettingsProblems(m_options);
    if (m_options.m_maxChannelsInvalid && m_opt.connections == 0) {
        std::fprintf(stderr,
                     "quivern-get: nothing is downloaded without a valid MaxChannels: correct it in %s or "
                     "give --connections\n",
                     m_options.m_configPath.c_str());
        return kExitUsage;
    }
    if (const auto code = ApplyServerOption()) return code;
    if (m_manager->GetServerCount() == 0) {
        std::fprintf(stderr, "%s\n", ConnectionMessage(-2).c_str());
        return 3;
    }

    m_settings = m_options.EngineSettings();
    if (m_opt.connections > 0) m_settings.maxChannels = m_opt.connections;
    if (!m_opt.out.empty()) m_settings.savePathRoot = m_opt.out;
    m_settings.keepCutOffFiles = m_download;  // the next run of the command goes on from them
    SetEngineSettings(m_settings);
    SetDownloadLimitMBps(m_opt.limit.value_or(m_options.m_speedLimitMBps));
    if (m_notice != nullptr) *m_notice = {m_options.m_notifications, DisplayName(FileNamePart(m_opt.nzb))};
    if (m_download) {
        // A folder the files cannot go to is told before anything is fetched.
        const std::string target = StoreDownloadFolder(m_media->m_filePath);
        if (const int problem = FolderWriteProblem(target); problem != 0) {
            std::fprintf(stderr, "error: cannot write into %s: %s\n", target.c_str(), std::strerror(problem));
            return kExitFailed;
        }
    }
    // The channels' connections first, to the first server that takes them: when none can be
    // opened there is nothing to wait for. Those that open serve the download.
    if (!CheckServers(*m_manager, m_settings.maxChannels)) return 3;
    m_folder = DownloadFolder(m_settings.savePathRoot, m_settings.createSubfolders, m_media->m_filePath);
    return std::nullopt;
}

std::optional<int> CDownloadRun::ApplyServerOption() {
    if (!m_opt.server) return std::nullopt;
    const auto server = ParseHostPort(*m_opt.server);
    if (!server) return Usage();
    const std::uint16_t port = server->port.value_or(m_opt.tls ? 563 : 119);
    CServerEntry entry;
    if (!entry.SetServer(server->host, port, m_opt.tls, m_opt.user, m_opt.password)) {
        std::fprintf(stderr, "%s\n", ConnectionMessage(-4).c_str());
        return 3;
    }
    entry.SetAcceptCertProblems(m_opt.acceptUntrusted);
    m_manager->ReplaceServers({entry});
    return std::nullopt;
}

std::optional<int> CDownloadRun::PlanAndQueueFirst() {
    // What earlier runs left on disk is taken over; the recovery volumes wait until a
    // verification asks for blocks.
    RcPtr<CDataSwap> store;
    if (m_download && GetDataSwap(store)) {
        m_plan = PlanDownload(m_options, *m_media, *store);
    } else {
        m_plan.parts = m_media->m_parts;
    }
    store = RcPtr<CDataSwap>();
    m_parts = m_plan.parts;
    const bool sorted = m_download && !m_opt.all;
    if (sorted) m_held = HoldBackRecoveryVolumes(m_parts);
    // The index files come first: the set they describe tells, while the data comes in, whether
    // a repair can still succeed.
    if (sorted) m_indexes = TakeIndexParts(m_parts, m_held);
    if (sorted && m_opt.postproc) m_unknown = HoldBackUnknownParts(m_parts);
    if (m_download && !SpaceForDownload(m_settings, *m_media, m_plan, m_parts, m_unknown)) return kExitFailed;
    const std::vector<CNzbPart*>& first = m_indexes.empty() ? m_parts : m_indexes;
    Queue(first);
    std::size_t articles = 0;
    for (const CNzbPart* part : first)
        articles += part->m_articles.size();
    // Articles taken over from staging files need no job.
    if (m_counter.queued == 0 && articles > m_plan.resumedArticles) {
        std::fprintf(stderr, "quivern-get: no article could be queued (the channels did not start)\n");
        return kExitFailed;
    }
    return std::nullopt;
}

void CDownloadRun::Queue(const std::vector<CNzbPart*>& parts) {
    for (CNzbPart* part : parts)
        m_manager->QueueJobs(m_media.get(), part, nullptr, m_window.Handle(), part, &m_counter, m_mode,
                             m_cursor);
}

void CDownloadRun::StopWhenHopeless() {
    if (m_hopeless || m_outlook.Hopeless() == nullptr) return;
    m_hopeless = true;
    for (CNzbPart* part : m_media->m_parts)
        m_manager->CancelJobs(part, nullptr);
}

void CDownloadRun::ArticleEnded(const TJobProgress& p) {
    auto* part = static_cast<CNzbPart*>(p.listItem);
    m_outlook.ArticleEnded(part, p.article, CDownloadOutlook::EndingOf(p));
    StopWhenHopeless();
    ++m_tally.ended;
    if (p.result == 0 && p.state != StateCancelled) {
        ++m_tally.ok;
    } else if (p.result == kResultDuplicate && p.state != StateCancelled) {
        ++m_tally.ok;
        ++m_tally.duplicates;
    } else {
        // A damaged article (its data kept as it came) did not arrive intact either.
        ++m_tally.missing;
        if (p.result == kResultDamaged) ++m_tally.damaged;
        if (!p.Check() && part != nullptr) m_incomplete.insert(part);
    }
    if (p.state == StateCancelled && !p.Check() && part != nullptr) m_unfinished.insert(part);
}

void CDownloadRun::Handle(const PostedMessage& m) {
    const auto event = TakeJobEvent(m);
    if (!event) return;
    if (const auto* p = std::get_if<TJobProgress>(&*event)) {
        m_tally.batch.Apply(*p);
        if (p->phase == PhaseTaken) m_tally.receivedBytes += p->bytes;
        if (p->Ended()) ArticleEnded(*p);
    } else if (const auto* errors = std::get_if<TJobErrors>(&*event)) {
        m_tally.lastError = errors->lastError;
        ++m_tally.errorReports;
        std::fprintf(stderr, "%s%s (%ld)\n", ::isatty(STDERR_FILENO) ? "\r\033[K" : "",
                     ConnectionMessage(m_tally.lastError).c_str(), static_cast<long>(errors->count));
    } else if (const auto* file = std::get_if<TJobFileWritten>(&*event)) {
        ++m_tally.written;
        m_tally.writtenBytes += file->size;
        m_written[file->part.get()] = file->fileName;
        m_outlook.FileWritten(file->part.get(), JoinPath(m_folder, file->fileName));
        StopWhenHopeless();
    }
}

// A server that does not take requests sent ahead is told once, when the engine finds out.
void CDownloadRun::NoteRefusals() {
    for (const std::string& server : TakeNewPipeliningRefusals())
        std::fprintf(stderr, "%s%s\n", ::isatty(STDERR_FILENO) ? "\r\033[K" : "",
                     Message(30450, server).c_str());
}

void CDownloadRun::Pump() {
    while (m_tally.ended < m_counter.queued) {
        if (g_interrupted && !m_cancelling) {
            m_cancelling = true;
            if (m_notice != nullptr) m_notice->wanted = false;  // stopped by the user: nothing to tell
            std::fprintf(stderr, "\nstopping: cancelling the remaining articles...\n");
            for (CNzbPart* part : m_media->m_parts)
                m_manager->CancelJobs(part, nullptr);
        }
        // The messages are taken in batches rather than one wake-up per message: the channels
        // post several per article, and waking this thread for each would cost them a system
        // call and a context switch apiece at every speed. Every job not yet ended still posts
        // its ending, so waiting for at most that many messages is never late for the last one.
        // Connection problems are told once their burst is over, not only when a job ends.
        CErrorNotifyPool::FlushErrors();
        NoteRefusals();
        while (auto m = m_window.TryTake())
            Handle(*m);
        m_progress.Show(m_tally, Elapsed(), false);
        if (m_tally.ended >= m_counter.queued) break;
        m_window.WaitForPending(std::min(kMessageBatch, m_counter.queued - m_tally.ended), kPumpIntervalMs);
    }
}

bool CDownloadRun::Fetch(const std::vector<CNzbPart*>& more) {
    const double from = m_downloadSeconds == 0 ? 0 : Elapsed();
    Queue(more);
    Pump();
    WaitForStoredFiles(kInfinite);
    m_downloadSeconds += Elapsed() - from;
    return !m_cancelling;
}

std::map<CNzbPart*, std::string> CDownloadRun::Probe(const std::vector<CNzbPart*>& probed) {
    // A document of its own holds these one-article copies of the multiparts. Their outcome is
    // not the download's.
    if (!m_probes) {
        m_probes = RcPtr<CNzbMedia>(new CNzbMedia());
        m_probes->m_filePath = m_media->m_filePath;
        m_probes->m_valid = true;
    }
    const RcPtr<CNzbMedia> probes = m_probes;
    const std::vector<CNzbPart*> copies = AddFirstArticleCopies(*probes, probed);
    std::map<CNzbPart*, CNzbPart*> original;
    for (std::size_t i = 0; i < probed.size(); ++i)
        original[copies[i]] = probed[i];
    std::map<CNzbPart*, std::string> names;
    const RcPtr<CNzbMedia> media = m_media;
    m_media = probes;
    Fetch(copies);
    m_media = media;
    while (auto m = m_window.TryTake())
        Handle(*m);
    // A file's announcement may come after its writing; its subject names it as well.
    std::map<const CNzbPart*, std::string> bySubject;
    for (const TPartFile& match : MatchStoredParts(m_folder, *probes))
        bySubject[match.m_part] = match.m_file.m_name;
    for (CNzbPart* copy : copies) {
        m_incomplete.erase(copy);
        m_unfinished.erase(copy);
        if (const auto w = m_written.find(copy); w != m_written.end()) {
            names[original[copy]] = w->second;
            m_written.erase(w);
        } else if (const auto s = bySubject.find(copy); s != bySubject.end()) {
            names[original[copy]] = s->second;
        }
    }
    return names;
}

void CDownloadRun::FetchUnknown() {
    // What the small files tell (a PAR2 set names its files and their sizes) sorts the rest.
    std::uint64_t encoded = 0;
    for (const auto& [part, name] : m_written)
        for (const CNzbArticle* a : part->m_articles)
            encoded += a->m_bytes;
    const double ratio =
        encoded != 0 ? static_cast<double>(m_tally.writtenBytes) / static_cast<double>(encoded) : 0;
    FetchUnknownParts(
        m_folder, m_unknown, ratio, m_held, [this](const std::vector<CNzbPart*>& p) { return Fetch(p); },
        [this](const std::vector<CNzbPart*>& p) { return Probe(p); });
}

void CDownloadRun::PostProcess() {
    m_postproc = m_download && m_opt.postproc && !m_cancelling && !m_hopeless &&
                 m_tally.ok + m_plan.completeFiles + m_plan.filesFromDisk > 0;
    if (m_postproc) {
        m_progress.Show(m_tally, Elapsed(), true);
        m_progress.Finish();
        TPostprocRequest request;
        request.folder = m_folder;
        request.nzbPath = m_opt.nzb;
        request.nzb = m_media.get();
        request.autoDelete = m_options.m_autoDelete;
        request.folderOwned = m_settings.createSubfolders;
        m_outcome = PostprocFetchingVolumes(request, m_held,
                                            [this](const std::vector<CNzbPart*>& p) { return Fetch(p); });
        if (m_outcome->interrupted) RecordInterruptedPostproc(m_options, *m_media, m_folder, *m_outcome);
        // Every file proven whole: nothing is left to go on from.
        RcPtr<CDataSwap> store;
        if (m_outcome->exitCode == kExitOk && GetDataSwap(store)) store->DiscardStaged(m_folder, *m_media);
    } else if (m_download && !m_opt.postproc && !m_cancelling && !m_hopeless && m_tally.missing != 0 &&
               !m_held.empty()) {
        // Without a verification nothing tells which volumes a repair will need.
        std::vector<CNzbPart*> volumes;
        for (const THeldVolume& h : m_held)
            volumes.push_back(h.part);
        Fetch(volumes);
    }
}

CDataSwap::WriteFailure CDownloadRun::Shutdown() {
    // Every job has ended; stopping the channels and the store drops their last references, so
    // every message has been posted once both are gone.
    ReleaseNntpManager();
    m_manager = RcPtr<CNNTPManager>();
    CDataSwap::WriteFailure writeFailure;
    {
        RcPtr<CDataSwap> lastStore;
        if (GetDataSwap(lastStore)) {
            lastStore->WaitForWriter(kInfinite);
            writeFailure = lastStore->LastWriteFailure();
        }
    }
    ReleaseDataSwap();
    if (m_watchdog) CStalledReadWatchdog::Stop();
    m_watchdog = false;
    while (auto m = m_window.TryTake())
        Handle(*m);
    NoteRefusals();
    return writeFailure;
}

void CDownloadRun::Report(const CDataSwap::WriteFailure& writeFailure, double seconds) {
    if (writeFailure.unsafeFolder) {
        std::fprintf(
            stderr,
            "error: the temporary folder %s is not used: it must be a folder of this user's own "
            "that no one else can enter (it belongs to another user, is a link, or is open to others)\n",
            writeFailure.folder.c_str());
    } else if (writeFailure.error != 0) {
        // The files concerned are missing; none was left cut short under its name.
        std::fprintf(stderr, "error: cannot write into %s: %s\n", writeFailure.folder.c_str(),
                     std::strerror(writeFailure.error));
    }
    if (m_plan.resumedArticles != 0 || m_plan.completeFiles != 0) {
        std::fprintf(stderr,
                     "resumed: %zu article(s) taken from an earlier download, %zu file(s) already complete\n",
                     m_plan.resumedArticles, m_plan.completeFiles);
    }
    if (m_tally.duplicates != 0) {
        std::fprintf(stderr, "%zu segment(s) left out: their data duplicated another segment's\n",
                     m_tally.duplicates);
    }
    if (m_tally.damaged != 0) {
        std::fprintf(stderr, "%zu article(s) arrived damaged on every attempt and were kept as they came\n",
                     m_tally.damaged);
    }
    for (CNzbPart* part : m_unfinished)
        m_options.AddUnfinishedItem(m_media->m_filePath, part->m_subject);

    // A segment refused when the NZB was read is missing like one the server does not have.
    m_counter.queued += m_media->m_refusedSegments;
    m_tally.missing += m_media->m_refusedSegments;
    if (m_download) {
        std::printf(
            "done: files=%zu written=%zu articles=%zu missing=%zu bytes=%" PRIu64 " seconds=%.2f MBps=%.1f\n",
            m_media->m_parts.size(), m_tally.written, m_counter.queued, m_tally.missing, m_tally.writtenBytes,
            seconds, seconds > 0 ? static_cast<double>(m_tally.receivedBytes) / seconds / 1e6 : 0.0);
    } else {
        std::printf("check: articles=%zu available=%zu missing=%zu\n", m_counter.queued, m_tally.ok,
                    m_tally.missing);
    }
    if (const CRepairOutlook* set = m_outlook.Hopeless()) {
        std::fprintf(stderr, "%s\n",
                     FormatText(LoadString(30611), {DisplayName(FileNamePart(set->IndexPath())),
                                                    std::to_string(set->MissingBlocks()),
                                                    std::to_string(set->AvailableBlocks())})
                         .c_str());
        std::printf("hopeless: set=%s missing_blocks=%llu recovery_blocks=%llu\n",
                    std::string(FileNamePart(set->IndexPath())).c_str(),
                    static_cast<unsigned long long>(set->MissingBlocks()),
                    static_cast<unsigned long long>(set->AvailableBlocks()));
    }
}

int CDownloadRun::ExitCode() {
    if (m_outlook.Hopeless() != nullptr) return kExitFailed;
    if (m_cancelling || (m_outcome && m_outcome->exitCode != kExitOk)) return kExitFailed;
    if (m_tally.missing == 0) return kExitOk;
    // Articles missing from files that the repair made whole again are made up for.
    std::vector<TIncompletePart> damaged;
    for (CNzbPart* part : m_incomplete) {
        const auto name = m_written.find(part);
        damaged.push_back({part, name != m_written.end() ? name->second : std::string()});
    }
    const bool repaired =
        m_outcome && m_media->m_refusedSegments == 0 && RepairedToCompleteness(*m_outcome, damaged);
    return repaired ? kExitOk : kExitFailed;
}

int CDownloadRun::Execute() {
    if (const auto code = Prepare()) return *code;
    // Like the window program: a read that makes no progress is released by the watchdog.
    m_watchdog = CStalledReadWatchdog::Start();
    if (const auto code = PlanAndQueueFirst()) return *code;

    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    m_start = std::chrono::steady_clock::now();
    Fetch({});
    if (!m_indexes.empty() && !m_cancelling) {
        std::vector<std::string> indexPaths;
        for (CNzbPart* part : m_indexes)
            if (const auto w = m_written.find(part); w != m_written.end())
                indexPaths.push_back(JoinPath(m_folder, w->second));
        std::vector<TRecoveryVolumeName> volumes;
        for (const THeldVolume& h : m_held)
            volumes.push_back(h.name);
        m_outlook.Load(indexPaths, volumes);
        Fetch(m_parts);
    }
    if (!m_unknown.empty() && !m_cancelling && !m_hopeless) FetchUnknown();
    PostProcess();
    const CDataSwap::WriteFailure writeFailure = Shutdown();
    const double seconds = m_postproc ? m_downloadSeconds : Elapsed();
    m_progress.Show(m_tally, seconds, true);
    m_progress.Finish();
    Report(writeFailure, seconds);
    return ExitCode();
}

int Run(const Args& args, std::uint8_t mode, TEndNotice* notice) {
    const auto opt = Parse(args, mode == ModeDownload);
    if (!opt) return Usage();
    CDownloadRun run(*opt, mode, notice);
    return run.Execute();
}

}  // namespace

int CmdDownload(const Args& args) {
    TEndNotice notice;
    const int code = Run(args, ModeDownload, &notice);
    if (notice.wanted) {
        const bool ok = code == kExitOk;
        CDesktopNotifier& desktop = CDesktopNotifier::System();
        desktop.Notify(LoadString(ok ? 30605 : 30606),
                       FormatText(LoadString(ok ? 30607 : 30608), {notice.nzbName}), !ok);
        // The program ends now: the notification leaves first (a service that does not answer
        // is not waited for beyond the call's bound).
        desktop.Flush(CDesktopNotifier::kCallWait);
    }
    return code;
}
int CmdCheck(const Args& args) {
    return Run(args, ModeCheck, nullptr);
}

}  // namespace quivern::get
