#include "nntp/manager.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "assembly/data_swap.h"
#include "nntp/engine_settings.h"
#include "nntp/net_monitor.h"
#include "nntp/nntp_errors.h"
#include "platform/text.h"

namespace quivern {
namespace {

constexpr std::int32_t kMaxPutBacks = 3;

// The server index of the connection whose article the decoder is handing on (channel thread).
thread_local std::size_t t_fetchServer = 0;

std::mutex& ManagerCreationLock() {
    static std::mutex m;
    return m;
}

RcPtr<CNNTPManager>& ProcessManager() {
    static RcPtr<CNNTPManager> manager;
    return manager;
}

}  // namespace

CNNTPManager::CNNTPManager() = default;

CNNTPManager::~CNNTPManager() {
    StopChannels();
}

void CNNTPManager::StopChannels() {
    std::vector<std::unique_ptr<CThread>> threads;
    bool started = false;
    {
        std::lock_guard g(m_queueLock);
        started = m_started;
        threads = std::move(m_threads);
        m_threads.clear();
        m_started = false;
    }
    if (started) {
        m_stopEvent.Set();
        for (auto& t : threads)
            t->Join();
        m_stopEvent.Reset();
    }
    // Connections handed over but never taken (also when no channel ever started, as when
    // nothing was left to fetch): each holds the engine, so they go here, not with it.
    std::vector<RcPtr<CNntpSocket>> adopted;
    {
        std::lock_guard g(m_queueLock);
        adopted.swap(m_adopted);
    }
    adopted.clear();  // each says QUIT as it goes
}

bool CNNTPManager::StartChannels() {
    if (m_started) return true;
    const TEngineSettings settings = GetEngineSettings();
    if (settings.maxChannels < 1) return false;
    // The front ends refuse larger counts; a count that slips past them costs no more than this.
    const int channels = std::min(settings.maxChannels, kMaxChannelThreads);
    m_useNextServer = settings.useChannelLoop;
    std::vector<std::unique_ptr<CThread>> threads;
    m_slots.clear();
    for (int i = 0; i < channels; ++i)
        m_slots.push_back(std::make_unique<ChannelSlot>());
    for (int i = 0; i < channels; ++i) {
        auto t = std::make_unique<CThread>();
        ChannelSlot* slot = m_slots[static_cast<std::size_t>(i)].get();
        if (!t->Start([this, slot] { ChannelLoop(*slot); }, ThreadPriority::BelowNormal)) {
            // The threads already started wait on the stop event; let them go.
            m_stopEvent.Set();
            for (auto& started : threads)
                started->Join();
            m_stopEvent.Reset();
            return false;
        }
        threads.push_back(std::move(t));
    }
    m_threads = std::move(threads);
    m_started = true;
    return true;
}

bool CNNTPManager::QueueJobs(CNzbMedia* media, CNzbPart* part, CNzbArticle* article, WindowHandle window,
                             void* listItem, INNTPManagerCB* callback, std::uint8_t mode,
                             InsertCursor& cursor) {
    std::lock_guard g(m_queueLock);
    if (!StartChannels()) return false;
    RcPtr<CDataSwap> store;
    if (!GetDataSwap(store)) return false;
    auto queueOne = [&](CNzbArticle* a) {
        RcPtr<Job> job(new (std::nothrow) Job(media, part, a, m_nextJobId, window, listItem, mode));
        if (!job || !job->m_valid || !store->RegisterJob(job.get())) return false;
        ++m_nextJobId;
        InsertJob(job, cursor);
        if (callback != nullptr) callback->ArticleQueued(listItem, a);
        return true;
    };
    if (article != nullptr) {
        if (store->IsArticleRegistered(article)) return true;
        if (!queueOne(article)) return false;
        m_workEvent.Set();
        return true;
    }
    if (!part->m_valid) return false;
    std::size_t queued = 0;
    for (CNzbArticle* a : part->m_articles) {
        if (a == nullptr || !a->m_valid) break;
        if (store->IsArticleRegistered(a)) continue;
        if (!queueOne(a)) break;
        ++queued;
    }
    if (queued == 0) return false;
    m_workEvent.Set();
    return true;
}

CNNTPManager::RunList::iterator CNNTPManager::NewRunBefore(RunList::iterator pos, const RcPtr<Job>& job) {
    auto it = m_queue.insert(pos, Run{m_nextRunId++, job->m_media, job->m_part, job->m_mode, {}});
    it->jobs.push_back(job);
    m_runById.emplace(it->id, it);
    return it;
}

void CNNTPManager::InsertJob(RcPtr<Job> job, InsertCursor& cursor) {
    CNzbMedia* const doc = job->m_media;
    CNzbPart* const file = job->m_part;
    const std::uint8_t mode = job->m_mode;
    auto sameKey = [&](const Run& r) { return r.media == doc && r.part == file && r.mode == mode; };
    if (cursor.media.get() != doc) {
        cursor.media = RcPtr<CNzbMedia>();
        cursor.part = RcPtr<CNzbPart>();
    } else if (cursor.part.get() != file) {
        cursor.part = RcPtr<CNzbPart>();
    }
    if (m_queue.empty()) {
        NewRunBefore(m_queue.end(), job);
    } else {
        // Scan from the back: the exact match (the cursor's document, file and this mode) ends
        // the scan; on the way the back-most job of the cursor's document and this mode is the
        // candidate. Both are the last jobs of their runs.
        RunList::iterator exact = m_queue.end();
        RunList::iterator candidate = m_queue.end();
        for (auto it = m_queue.end(); it != m_queue.begin();) {
            --it;
            if (!cursor.media || it->media != cursor.media.get() || it->mode != mode) continue;
            if (cursor.part && it->part == cursor.part.get()) {
                exact = it;
                break;
            }
            if (candidate == m_queue.end()) candidate = it;
        }
        if (exact != m_queue.end()) {
            exact->jobs.push_back(job);  // directly behind the exact match
        } else if (candidate != m_queue.end() && sameKey(*candidate)) {
            candidate->jobs.push_back(job);
        } else if (candidate == m_queue.end() && sameKey(m_queue.front())) {
            // Directly behind the front job, inside the front run of the same key.
            auto& jobs = m_queue.front().jobs;
            jobs.insert(jobs.begin() + 1, job);
        } else {
            RunList::iterator pos = candidate != m_queue.end() ? std::next(candidate) : m_queue.begin();
            if (mode == ModeDownload && pos != m_queue.end()) {
                // A download never splits the run of jobs of the file at that position.
                const CNzbPart* runFile = pos->part;
                while (pos != m_queue.end() && pos->part == runFile)
                    ++pos;
            }
            if (pos != m_queue.begin() && sameKey(*std::prev(pos))) {
                std::prev(pos)->jobs.push_back(job);
            } else if (pos != m_queue.end() && sameKey(*pos)) {
                pos->jobs.push_front(job);
            } else {
                NewRunBefore(pos, job);
            }
        }
    }
    cursor.media = RcPtr<CNzbMedia>(doc);
    cursor.part = RcPtr<CNzbPart>(file);
}

void CNNTPManager::PushFront(RcPtr<Job> job) {
    if (!m_queue.empty()) {
        Run& front = m_queue.front();
        if (front.media == job->m_media && front.part == job->m_part && front.mode == job->m_mode) {
            front.jobs.push_front(std::move(job));
            return;
        }
    }
    NewRunBefore(m_queue.begin(), job);
}

RcPtr<CNNTPManager::Job> CNNTPManager::GetNextJob() {
    std::lock_guard g(m_queueLock);
    if (m_queue.empty() || m_holdForTest) return {};
    Run& front = m_queue.front();
    RcPtr<Job> job = std::move(front.jobs.front());
    front.jobs.pop_front();
    if (front.jobs.empty()) {
        m_runById.erase(front.id);
        m_queue.pop_front();
    }
    m_active.push_back(job);
    if (!m_queue.empty()) m_workEvent.Set();
    return job;
}

void CNNTPManager::RemoveFrom(std::vector<RcPtr<Job>>& list, const Job* job) {
    auto it = std::find_if(list.begin(), list.end(), [&](const RcPtr<Job>& j) { return j.get() == job; });
    if (it != list.end()) list.erase(it);
}

RcPtr<CNNTPManager::Job> CNNTPManager::TakeAwaiting(std::uint64_t jobId) {
    std::lock_guard g(m_queueLock);
    auto it = std::find_if(m_awaitingData.begin(), m_awaitingData.end(),
                           [&](const RcPtr<Job>& j) { return j->m_jobId == jobId; });
    if (it == m_awaitingData.end()) return {};
    RcPtr<Job> job = std::move(*it);
    m_awaitingData.erase(it);
    return job;
}

void CNNTPManager::CancelJobs(const CNzbPart* part, const CNzbArticle* article) {
    std::lock_guard g(m_queueLock);
    bool queuedDone = false;
    for (auto& run : m_queue) {
        if (run.part != part) continue;
        for (auto& job : run.jobs) {
            if (article == nullptr) {
                job->MarkCancelled();
            } else if (job->m_article == article && !queuedDone) {
                job->MarkCancelled();
                queuedDone = true;
            }
        }
    }
    for (auto& job : m_active) {
        if (job->m_part != part) continue;
        if (article == nullptr) {
            job->MarkCancelled();
        } else if (job->m_article == article) {
            job->MarkCancelled();
            break;
        }
    }
    for (auto& slot : m_slots) {
        std::lock_guard slotGuard(slot->lock);
        for (auto& [job, conn] : slot->fetching) {
            if (job->m_part != part || (article != nullptr && job->m_article != article)) continue;
            job->MarkCancelled();
            // Every request under way on the connection goes back to the queue; the cancelled
            // ones end there.
            conn->Abort();
        }
    }
}

void CNNTPManager::PutBack(RcPtr<Job> job, bool countAttempt) {
    std::lock_guard g(m_queueLock);
    RemoveFrom(m_active, job.get());
    if (countAttempt) ++job->m_retryCount;
    PushFront(std::move(job));
}

void CNNTPManager::Requeue(ChannelSlot& slot, RcPtr<Job> job, bool countAttempt) {
    std::lock_guard g(m_queueLock);
    {
        std::lock_guard s(slot.lock);
        std::erase_if(slot.fetching, [&](const auto& entry) { return entry.first == job.get(); });
    }
    if (countAttempt) ++job->m_retryCount;
    PushFront(std::move(job));
}

void CNNTPManager::Enter(ChannelSlot& slot, const RcPtr<Job>& job, CNntpSocket* conn) {
    std::lock_guard g(m_queueLock);
    RemoveFrom(m_active, job.get());
    m_awaitingData.push_back(job);
    std::lock_guard s(slot.lock);
    slot.fetching.emplace_back(job.get(), conn);
}

void CNNTPManager::Leave(ChannelSlot& slot, const Job* job) {
    std::lock_guard g(slot.lock);
    std::erase_if(slot.fetching, [&](const auto& entry) { return entry.first == job; });
}

void CNNTPManager::EndWithoutData(Job& job, bool markFailed) {
    RcPtr<CDataSwap> store;
    if (!GetDataSwap(store) || !store->EndJobWithoutData(&job)) {
        job.m_resultCode = kResultNoConnection;
        if (markFailed) job.MarkFailed();
    }
}

void CNNTPManager::AdoptConnections(std::vector<RcPtr<CNntpSocket>> opened) {
    std::lock_guard g(m_queueLock);
    for (auto& conn : opened) {
        if (conn && conn->SessionReady()) m_adopted.push_back(std::move(conn));
    }
}

bool CNNTPManager::OpenConnection(RcPtr<CNntpSocket>& conn, Job& job) {
    {
        // One opened beforehand to the server the job asks for (any, when it asks for none).
        const std::int64_t preferred = job.m_preferredServer.load();
        std::lock_guard g(m_queueLock);
        auto it = std::find_if(m_adopted.begin(), m_adopted.end(), [&](const RcPtr<CNntpSocket>& c) {
            return preferred < 0 || c->ServerIndex() == static_cast<std::size_t>(preferred);
        });
        if (it != m_adopted.end()) {
            conn = std::move(*it);
            m_adopted.erase(it);
            if (m_socketWaitMs > 0) conn->SetWaitTimeoutForTest(m_socketWaitMs);
            return true;
        }
    }
    conn = RcPtr<CNntpSocket>(new (std::nothrow) CNntpSocket(this));
    if (!conn) return false;
    if (m_socketWaitMs > 0) conn->SetWaitTimeoutForTest(m_socketWaitMs);
    if (const std::int64_t preferred = job.m_preferredServer.load(); preferred >= 0) {
        conn->SetServerIndex(static_cast<std::size_t>(preferred));
    }
    if (conn->Open()) return true;
    // Without failover the unopened connection is kept and the fetch fails on it.
    if (!m_useNextServer) return true;
    CErrorNotifyPool::ReportConnectionError(job.m_notifyWindow, conn->Error());
    std::size_t attempts = 2 * GetServerCount();
    for (;;) {
        if (job.m_state.load() == StateCancelled || !conn->Retryable() || attempts == 0) {
            conn = RcPtr<CNntpSocket>();
            return false;
        }
        --attempts;
        m_stopEvent.Wait(m_retryDelayMs);
        conn->Close();
        conn->SetServerIndex(conn->ServerIndex() + 1);
        if (conn->Open()) return true;
        CErrorNotifyPool::ReportConnectionError(job.m_notifyWindow, conn->Error());
    }
}

bool CNNTPManager::Fetch(CNntpSocket& conn, Job& job) {
    if (!conn.Connected() || !conn.SessionReady()) {
        job.MarkFailed();
        return false;
    }
    const std::string group = GroupOfArticle(*job.m_part, *job.m_article).value_or("");
    const std::string messageId = job.m_article->m_messageId.value_or("");
    if (job.m_mode == ModeCheck) {
        const bool present = conn.StatArticle(group, messageId, &job);
        job.FlushReceived();
        return present && HandOff(conn, job, {});
    }
    std::string_view article;
    const bool fetched = conn.FetchArticle(group, messageId, &job, &article);
    job.FlushReceived();
    return fetched && HandOff(conn, job, article);
}

bool CNNTPManager::HandOff(CNntpSocket& conn, Job& job, std::string_view article) {
    const std::string messageId = job.m_article->m_messageId.value_or("");
    if (job.m_mode == ModeCheck) {
        DecodedSegment empty;
        empty.jobId = job.m_jobId;
        return OnSegmentData(conn.Group(), messageId, empty);
    }
    TArticleJobInfo info;
    info.articleValid = job.m_article->m_valid;
    info.number = static_cast<std::uint32_t>(job.m_article->m_number);
    info.articleCount = static_cast<std::uint32_t>(job.m_part->m_articles.size());
    thread_local std::string work;
    t_fetchServer = conn.ServerIndex();
    return DecodeArticle(*this, work, conn.Group(), article, messageId, job.m_jobId, &info);
}

bool CNNTPManager::NextServerFor(Job& job, std::size_t without) {
    const std::size_t count = GetServerCount();
    if (count < 2) return false;
    if (job.m_serversWithout.size() < count) job.m_serversWithout.resize(count, false);
    if (without < count) job.m_serversWithout[without] = true;
    for (std::size_t step = 1; step < count; ++step) {
        const std::size_t next = (without + step) % count;
        if (!job.m_serversWithout[next]) {
            job.m_preferredServer = static_cast<std::int64_t>(next);
            return true;
        }
    }
    return false;
}

CNntpSocket* CNNTPManager::ConnectionFor(Job& job, RcPtr<CNntpSocket>& conn, SideConnections& side) {
    const std::int64_t preferred = job.m_preferredServer.load();
    if (preferred < 0 || static_cast<std::size_t>(preferred) == conn->ServerIndex()) return conn.get();
    const auto server = static_cast<std::size_t>(preferred);
    RcPtr<CNntpSocket>& other = side[server];
    if (other) return other.get();
    other = RcPtr<CNntpSocket>(new (std::nothrow) CNntpSocket(this));
    if (!other) return nullptr;
    if (m_socketWaitMs > 0) other->SetWaitTimeoutForTest(m_socketWaitMs);
    other->SetServerIndex(server);
    if (!other->Open()) {
        CErrorNotifyPool::ReportConnectionError(job.m_notifyWindow, other->Error());
        other = RcPtr<CNntpSocket>();
        return nullptr;
    }
    CNetMonitorList::Instance().AddConnection(other.get());
    return other.get();
}

void CNNTPManager::ChannelLoop(ChannelSlot& slot) {
    for (;;) {
        if (CEvent::WaitAny(m_stopEvent, m_workEvent, kInfinite) != 1) return;
        ChannelWork work;
        for (;;) {
            SendAhead(slot, work);
            if (work.inFlight.empty()) break;
            TakeReply(slot, work);
        }
        for (auto& [server, other] : work.side)
            DropConnection(other);
        DropConnection(work.conn);
    }
}

RcPtr<CNNTPManager::Job> CNNTPManager::NextJobToFetch(ChannelWork& work) {
    while (RcPtr<Job> job = GetNextJob()) {
        if (job->m_state.load() == StateCancelled) {
            {
                std::lock_guard g(m_queueLock);
                RemoveFrom(m_active, job.get());
            }
            EndWithoutData(*job, false);
            continue;
        }
        bool ok = true;
        if (!work.conn) {
            ok = OpenConnection(work.conn, *job);
            if (ok) CNetMonitorList::Instance().AddConnection(work.conn.get());
            work.pipelined = false;
            work.pipelinedReplies = 0;
        }
        if (job->m_state.load() == StateCancelled || (!ok && job->m_retryCount < kMaxPutBacks)) {
            PutBack(std::move(job));
            continue;
        }
        job->m_phase = PhaseTaken;
        if (ok) {
            // It stays in the active list until it enters the channel's slot, so that cancelling
            // sees it all along.
            job->PostProgress(0);
            return job;
        }
        {
            std::lock_guard g(m_queueLock);
            RemoveFrom(m_active, job.get());
        }
        job->MarkFailed();
        job->m_resultCode = kResultNoConnection;
        job->PostProgress(0);
        EndWithoutData(*job, true);
    }
    return {};
}

std::size_t CNNTPManager::Depth(const ChannelWork& work) const {
    if (!work.conn || !work.conn->InStep() || PipeliningRefused(work.conn->Entry())) return 1;
    if (m_depthForTest > 0) return m_depthForTest;
    return work.conn->PipelineDepth(work.articleBytes);
}

void CNNTPManager::SendAhead(ChannelSlot& slot, ChannelWork& work) {
    for (;;) {
        if (!work.inFlight.empty() && work.inFlight.size() >= Depth(work)) break;
        RcPtr<Job> job = NextJobToFetch(work);
        if (!job) break;
        CNntpSocket* const use = ConnectionFor(*job, work.conn, work.side);
        if (use == nullptr) {
            // The server this article was to be asked on cannot be reached: the next one.
            if (NextServerFor(*job, static_cast<std::size_t>(job->m_preferredServer.load()))) {
                PutBack(std::move(job), false);
            } else {
                {
                    std::lock_guard g(m_queueLock);
                    RemoveFrom(m_active, job.get());
                }
                EndWithoutData(*job, true);
            }
            continue;
        }
        CNntpSocket& conn = *work.conn;
        // Another server, a connection that did not open, or a server that takes one request at a
        // time (its GROUP answered before the request goes out): one at a time. Not on a
        // connection with requests under way, though, even when another channel has just learnt
        // that the server refuses them: that fetch would take their replies for its own. The job
        // joins them, and goes back to the queue with them if the server closes.
        const bool alone = work.inFlight.empty() && Depth(work) <= 1;
        if (use != &conn || !conn.Connected() || !conn.SessionReady() || alone) {
            FetchNow(slot, work, std::move(job), use);
            continue;
        }
        Enter(slot, job, &conn);
        // Cancelled while it was taken: CancelJobs marked it in the active list.
        if (job->m_state.load() == StateCancelled) {
            TakeAwaiting(job->m_jobId);
            EndWithoutData(*job, false);
            Leave(slot, job.get());
            continue;
        }
        const std::string group = GroupOfArticle(*job->m_part, *job->m_article).value_or("");
        if (!conn.RequestArticle(group, job->m_article->m_messageId.value_or(""), job->m_mode == ModeCheck)) {
            // A message-id or group that would split the command line: nothing was sent, the
            // job ends.
            TakeAwaiting(job->m_jobId);
            EndWithoutData(*job, true);
            Leave(slot, job.get());
            continue;
        }
        if (job->m_mode == ModeDownload) work.articleBytes = job->ArticleBytes();
        work.inFlight.push_back(std::move(job));
        // A GROUP sent ahead of the request counts: the server has two commands to answer.
        if (conn.Outstanding() >= 2) work.pipelined = true;
    }
    if (!work.inFlight.empty() && !work.conn->FlushRequests()) LoseConnection(slot, work, LossCause::Failure);
}

void CNNTPManager::TakeReply(ChannelSlot& slot, ChannelWork& work) {
    CNntpSocket& conn = *work.conn;
    for (const RcPtr<Job>& job : work.inFlight) {
        if (job->m_state.load() == StateCancelled) {
            // Its reply would have to be read to the end to keep the dialogue in step.
            LoseConnection(slot, work, LossCause::Cancelled);
            return;
        }
    }
    RcPtr<Job> job = work.inFlight.front();
    std::string_view article;
    bool fetched = conn.ReceiveReply(job.get(), job->m_mode == ModeCheck ? nullptr : &article);
    job->FlushReceived();
    if (!fetched && !conn.InStep()) {
        LoseConnection(slot, work, LossCause::Failure);
        return;
    }
    // The reply is in, whatever it said: the connection stays in step.
    work.inFlight.pop_front();
    if (work.pipelined) ++work.pipelinedReplies;
    if (fetched) fetched = HandOff(conn, *job, article);
    if (fetched) {
        // The decoder may hand nothing on (an empty yEnc block, for instance): such a job ends
        // without data instead of keeping its multipart waiting for ever.
        if (TakeAwaiting(job->m_jobId)) EndWithoutData(*job, false);
        Leave(slot, job.get());
        return;
    }
    const std::int32_t error = conn.Error();
    // A missing article and an article that failed to decode are the job's own; any other
    // refusal of the server ends the connection as before, with the requests under way.
    if (error != 0 && error != kNntpStatus430) {
        work.inFlight.push_front(job);
        LoseConnection(slot, work, LossCause::Failure);
        return;
    }
    FetchFailed(slot, work, job, &conn, true);
}

void CNNTPManager::LoseConnection(ChannelSlot& slot, ChannelWork& work, LossCause cause) {
    CNntpSocket& conn = *work.conn;
    const std::int32_t error = conn.Error();
    // A connection cut short because a request on it was cancelled (CancelJobs aborts it) says
    // nothing about the server.
    for (const RcPtr<Job>& job : work.inFlight) {
        if (job->m_state.load() == StateCancelled) cause = LossCause::Cancelled;
    }
    if (conn.Aborted()) cause = LossCause::Cancelled;
    // A server that ends the connection or answers out of step as soon as requests are sent
    // ahead (before two replies came through) gets one at a time from now on; the requests are
    // not its fault, so none of them counts an attempt.
    const bool nothingCame = conn.PeerClosed() || error == kNntpNoAnswer || error == kNntpServerClosed ||
                             error == kNntpNetRetryable || error == kNntpNetOther;
    const bool refused = cause == LossCause::Failure && work.pipelined &&
                         (error == kNntpOutOfStep || error == kNntpBadReply ||
                          (nothingCame && work.pipelinedReplies < 2 && conn.ReceivedOfLastReply() == 0));
    if (refused) RefusePipelining(conn.Entry());
    std::deque<RcPtr<Job>> jobs = std::move(work.inFlight);
    work.inFlight.clear();
    const RcPtr<Job> head = jobs.empty() ? RcPtr<Job>() : jobs.front();
    const bool headCounts =
        cause == LossCause::Failure && !refused && head && head->m_state.load() != StateCancelled;
    // The later ones go back first, so that the queue's front keeps their order. Each leaves the
    // slot as it enters the queue: cancelling finds it in one or the other.
    auto giveUp = [&](const RcPtr<Job>& job) {
        TakeAwaiting(job->m_jobId);
        if (job->m_state.load() == StateCancelled) {
            EndWithoutData(*job, false);
            Leave(slot, job.get());
        } else {
            Requeue(slot, job, false);
        }
    };
    for (std::size_t i = jobs.size(); i-- > 1;)
        giveUp(jobs[i]);
    if (head && !headCounts) giveUp(head);
    {
        std::lock_guard g(slot.lock);
        std::erase_if(slot.fetching,
                      [&](const auto& entry) { return entry.second == &conn && entry.first != head.get(); });
    }
    if (headCounts) {
        // As a fetch of its own that failed on this connection; the connection goes with it.
        FetchFailed(slot, work, head, &conn, true);
    }
    if (work.conn) DropConnection(work.conn);
    work.pipelined = false;
    work.pipelinedReplies = 0;
}

void CNNTPManager::FetchNow(ChannelSlot& slot, ChannelWork& work, RcPtr<Job> job, CNntpSocket* use) {
    Enter(slot, job, use);
    const bool wasReady = use->Connected() && use->SessionReady();
    // Cancelled while it was taken: CancelJobs marked it in the active list.
    const bool fetched = job->m_state.load() != StateCancelled && Fetch(*use, *job);
    if (fetched) {
        if (TakeAwaiting(job->m_jobId)) EndWithoutData(*job, false);
        Leave(slot, job.get());
        return;
    }
    FetchFailed(slot, work, job, use, wasReady);
}

void CNNTPManager::FetchFailed(ChannelSlot& slot, ChannelWork& work, const RcPtr<Job>& job, CNntpSocket* use,
                               bool wasReady) {
    const std::int32_t error = use->Error();
    // A connection problem during the fetch is reported like a failed connection, so that
    // articles do not go missing without a word why.
    if (wasReady && error != 0 && error != kNntpStatus430 && error != kNntpUnsafeCommand &&
        job->m_state.load() != StateCancelled) {
        CErrorNotifyPool::ReportConnectionError(job->m_notifyWindow, error);
    }
    // A server without the article: each other configured server is asked once before the job
    // ends. The connection stays in step and is kept.
    if (error == kNntpStatus430) ++job->m_absentAnswers;
    if (error == kNntpStatus430 && job->m_state.load() != StateCancelled &&
        NextServerFor(*job, use->ServerIndex())) {
        TakeAwaiting(job->m_jobId);
        Requeue(slot, job, false);
        return;
    }
    // A missing article, a command that cannot be sent and a reply past its cap end the job at
    // once: another attempt would give the same.
    const bool final = error == kNntpStatus430 || error == kNntpUnsafeCommand || error == kNntpReplyTooLong;
    TakeAwaiting(job->m_jobId);
    if (final || job->m_retryCount >= kMaxPutBacks) {
        if (error == kNntpStatus430 && job->m_absentAnswers >= std::max<std::size_t>(1, GetServerCount()))
            job->m_absent = true;
        EndWithoutData(*job, true);
        Leave(slot, job.get());
    } else {
        Requeue(slot, job, true);
    }
    // A missing article, a command not sent and an article that did not decode leave the
    // connection in step and usable. The drop (and its QUIT) happens without the queue lock.
    if (error == kNntpStatus430 || error == kNntpUnsafeCommand || (error == 0 && use->InStep() && wasReady))
        return;
    if (use == work.conn.get()) {
        // Requests still under way on it are lost with it (the caller has taken them back).
        if (work.inFlight.empty()) DropConnection(work.conn);
    } else {
        auto it = std::find_if(work.side.begin(), work.side.end(),
                               [&](const auto& entry) { return entry.second.get() == use; });
        if (it != work.side.end()) {
            DropConnection(it->second);
            work.side.erase(it);
        }
    }
}

void CNNTPManager::DropConnection(RcPtr<CNntpSocket>& conn) {
    if (!conn) return;
    // QUIT and its answer first, so the monitor counts every byte the connection received.
    conn->Close();
    CNetMonitorList::Instance().RemoveConnection(conn.get());
    conn = RcPtr<CNntpSocket>();
}

bool CNNTPManager::ChannelsStarted() {
    std::lock_guard g(m_queueLock);
    return m_started;
}

bool CNNTPManager::OnSegmentData(std::string_view /*group*/, std::string_view /*messageId*/,
                                 const DecodedSegment& segment) {
    RcPtr<Job> job = TakeAwaiting(segment.jobId);
    if (!job) return false;
    RcPtr<CDataSwap> store;
    if (!GetDataSwap(store)) {
        job->MarkFailed();
        return false;
    }
    // A copy whose size or CRC does not match its trailer counts as a failed fetch while attempts
    // remain (the next attempt asks the next server of the list); the last attempt's data is
    // kept, and the job is marked damaged.
    if (job->m_mode == ModeDownload && segment.trailerChecked &&
        (!segment.crcMatches || !segment.sizeMatches)) {
        if (job->m_retryCount < kMaxPutBacks) {
            const std::size_t count = std::max<std::size_t>(GetServerCount(), 1);
            job->m_preferredServer = static_cast<std::int64_t>((t_fetchServer + 1) % count);
            return false;
        }
        job->m_damaged = true;
    }
    // A download that decoded to nothing has no data to store: it ends without data.
    const bool stored = job->m_mode == ModeDownload && segment.length == 0
                            ? store->EndJobWithoutData(job.get())
                            : store->StoreSegment(job.get(), segment);
    if (!stored) job->MarkFailed();
    return true;
}

bool CNNTPManager::OnTextArticle(std::string_view /*group*/, std::string_view /*messageId*/,
                                 std::string_view /*text*/, std::uint64_t jobId) {
    RcPtr<Job> job = TakeAwaiting(jobId);
    if (!job) return false;
    RcPtr<CDataSwap> store;
    if (GetDataSwap(store) && store->EndJobWithoutData(job.get())) return true;
    job->MarkFailed();
    return false;
}

int CNNTPManager::ProbeChannels(const std::function<void(int)>& show, int limit,
                                const std::atomic<bool>* cancel) {
    std::vector<RcPtr<CNntpSocket>> open;
    int i = 0;
    while ((limit <= 0 || i != limit) && (cancel == nullptr || !cancel->load())) {
        RcPtr<CNntpSocket> conn(new (std::nothrow) CNntpSocket(this));
        if (!conn) break;
        if (m_socketWaitMs > 0) conn->SetWaitTimeoutForTest(m_socketWaitMs);
        if (!conn->Open()) break;
        open.push_back(conn);
        ++i;
        if (show) show(i);
    }
    open.clear();  // each connection says QUIT as it goes
    return i;
}

std::vector<CNNTPManager::TQueued> CNNTPManager::QueueSnapshotForTest() {
    std::lock_guard g(m_queueLock);
    std::vector<TQueued> out;
    for (const auto& run : m_queue) {
        for (const auto& job : run.jobs)
            out.push_back(TQueued{job->m_part, job->m_article, job->m_mode});
    }
    return out;
}

namespace {

struct PipeliningRefusals {
    std::mutex lock;
    std::set<std::string> refused;
    std::vector<std::string> fresh;
};

PipeliningRefusals& Refusals() {
    static auto* refusals = new PipeliningRefusals();
    return *refusals;
}

std::string ServerKey(const CServerEntry& server) {
    return AsciiLower(server.Host()) + ":" + std::to_string(server.ServerPort());
}

}  // namespace

bool PipeliningRefused(const CServerEntry& server) {
    auto& r = Refusals();
    std::lock_guard g(r.lock);
    return !r.refused.empty() && r.refused.count(ServerKey(server)) != 0;
}

void RefusePipelining(const CServerEntry& server) {
    auto& r = Refusals();
    std::lock_guard g(r.lock);
    const std::string key = ServerKey(server);
    if (r.refused.insert(key).second)
        r.fresh.push_back(server.Host() + ":" + std::to_string(server.ServerPort()));
}

std::vector<std::string> TakeNewPipeliningRefusals() {
    auto& r = Refusals();
    std::lock_guard g(r.lock);
    return std::exchange(r.fresh, {});
}

void ForgetPipeliningRefusalsForTest() {
    auto& r = Refusals();
    std::lock_guard g(r.lock);
    r.refused.clear();
    r.fresh.clear();
}

bool GetNntpManager(RcPtr<CNNTPManager>& out) {
    std::lock_guard g(ManagerCreationLock());
    auto& manager = ProcessManager();
    if (!manager) manager = RcPtr<CNNTPManager>(new (std::nothrow) CNNTPManager());
    if (!manager) return false;
    out = manager;
    return true;
}

void ReleaseNntpManager() {
    RcPtr<CNNTPManager> old;
    {
        std::lock_guard g(ManagerCreationLock());
        old = std::move(ProcessManager());
        ProcessManager() = RcPtr<CNNTPManager>();
    }
    if (old) old->StopChannels();
}

void ReleaseEngineAndStore() {
    ReleaseNntpManager();
    {
        RcPtr<CDataSwap> store;
        if (GetDataSwap(store)) store->WaitForWriter(kInfinite);
    }
    ReleaseDataSwap();
}

}  // namespace quivern
