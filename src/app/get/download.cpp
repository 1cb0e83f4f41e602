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

// How an ended article bears on the repair outlook.
CDownloadOutlook::Ending EndingOf(const TJobProgress& p) {
    if (p.state == StateCancelled) return CDownloadOutlook::Ending::Unknown;
    if (p.result == 0 || p.result == kResultDuplicate) return CDownloadOutlook::Ending::Intact;
    if (p.result == kResultDamaged) return CDownloadOutlook::Ending::Damaged;
    return p.absent ? CDownloadOutlook::Ending::Absent : CDownloadOutlook::Ending::Unknown;
}

// What the desktop is told when a download ends: whether to tell it, and of which NZB file.
struct TEndNotice {
    bool wanted = false;
    std::string nzbName;
};

int Run(const Args& args, std::uint8_t mode, TEndNotice* notice) {
    const bool download = mode == ModeDownload;
    const auto opt = Parse(args, download);
    if (!opt) return Usage();

    CNzbMedia* mediaRaw = nullptr;
    if (!OpenNzbMedia(opt->nzb, &mediaRaw)) {
        std::fprintf(stderr, "%s\n", Message(30001, opt->nzb).c_str());
        return kExitUsage;
    }
    auto media = RcPtr<CNzbMedia>::Adopt(mediaRaw);
    WarnRefusedNames(media->m_refusedSegments, media->m_refusedGroups);

    RcPtr<CNNTPManager> manager;
    if (!GetNntpManager(manager)) {
        std::fprintf(stderr, "%s\n", LoadString(30004).c_str());
        return kExitUsage;
    }
    // With --server the configured servers stay as they are: the settings load into a list of
    // their own, and the engine gets only the given server.
    RcPtr<CNntpCallback> configured(opt->server ? new CNntpCallback() : nullptr);
    CSavedOptions options;
    if (!options.Load(opt->server ? *configured : static_cast<CNntpCallback&>(*manager), {},
                      CSavedOptions::UnfinishedJobsAtLoad::Leave)) {
        std::fprintf(stderr, "%s\n", options.LoadFailureText().c_str());
        return kExitUsage;
    }
    PrintSettingsProblems(options);
    if (options.m_maxChannelsInvalid && opt->connections == 0) {
        std::fprintf(stderr,
                     "quivern-get: nothing is downloaded without a valid MaxChannels: correct it in %s or "
                     "give --connections\n",
                     options.m_configPath.c_str());
        return kExitUsage;
    }
    if (opt->server) {
        const auto server = ParseHostPort(*opt->server);
        if (!server) return Usage();
        const std::string& host = server->host;
        const std::uint16_t port = server->port.value_or(opt->tls ? 563 : 119);
        CServerEntry entry;
        if (!entry.SetServer(host, port, opt->tls, opt->user, opt->password)) {
            std::fprintf(stderr, "%s\n", ConnectionMessage(-4).c_str());
            return 3;
        }
        entry.SetAcceptCertProblems(opt->acceptUntrusted);
        manager->ReplaceServers({entry});
    }
    if (manager->GetServerCount() == 0) {
        std::fprintf(stderr, "%s\n", ConnectionMessage(-2).c_str());
        return 3;
    }

    TEngineSettings settings = options.EngineSettings();
    if (opt->connections > 0) settings.maxChannels = opt->connections;
    if (!opt->out.empty()) settings.savePathRoot = opt->out;
    settings.keepCutOffFiles = download;  // the next run of the command goes on from them
    SetEngineSettings(settings);
    SetDownloadLimitMBps(opt->limit.value_or(options.m_speedLimitMBps));
    if (notice != nullptr) *notice = {options.m_notifications, DisplayName(FileNamePart(opt->nzb))};
    if (download) {
        // A folder the files cannot go to is told before anything is fetched.
        const std::string target = StoreDownloadFolder(media->m_filePath);
        if (const int problem = FolderWriteProblem(target); problem != 0) {
            std::fprintf(stderr, "error: cannot write into %s: %s\n", target.c_str(), std::strerror(problem));
            return kExitFailed;
        }
    }

    // The channels' connections first, to the first server that takes them: when none can be
    // opened there is nothing to wait for. Those that open serve the download.
    if (!CheckServers(*manager, settings.maxChannels)) return 3;

    // Like the window program: a read that makes no progress is released by the watchdog.
    const bool watchdog = CStalledReadWatchdog::Start();
    CTestReceiver window;
    Tally tally;
    Counter counter(tally.batch);
    InsertCursor cursor;
    // What earlier runs left on disk is taken over; the recovery volumes wait until a
    // verification asks for blocks.
    TDownloadPlan plan;
    RcPtr<CDataSwap> store;
    if (download && GetDataSwap(store)) {
        plan = PlanDownload(options, *media, *store);
    } else {
        plan.parts = media->m_parts;
    }
    store = RcPtr<CDataSwap>();
    auto queue = [&](const std::vector<CNzbPart*>& parts) {
        for (CNzbPart* part : parts)
            manager->QueueJobs(media.get(), part, nullptr, window.Handle(), part, &counter, mode, cursor);
    };
    std::vector<CNzbPart*> parts = plan.parts;
    std::vector<THeldVolume> held;
    std::vector<CNzbPart*> unknown;  // files whose names tell nothing: recovery volumes or data
    if (download && !opt->all) held = HoldBackRecoveryVolumes(parts);
    // The index files come first: the set they describe tells, while the data comes in, whether
    // a repair can still succeed.
    std::vector<CNzbPart*> indexes;
    if (download && !opt->all) indexes = TakeIndexParts(parts, held);
    if (download && !opt->all && opt->postproc) unknown = HoldBackUnknownParts(parts);
    if (download && !SpaceForDownload(settings, *media, plan, parts, unknown)) {
        if (watchdog) CStalledReadWatchdog::Stop();
        return kExitFailed;
    }
    const std::vector<CNzbPart*>& first = indexes.empty() ? parts : indexes;
    queue(first);
    std::size_t articles = 0;
    for (const CNzbPart* part : first)
        articles += part->m_articles.size();
    // Articles taken over from staging files need no job.
    if (counter.queued == 0 && articles > plan.resumedArticles) {
        std::fprintf(stderr, "quivern-get: no article could be queued (the channels did not start)\n");
        if (watchdog) CStalledReadWatchdog::Stop();
        return kExitFailed;
    }

    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    ProgressLine progress(::isatty(STDERR_FILENO) != 0);
    bool cancelling = false;
    std::set<CNzbPart*> unfinished;
    std::set<CNzbPart*> incomplete;            // multiparts with an article that did not arrive intact
    std::map<CNzbPart*, std::string> written;  // multipart -> name of its written file
    // The download folder, by the rule the segment store writes with.
    const std::string folder =
        DownloadFolder(settings.savePathRoot, settings.createSubfolders, media->m_filePath);
    // Once a set can no longer be repaired, nothing more is fetched.
    CDownloadOutlook outlook;
    bool hopeless = false;
    auto stopWhenHopeless = [&] {
        if (hopeless || outlook.Hopeless() == nullptr) return;
        hopeless = true;
        for (CNzbPart* part : media->m_parts)
            manager->CancelJobs(part, nullptr);
    };

    auto handle = [&](const PostedMessage& m) {
        const auto event = TakeJobEvent(m);
        if (!event) return;
        if (const auto* p = std::get_if<TJobProgress>(&*event)) {
            tally.batch.Apply(*p);
            if (p->phase == PhaseTaken) tally.receivedBytes += p->bytes;
            if (p->Ended()) {
                outlook.ArticleEnded(static_cast<CNzbPart*>(p->listItem), EndingOf(*p));
                stopWhenHopeless();
                ++tally.ended;
                if (p->result == 0 && p->state != StateCancelled) {
                    ++tally.ok;
                } else if (p->result == kResultDuplicate && p->state != StateCancelled) {
                    ++tally.ok;
                    ++tally.duplicates;
                } else {
                    // A damaged article (its data kept as it came) did not arrive intact either.
                    ++tally.missing;
                    if (p->result == kResultDamaged) ++tally.damaged;
                    if (!p->Check() && p->listItem != nullptr)
                        incomplete.insert(static_cast<CNzbPart*>(p->listItem));
                }
                if (p->state == StateCancelled && !p->Check() && p->listItem != nullptr) {
                    unfinished.insert(static_cast<CNzbPart*>(p->listItem));
                }
            }
        } else if (const auto* errors = std::get_if<TJobErrors>(&*event)) {
            tally.lastError = errors->lastError;
            ++tally.errorReports;
            std::fprintf(stderr, "%s%s (%ld)\n", ::isatty(STDERR_FILENO) ? "\r\033[K" : "",
                         ConnectionMessage(tally.lastError).c_str(), static_cast<long>(errors->count));
        } else if (const auto* file = std::get_if<TJobFileWritten>(&*event)) {
            ++tally.written;
            tally.writtenBytes += file->size;
            written[file->part.get()] = file->fileName;
            outlook.FileWritten(file->part.get(), JoinPath(folder, file->fileName));
            stopWhenHopeless();
        }
    };

    // A server that does not take requests sent ahead is told once, when the engine finds out.
    auto noteRefusals = [&] {
        for (const std::string& server : TakeNewPipeliningRefusals())
            std::fprintf(stderr, "%s%s\n", ::isatty(STDERR_FILENO) ? "\r\033[K" : "",
                         Message(30450, server).c_str());
    };
    auto pump = [&] {
        while (tally.ended < counter.queued) {
            if (g_interrupted && !cancelling) {
                cancelling = true;
                if (notice != nullptr) notice->wanted = false;  // stopped by the user: nothing to tell
                std::fprintf(stderr, "\nstopping: cancelling the remaining articles...\n");
                for (CNzbPart* part : media->m_parts)
                    manager->CancelJobs(part, nullptr);
            }
            // The messages are taken in batches rather than one wake-up per message: the channels
            // post several per article, and waking this thread for each would cost them a system
            // call and a context switch apiece at every speed. Every job not yet ended still posts
            // its ending, so waiting for at most that many messages is never late for the last one.
            // Connection problems are told once their burst is over, not only when a job ends.
            CErrorNotifyPool::FlushErrors();
            noteRefusals();
            while (auto m = window.TryTake())
                handle(*m);
            progress.Show(tally, elapsed(), false);
            if (tally.ended >= counter.queued) break;
            window.WaitForPending(std::min(kMessageBatch, counter.queued - tally.ended), kPumpIntervalMs);
        }
    };
    // Downloads the parts and waits until their files are written. The speed shown at the end is
    // that of these downloads, without the post-processing between them.
    double downloadSeconds = 0;
    auto fetch = [&](const std::vector<CNzbPart*>& more) {
        const double from = downloadSeconds == 0 ? 0 : elapsed();
        queue(more);
        pump();
        WaitForStoredFiles(kInfinite);
        downloadSeconds += elapsed() - from;
        return !cancelling;
    };
    fetch({});
    if (!indexes.empty() && !cancelling) {
        std::vector<std::string> indexPaths;
        for (CNzbPart* part : indexes)
            if (const auto w = written.find(part); w != written.end())
                indexPaths.push_back(JoinPath(folder, w->second));
        std::vector<TRecoveryVolumeName> volumes;
        for (const THeldVolume& h : held)
            volumes.push_back(h.name);
        outlook.Load(indexPaths, volumes);
        fetch(parts);
    }
    // The first article of a file as a file of its own, in the same folder: a document of its own
    // holds these one-article copies of the multiparts. Their outcome is not the download's.
    RcPtr<CNzbMedia> probes(new CNzbMedia());
    probes->m_filePath = media->m_filePath;
    probes->m_valid = true;
    auto probe = [&](const std::vector<CNzbPart*>& probed) {
        const std::vector<CNzbPart*> copies = AddFirstArticleCopies(*probes, probed);
        std::map<CNzbPart*, CNzbPart*> original;
        for (std::size_t i = 0; i < probed.size(); ++i)
            original[copies[i]] = probed[i];
        std::map<CNzbPart*, std::string> names;
        const auto media0 = media;
        media = probes;
        fetch(copies);
        media = media0;
        while (auto m = window.TryTake())
            handle(*m);
        // A file's announcement may come after its writing; its subject names it as well.
        std::map<const CNzbPart*, std::string> bySubject;
        for (const TPartFile& match : MatchStoredParts(folder, *probes))
            bySubject[match.m_part] = match.m_file.m_name;
        for (CNzbPart* copy : copies) {
            incomplete.erase(copy);
            unfinished.erase(copy);
            if (const auto w = written.find(copy); w != written.end()) {
                names[original[copy]] = w->second;
                written.erase(w);
            } else if (const auto s = bySubject.find(copy); s != bySubject.end()) {
                names[original[copy]] = s->second;
            }
        }
        return names;
    };

    if (!unknown.empty() && !cancelling && !hopeless) {
        // What the small files tell (a PAR2 set names its files and their sizes) sorts the rest.
        std::uint64_t encoded = 0;
        for (const auto& [part, name] : written)
            for (const CNzbArticle* a : part->m_articles)
                encoded += a->m_bytes;
        const double ratio =
            encoded != 0 ? static_cast<double>(tally.writtenBytes) / static_cast<double>(encoded) : 0;
        FetchUnknownParts(folder, unknown, ratio, held, fetch, probe);
    }

    // Join, verify, repair and unpack what arrived, as the window program does when a list
    // page's last download ends, with the recovery volumes the repair asks for.
    const bool postproc = download && opt->postproc && !cancelling && !hopeless &&
                          tally.ok + plan.completeFiles + plan.filesFromDisk > 0;
    std::optional<TPostprocOutcome> outcome;
    if (postproc) {
        progress.Show(tally, elapsed(), true);
        progress.Finish();
        TPostprocRequest request;
        request.folder = folder;
        request.nzbPath = opt->nzb;
        request.nzb = media.get();
        request.autoDelete = options.m_autoDelete;
        request.folderOwned = settings.createSubfolders;
        outcome = PostprocFetchingVolumes(request, held, fetch);
        if (outcome->interrupted) RecordInterruptedPostproc(options, *media, folder, *outcome);
    } else if (download && !opt->postproc && !cancelling && !hopeless && tally.missing != 0 &&
               !held.empty()) {
        // Without a verification nothing tells which volumes a repair will need.
        std::vector<CNzbPart*> volumes;
        for (const THeldVolume& h : held)
            volumes.push_back(h.part);
        fetch(volumes);
    }
    // Every job has ended; stopping the channels and the store drops their last references, so
    // every message has been posted once both are gone.
    ReleaseNntpManager();
    manager = RcPtr<CNNTPManager>();
    CDataSwap::WriteFailure writeFailure;
    {
        RcPtr<CDataSwap> lastStore;
        if (GetDataSwap(lastStore)) {
            lastStore->WaitForWriter(kInfinite);
            writeFailure = lastStore->LastWriteFailure();
        }
    }
    ReleaseDataSwap();
    if (watchdog) CStalledReadWatchdog::Stop();
    while (auto m = window.TryTake())
        handle(*m);
    noteRefusals();
    const double seconds = postproc ? downloadSeconds : elapsed();
    progress.Show(tally, seconds, true);
    progress.Finish();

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
    if (plan.resumedArticles != 0 || plan.completeFiles != 0) {
        std::fprintf(stderr,
                     "resumed: %zu article(s) taken from an earlier download, %zu file(s) already complete\n",
                     plan.resumedArticles, plan.completeFiles);
    }
    if (tally.duplicates != 0) {
        std::fprintf(stderr, "%zu segment(s) left out: their data duplicated another segment's\n",
                     tally.duplicates);
    }
    if (tally.damaged != 0) {
        std::fprintf(stderr, "%zu article(s) arrived damaged on every attempt and were kept as they came\n",
                     tally.damaged);
    }
    for (CNzbPart* part : unfinished)
        options.AddUnfinishedItem(media->m_filePath, part->m_subject);

    // A segment refused when the NZB was read is missing like one the server does not have.
    counter.queued += media->m_refusedSegments;
    tally.missing += media->m_refusedSegments;
    if (download) {
        std::printf("done: files=%zu written=%zu articles=%zu missing=%zu bytes=%" PRIu64
                    " seconds=%.2f MBps=%.1f\n",
                    media->m_parts.size(), tally.written, counter.queued, tally.missing, tally.writtenBytes,
                    seconds, seconds > 0 ? static_cast<double>(tally.receivedBytes) / seconds / 1e6 : 0.0);
    } else {
        std::printf("check: articles=%zu available=%zu missing=%zu\n", counter.queued, tally.ok,
                    tally.missing);
    }
    if (const CRepairOutlook* set = outlook.Hopeless()) {
        std::fprintf(stderr, "%s\n",
                     FormatText(LoadString(30611), {DisplayName(FileNamePart(set->IndexPath())),
                                                    std::to_string(set->MissingBlocks()),
                                                    std::to_string(set->AvailableBlocks())})
                         .c_str());
        std::printf("hopeless: set=%s missing_blocks=%llu recovery_blocks=%llu\n",
                    std::string(FileNamePart(set->IndexPath())).c_str(),
                    static_cast<unsigned long long>(set->MissingBlocks()),
                    static_cast<unsigned long long>(set->AvailableBlocks()));
        return kExitFailed;
    }
    if (cancelling || (outcome && outcome->exitCode != kExitOk)) return kExitFailed;
    if (tally.missing == 0) return kExitOk;
    // Articles missing from files that the repair made whole again are made up for.
    std::vector<TIncompletePart> damaged;
    for (CNzbPart* part : incomplete) {
        const auto name = written.find(part);
        damaged.push_back({part, name != written.end() ? name->second : std::string()});
    }
    const bool repaired =
        outcome && media->m_refusedSegments == 0 && RepairedToCompleteness(*outcome, damaged);
    return repaired ? kExitOk : kExitFailed;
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
