#pragma once
// One first instance per user session, and the hand-off of an NZB path from a later start.
//
// The first instance is whoever holds an exclusive flock on <folder>/<name>.lock. It removes a
// socket file left by an instance that died (only the lock holder ever removes it) and listens
// on <folder>/<name>.sock (AF_UNIX stream, mode 0600). A later start connects and sends one
// message: a 4-byte big-endian length and that many bytes of an absolute path (at most
// kMaxHandOffPathBytes); the first instance answers with one byte, 'A' (accepted) or 'R'
// (refused). It checks the path again (absolute, a regular file by stat, extension ".nzb" in
// any ASCII case) and posts it to its target window:
//
//     PostMessageTo(window, kInstanceHandOffMessage, 0, reinterpret_cast<LParam>(new std::string(path)))
//
// The window takes the path with TakeHandOffPath; when posting fails the server frees it. Paths
// that arrive before a target window is set are queued and posted in arrival order once it is.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/window_messages.h"

namespace quivern {

inline constexpr std::uint32_t kInstanceHandOffMessage = WM_APP + 2;
inline constexpr std::size_t kMaxHandOffPathBytes = 4096;

// The path a hand-off message carries, taken over; nothing for another message or one without.
std::optional<std::string> TakeHandOffPath(const PostedMessage& msg);

struct InstanceTimings {
    int receiveDeadlineMs = 1000;  // per connection, from accept to the last byte of the message
    int connectRetryMs = 50;       // a later start retries connecting this often ...
    int connectTotalMs = 5000;     // ... for this long while the first instance is still starting
    int replyDeadlineMs = 3000;    // how long a later start waits for the answer
};

// Where the lock and the socket live. `name` is the program name ("quivern"; a copy named
// Other uses "Other").
struct InstanceLocation {
    std::string folder;
    std::string name;
    std::string LockPath() const { return folder + "/" + name + ".lock"; }
    std::string SocketPath() const { return folder + "/" + name + ".sock"; }
};

// The folder for the instance files: `runtimeDir` when it is absolute, a folder owned by `uid`
// and writable, else <fallbackRoot>/quivern-<uid>, created with mode 0700 when missing and
// refused when it is a symlink, not a folder, not owned by `uid` or open to group or others.
std::optional<std::string> InstanceFolderFrom(const char* runtimeDir, uid_t uid,
                                              const std::string& fallbackRoot);
// The same for this process: $XDG_RUNTIME_DIR, else /tmp/quivern-<uid>.
std::optional<std::string> InstanceFolder();
// The folder of this process and the name of the running program; nothing without a folder.
std::optional<InstanceLocation> InstanceLocationForCurrentProgram();

// `path` made absolute against `currentFolder` (leading "./" dropped); an absolute path stays.
std::string MakeAbsolutePath(std::string_view path, std::string_view currentFolder);
// The file name's extension (from its last dot) is ".nzb" in any ASCII case.
bool HasNzbExtension(std::string_view path);
// What the first instance accepts: absolute, no NUL, at most kMaxHandOffPathBytes, stat says a
// regular file (a symlink to one counts), and the file name ends in ".nzb" in any ASCII case.
bool IsAcceptableHandOffPath(const std::string& path);

class CInstanceServer {
public:
    explicit CInstanceServer(InstanceLocation location, InstanceTimings timings = {});
    ~CInstanceServer();  // Stop()
    CInstanceServer(const CInstanceServer&) = delete;
    CInstanceServer& operator=(const CInstanceServer&) = delete;

    // Tries the lock once, without waiting. True: this is the first instance (also when the lock
    // file cannot be used at all: the program then runs on its own and never listens). False:
    // another process holds it; hand the path off and end.
    bool Acquire();
    bool HoldsLock() const { return m_lockFd >= 0; }
    // Lock holder only: removes a stale socket file, listens and starts the accepting thread.
    bool StartListening();
    // Sets the window that receives the paths and posts those queued so far, in arrival order.
    // 0 queues again.
    void SetTargetWindow(WindowHandle window);
    // Ends the thread, closes and removes the socket, drops queued paths, releases the lock.
    void Stop();

    const InstanceLocation& Location() const { return m_location; }

private:
    void Run();
    void Serve(int fd);
    void Dispatch(std::string path);
    void PostLocked(std::string path);

    const InstanceLocation m_location;
    const InstanceTimings m_timings;
    int m_lockFd = -1;
    int m_listenFd = -1;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    bool m_socketCreated = false;
    std::thread m_thread;

    std::mutex m_targetLock;  // before the window table's lock
    WindowHandle m_target = 0;
    std::deque<std::string> m_pending;
};

enum class HandOffResult {
    Accepted,    // the first instance took the path
    Refused,     // it (or this side, for an over-long path) rejected the path
    NoAnswer,    // sent, but no answer within the deadline
    NotRunning,  // no first instance listened within the retry period
};

// A later start: sends `path` (made absolute against the current folder) to the first instance,
// retrying the connection while the socket is missing or refuses.
HandOffResult HandOff(const InstanceLocation& location, std::string_view path,
                      const InstanceTimings& timings = {});

}  // namespace quivern
