#pragma once
// The process-wide NNTP engine: the server list (inherited), a queue of article jobs and a fixed
// set of channel threads, each keeping at most one connection and taking jobs one at a time.
// Windows submit the articles of files (or single articles) for download or for an availability
// check; decoded data goes through the engine to the segment store, and progress and errors go to
// the submitting window as posted messages.
//
// A channel sends requests ahead of their replies ("pipelining"): as many as its connection's
// round trip and speed call for (CNntpSocket::PipelineDepth), so that a distant server always has
// the next article to send. Replies are matched to their requests in order. When the connection
// dies, every request under way on it goes back to the front of the queue; only the one whose
// reply was being read counts an attempt. A server that closes the connection or answers out of
// step when requests are sent ahead is served one request at a time from then on, for the life
// of the process (PipeliningRefused).
//
// Locks: m_queueLock guards the queue, the active and awaiting lists and the job id counter; it is
// taken before the segment store's lock, never after. A dropped connection says QUIT outside the
// queue lock, so one failing channel never stalls the others.
//
// The queue is kept as runs of jobs of one document, file and mode; a batch of submissions
// (tracked by an InsertCursor) keeps its jobs together in submission order, a new batch goes to
// the front, a download batch never splits the run of jobs of the file at the front, and the
// files of one document follow each other.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode/article_decoder.h"
#include "nntp/job.h"
#include "nntp/nntp_callback.h"
#include "nntp/nntp_socket.h"
#include "platform/sync.h"

namespace quivern {

class INNTPManagerCB {
public:
    // Called for every job put into the queue, while the engine holds its queue lock: it must not
    // call back into the engine.
    virtual void ArticleQueued(void* listItem, CNzbArticle* article) = 0;

protected:
    ~INNTPManagerCB() = default;
};

// The document and file of the job a caller inserted last, for one batch of submissions.
struct InsertCursor {
    RcPtr<CNzbMedia> media;
    RcPtr<CNzbPart> part;
};

class CNNTPManager final : public CNntpCallback, public IArticleSink {
public:
    CNNTPManager();

    // Mode ModeDownload or ModeCheck. With an article, queues that one article (true when it is
    // queued or already had a job); without, every article of the file that has no job yet (true
    // when at least one was queued).
    bool QueueJobs(CNzbMedia* media, CNzbPart* part, CNzbArticle* article, WindowHandle window,
                   void* listItem, INNTPManagerCB* callback, std::uint8_t mode, InsertCursor& cursor);
    // Marks jobs cancelled: with an article the first waiting and the first active job of it,
    // without every job of the file. The channels end them. An article of the file being
    // fetched at that moment is cancelled too and its connection aborted, so a stalled server
    // cannot hold the cancellation up.
    void CancelJobs(const CNzbPart* part, const CNzbArticle* article);

    // Opens connections one after another until one fails, `limit` (<= 0: none) is reached or
    // `*cancel` is set (looked at before each attempt); `show` is told each count. All are
    // closed again; returns the count. Runs on the caller's thread.
    int ProbeChannels(const std::function<void(int)>& show, int limit,
                      const std::atomic<bool>* cancel = nullptr);
    // Whether the channels run: from then on they keep the settings they copied at their start.
    bool ChannelsStarted();
    // Connections opened beforehand (a front end's check that the server answers): a channel
    // that needs a connection takes one of these first instead of opening its own, so the
    // check costs the download no time. They are closed when the channels stop.
    void AdoptConnections(std::vector<RcPtr<CNntpSocket>> opened);

    // Decoder hand-offs, on the channel thread.
    bool OnSegmentData(std::string_view group, std::string_view messageId,
                       const DecodedSegment& segment) override;
    bool OnTextArticle(std::string_view group, std::string_view messageId, std::string_view text,
                       std::uint64_t jobId) override;

    // Stops the channel threads (each finishes the queue first unless the jobs are cancelled).
    void StopChannels();

    // Tests: the queue in order, as (file, article, mode).
    struct TQueued {
        const CNzbPart* part;
        const CNzbArticle* article;
        std::uint8_t mode;
    };
    std::vector<TQueued> QueueSnapshotForTest();
    // Tests: the pause between connection attempts (3000 ms) and the socket waits.
    void SetRetryDelayForTest(std::uint32_t milliseconds) { m_retryDelayMs = milliseconds; }
    void SetSocketWaitForTest(int milliseconds) { m_socketWaitMs = milliseconds; }
    // Tests: the number of requests a channel keeps under way (0: as the connection measures).
    void SetPipelineDepthForTest(std::size_t depth) { m_depthForTest = depth; }
    // Tests: while held, channels take no job (the queue can be inspected as it was built).
    void HoldChannelsForTest(bool hold) {
        m_holdForTest = hold;
        if (!hold) m_workEvent.Set();
    }

protected:
    ~CNNTPManager() override;

private:
    using Job = CNNTPJobDownload;
    struct Run {
        std::uint64_t id;
        CNzbMedia* media;  // the jobs hold the references
        CNzbPart* part;
        std::uint8_t mode;
        std::deque<RcPtr<Job>> jobs;
    };
    using RunList = std::list<Run>;
    // What each channel is fetching, so that cancelling can abort a fetch under way: every job
    // whose request is under way, with its connection. A channel enters a job before it sends
    // the request and takes it out once the job has ended or is back in the queue (and before
    // it drops the connection).
    struct ChannelSlot {
        std::mutex lock;
        std::vector<std::pair<Job*, CNntpSocket*>> fetching;
    };
    using SideConnections = std::map<std::size_t, RcPtr<CNntpSocket>>;
    // A channel's work between two idle periods.
    struct ChannelWork {
        RcPtr<CNntpSocket> conn;  // the channel's own connection
        // Connections to the other servers, for articles the channel's own server lacks.
        SideConnections side;
        std::deque<RcPtr<Job>> inFlight;   // requests sent ahead on conn, oldest first
        bool pipelined = false;            // conn has had two commands outstanding at once
        std::size_t pipelinedReplies = 0;  // replies taken on conn since then
        std::uint64_t articleBytes = 0;    // the size of the last article asked for
    };
    // Why the requests under way on a connection are given up.
    enum class LossCause { Failure, Cancelled };

    bool StartChannels();
    void InsertJob(RcPtr<Job> job, InsertCursor& cursor);
    RunList::iterator NewRunBefore(RunList::iterator pos, const RcPtr<Job>& job);
    void PushFront(RcPtr<Job> job);
    RcPtr<Job> GetNextJob();
    void RemoveFrom(std::vector<RcPtr<Job>>& list, const Job* job);
    RcPtr<Job> TakeAwaiting(std::uint64_t jobId);
    void ChannelLoop(ChannelSlot& slot);
    // The next job with the channel's connection open (or given up trying), taken out of the
    // active list; null when the queue is empty. Jobs that cannot be served are ended or put back
    // on the way.
    RcPtr<Job> NextJobToFetch(ChannelWork& work);
    // Sends requests ahead until the connection has as many under way as it should, or the
    // queue is empty. Jobs that go to another server are fetched one at a time here.
    void SendAhead(ChannelSlot& slot, ChannelWork& work);
    std::size_t Depth(const ChannelWork& work) const;
    // Takes the reply to the oldest request under way and hands its article on.
    void TakeReply(ChannelSlot& slot, ChannelWork& work);
    // The connection is lost (or given up for a cancellation): every request under way on it
    // goes back to the queue, the oldest one counting an attempt when its reply failed it.
    void LoseConnection(ChannelSlot& slot, ChannelWork& work, LossCause cause);
    // One job fetched on its own (its request, then its reply) on `use`, with the outcome handled.
    void FetchNow(ChannelSlot& slot, ChannelWork& work, RcPtr<Job> job, CNntpSocket* use);
    // What follows a fetch of `job` on `use` that failed in step or on its own.
    void FetchFailed(ChannelSlot& slot, ChannelWork& work, const RcPtr<Job>& job, CNntpSocket* use,
                     bool wasReady);
    // The decoder's hand-off of a reply received for `job` (an article, or a check's answer).
    bool HandOff(CNntpSocket& conn, Job& job, std::string_view article);
    bool OpenConnection(RcPtr<CNntpSocket>& conn, Job& job);
    bool Fetch(CNntpSocket& conn, Job& job);
    void EndWithoutData(Job& job, bool markFailed);
    // Takes the connection off the network monitor's list and lets it go.
    void DropConnection(RcPtr<CNntpSocket>& conn);
    // Back to the front of the queue; `countAttempt` false for a job that is only to ask another
    // server.
    void PutBack(RcPtr<Job> job, bool countAttempt = true);
    // A job taken out of the active list into the slot of the channel that fetches it on `conn`,
    // and from the slot back to the queue's front: in one step each, so that cancelling always
    // finds the job in one of them.
    void Enter(ChannelSlot& slot, const RcPtr<Job>& job, CNntpSocket* conn);
    void Requeue(ChannelSlot& slot, RcPtr<Job> job, bool countAttempt);
    // Out of the slot once the job has ended.
    void Leave(ChannelSlot& slot, const Job* job);
    // Notes that server `without` has not got the job's article and makes the next server not
    // yet asked the job's preferred one. False when there is none (or only one server).
    bool NextServerFor(Job& job, std::size_t without);
    // The connection to fetch the job on: the channel's own, or for a job that is to ask
    // another server one to that server, opened once and kept in `side`. Null when that server
    // cannot be reached.
    CNntpSocket* ConnectionFor(Job& job, RcPtr<CNntpSocket>& conn, SideConnections& side);

    std::vector<std::unique_ptr<ChannelSlot>> m_slots;  // fixed while the channels run

    CCriticalSection m_queueLock;
    bool m_started = false;
    std::uint64_t m_nextJobId = 0;
    std::uint64_t m_nextRunId = 0;
    std::vector<std::unique_ptr<CThread>> m_threads;
    bool m_useNextServer = true;
    RunList m_queue;
    std::unordered_map<std::uint64_t, RunList::iterator> m_runById;
    std::vector<RcPtr<Job>> m_active;
    std::vector<RcPtr<Job>> m_awaitingData;
    std::vector<RcPtr<CNntpSocket>> m_adopted;  // opened beforehand, not yet taken
    CEvent m_stopEvent{true, false};
    CEvent m_workEvent{false, false};
    std::uint32_t m_retryDelayMs = 3000;
    int m_socketWaitMs = 0;  // 0: the connection's default
    std::size_t m_depthForTest = 0;
    std::atomic<bool> m_holdForTest{false};
};

// Servers (by host and port) that closed the connection or answered out of step when requests
// were sent ahead: they get one request at a time for the rest of the process's life.
bool PipeliningRefused(const CServerEntry& server);
void RefusePipelining(const CServerEntry& server);
// The servers refused since the last call, as "host:port" (for a front end to say so once).
std::vector<std::string> TakeNewPipeliningRefusals();
// Tests: every server may be sent requests ahead again.
void ForgetPipeliningRefusalsForTest();

// The process-wide engine, created on first use; the caller gets a reference of its own.
bool GetNntpManager(RcPtr<CNNTPManager>& out);
// Stops the channels and drops the process's reference (end of the process, or a test).
void ReleaseNntpManager();
// The end of a front end (or a test): the engine as above, then the segment store once its
// writer has written what it holds, so no engine thread outlives the process's statics. Every
// reference the caller held to either must be dropped before.
void ReleaseEngineAndStore();

}  // namespace quivern
