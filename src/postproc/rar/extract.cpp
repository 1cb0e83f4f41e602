#include "postproc/rar/extract.h"

#include "decode/crc32.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "config/saved_options.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "postproc/messages.h"
#include "postproc/rar/extract_reader.h"

// libarchive checks every extracted byte with zlib's crc32(), which runs at a fraction of the
// speed of our carry-less-multiply CRC and made it the largest cost of extracting stored entries.
// The program defines crc32 and crc32_z itself, with zlib's signatures and exactly zlib's results
// (the standard reflected CRC-32), and the dynamic linker binds the libraries' calls to them.
extern "C" {
unsigned long crc32(unsigned long crc, const unsigned char* buf, unsigned int len) {
    if (buf == nullptr) return 0;
    return quivern::Crc32Update(static_cast<std::uint32_t>(crc), buf, len);
}
unsigned long crc32_z(unsigned long crc, const unsigned char* buf, std::size_t len) {
    if (buf == nullptr) return 0;
    return quivern::Crc32Update(static_cast<std::uint32_t>(crc), buf, len);
}
}

namespace quivern {

namespace {

using rar::Failure;

constexpr std::size_t kMaxPasswordUnits = 255;

// Unlike the platform's FolderOf, only '/' separates (a '\\' is part of a name inside an archive)
// and a bare name lies in ".".
std::string FolderOfPath(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The message that tells why the archive `archive` was not unpacked.
std::string FailureMessage(Failure f, const std::string& archive, const std::string& detail) {
    switch (f) {
        case Failure::OpenFailed:
            return FormatMessageText(kStrArchiveCannotOpen, {archive, detail});
        case Failure::ChecksumMismatch:
            return FormatMessageText(kStrArchiveChecksum, {detail, archive});
        case Failure::WrongPassword:
            return FormatMessageText(kStrArchiveWrongPassword, {archive});
        case Failure::NoPassword:
            return FormatMessageText(kStrArchiveNoPassword, {archive});
        case Failure::Unsupported:
            return FormatMessageText(kStrArchiveUnsupported, {archive, detail});
        case Failure::UnsafeName:
            return FormatMessageText(kStrArchiveUnsafeName, {archive, detail});
        case Failure::Stalled:
            return FormatMessageText(kStrArchiveStalled, {archive});
        case Failure::WriteFailed:
            return FormatMessageText(kStrArchiveWriteFailed, {archive, detail});
        case Failure::DiskFull:
            return FormatMessageText(kStrArchiveDiskFull, {detail, archive});
        case Failure::Cancelled:
            return FormatMessageText(kStrArchiveCancelled, {archive});
        case Failure::MissingVolume:
            return detail.empty() ? FormatMessageText(kStrArchiveFirstVolumeMissing, {archive})
                                  : FormatMessageText(kStrArchiveVolumeMissing, {archive, detail});
        case Failure::Damaged:
        case Failure::None:
            break;
    }
    return FormatMessageText(kStrArchiveDamaged, {archive, detail});
}

struct StepState {
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::string archiveName;
    std::string currentFile;
};

bool ReadAll(int fd, std::string& buffer) {
    char chunk[65536];
    for (;;) {
        const ssize_t r = ::read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return true;
        if (r <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(r));
        if (static_cast<std::size_t>(r) < sizeof chunk) return true;
    }
}

void WriteAnswer(int fd, const std::string& password) {
    std::string rec(4, '\0');
    const std::uint32_t length = static_cast<std::uint32_t>(password.size());
    std::memcpy(rec.data(), &length, 4);
    rec += password;
    for (std::size_t done = 0; done < rec.size();) {
        const ssize_t w = ::write(fd, rec.data() + done, rec.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
    }
}

bool IsSpannedZip(const TArchive& archive) {
    if (archive.format != ArchiveFormat::Zip || archive.volumes.size() < 2) return false;
    const std::string last = AsciiLower(FileNamePart(archive.volumes.back()));
    const std::string first = AsciiLower(FileNamePart(archive.volumes.front()));
    return last.size() > 4 && last.compare(last.size() - 4, 4, ".zip") == 0 && first.size() > 4 &&
           first.compare(first.size() - 4, 4, ".z01") == 0;
}

// What the plain headers of a RAR volume set tell, and the checksums of its entries.
struct TRarScan {
    rar::ArchiveFacts facts;  // format, encryption and solid of the whole set
    std::shared_ptr<rar::CRarCryptoState> checks = std::make_shared<rar::CRarCryptoState>();
    Failure failure = Failure::None;
    std::string detail;
};

TRarScan ScanRarVolumes(const std::vector<std::string>& volumes) {
    TRarScan scan;
    scan.checks->recordChecks = true;
    const std::string firstName(FileNamePart(volumes.front()));
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        rar::ArchiveFacts facts;
        rar::CVolumeStream stream(volumes[i], scan.checks, false, true, &facts);
        if (!stream.Open()) {
            scan.failure = i == 0 ? Failure::OpenFailed : Failure::MissingVolume;
            scan.detail = i == 0 ? firstName : std::string(FileNamePart(volumes[i - 1]));
            return scan;
        }
        if (!stream.Scan()) {
            if (i == 0) {
                scan.failure = Failure::OpenFailed;
                scan.detail = firstName + " is no RAR archive";
                return scan;
            }
            // A later volume without a signature is damaged; the read names it.
            break;
        }
        if (i == 0) {
            scan.facts = facts;
            // A set that begins inside an entry, or with a later volume, lacks its first volume.
            if (!facts.continuedNames.empty() || facts.volumeNumber > 0) {
                scan.failure = Failure::MissingVolume;
                return scan;
            }
        } else {
            scan.facts.headersEncrypted |= facts.headersEncrypted;
            scan.facts.dataEncrypted |= facts.dataEncrypted;
            scan.facts.solid |= facts.solid;
            if (facts.volumeNumber >= 0 && facts.volumeNumber != static_cast<int>(i)) {
                scan.failure = Failure::MissingVolume;
                scan.detail = std::string(FileNamePart(volumes[i - 1]));
                return scan;
            }
        }
        scan.facts.moreVolumes = facts.moreVolumes;
        if (facts.headersEncrypted) return scan;  // nothing more can be read without the password
    }
    if (scan.facts.moreVolumes) {
        scan.failure = Failure::MissingVolume;
        scan.detail = std::string(FileNamePart(volumes.back()));
    }
    return scan;
}

}  // namespace

bool IsSafeEntryName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        const std::string part =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

bool IsSafeLinkTarget(const std::string& linkName, const std::string& target) {
    // The link's own folders are real folders (the extractor makes them and never enters a
    // link), so ".." steps up through them only while they come first. A ".." after a name
    // would step up from wherever that name leads, which may be another link: "x -> ." then
    // "d -> x/.." reads as "inside" but resolves one folder up. Such targets are refused, so
    // every link the archive makes resolves inside the folder whatever the other links are.
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos) return false;
    std::size_t depth = 0;
    for (std::size_t start = 0;;) {
        const auto slash = linkName.find('/', start);
        if (slash == std::string::npos) break;
        const std::string part = linkName.substr(start, slash - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") ++depth;
        start = slash + 1;
    }
    bool named = false;
    for (std::size_t start = 0;;) {
        const auto slash = target.find('/', start);
        const std::string part =
            target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            if (named || depth == 0) return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            named = true;
        }
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::vector<std::string> RarVolumeList(const std::string& firstVolume) {
    std::vector<std::string> list{firstVolume};
    {
        auto state = std::make_shared<rar::CRarCryptoState>();
        rar::ArchiveFacts facts;
        rar::CVolumeStream scan(firstVolume, state, false, true, &facts);
        if (!scan.Open() || !scan.Scan() || !facts.volume) return list;
    }
    const std::string base(FileNamePart(firstVolume));
    const std::string lower = AsciiLower(base);
    const std::string folder = firstVolume.substr(0, firstVolume.size() - base.size());
    // "name.partNN.rar"
    const auto dotRar = lower.size() >= 4 ? lower.size() - 4 : std::string::npos;
    if (dotRar != std::string::npos && lower.compare(dotRar, 4, ".rar") == 0) {
        std::size_t digitsStart = dotRar;
        while (digitsStart > 0 && std::isdigit(static_cast<unsigned char>(lower[digitsStart - 1])))
            --digitsStart;
        if (digitsStart < dotRar && digitsStart >= 5 && lower.compare(digitsStart - 5, 5, ".part") == 0) {
            const std::size_t width = dotRar - digitsStart;
            unsigned long number = std::stoul(base.substr(digitsStart, width));
            for (;;) {
                std::string digits = std::to_string(++number);
                if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
                const std::string next = folder + base.substr(0, digitsStart) + digits + base.substr(dotRar);
                if (!FileExists(next)) break;
                list.push_back(next);
            }
            return list;
        }
        // "name.rar", "name.r00" ... "name.r99", "name.s00" ...
        const bool upper = base[dotRar + 1] == 'R';
        for (int i = 0;; ++i) {
            const char letter = static_cast<char>((upper ? 'R' : 'r') + i / 100);
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, ".%c%02d", letter, i % 100);
            const std::string next = folder + base.substr(0, dotRar) + suffix;
            if (!FileExists(next)) break;
            list.push_back(next);
        }
    }
    return list;
}

namespace {

// The reader of an archive set: a child process (or, for tests, a thread) that reads the
// volumes and writes the entries, with a pipe of events from it and one of answers to it.
class CReaderProcess {
public:
    // Null when the reader runs, else why not.
    const char* Start(const extract::TReaderJob& job, const ExtractSettings& settings) {
        m_inProcess = settings.readerInProcess;
        if (::pipe2(m_events, O_CLOEXEC) != 0) return "no pipe";
        if (::pipe2(m_answers, O_CLOEXEC) != 0) {
            ::close(m_events[0]);
            ::close(m_events[1]);
            return "no pipe";
        }
        if (m_inProcess) {
            m_thread = std::thread([&job, out = m_events[1], in = m_answers[0]] {
                extract::RunReader(job, out, in, true);
                ::close(out);
            });
        }
        const pid_t parent = ::getpid();
        m_child = m_inProcess ? -2 : ::fork();
        if (m_child == -1) {
            for (int fd : {m_events[0], m_events[1], m_answers[0], m_answers[1]})
                ::close(fd);
            return "cannot start the reader";
        }
        if (m_child == 0) {
            // The reader ends with the program, however the program ends, and leaves interrupts
            // to it: the step cancels and tells the cause.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) _exit(4);
            ::signal(SIGPIPE, SIG_IGN);
            ::signal(SIGINT, SIG_IGN);
            ::signal(SIGTERM, SIG_DFL);
            ::signal(SIGHUP, SIG_IGN);
            ::close(m_events[0]);
            ::close(m_answers[1]);
            extract::RunReader(job, m_events[1], m_answers[0], false);
            _exit(0);
        }
        if (!m_inProcess) {
            ::close(m_events[1]);
            ::close(m_answers[0]);
        }
        ::fcntl(m_events[0], F_SETFL, O_NONBLOCK);
        return nullptr;
    }

    int Events() const { return m_events[0]; }
    int Answers() const { return m_answers[1]; }

    // Waits for the reader's end; a reader that gave no result is killed first.
    void Stop(bool gotResult) {
        ::close(m_answers[1]);
        if (m_thread.joinable()) {
            // The reader ends on its own; reading on keeps it from blocking on a full pipe.
            std::string buffer;
            while (ReadAll(m_events[0], buffer)) {
                pollfd p{m_events[0], POLLIN, 0};
                ::poll(&p, 1, 100);
                buffer.clear();
            }
            m_thread.join();
            ::close(m_events[0]);
            ::close(m_answers[0]);
            return;
        }
        ::close(m_events[0]);
        if (!gotResult) ::kill(m_child, SIGKILL);
        int status = 0;
        while (::waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
        }
    }

private:
    bool m_inProcess = false;
    int m_events[2] = {-1, -1};
    int m_answers[2] = {-1, -1};
    std::thread m_thread;
    pid_t m_child = -1;
};

// The unpack's side of the dialogue with its reader: what the reader's events tell, shown as
// they come, and the answers to its password questions.
struct TReaderTalk {
    CPostProcContext& ctx;
    ExtractResult& result;
    StepState& step;
    const std::string& firstVolume;
    const std::string& dest;
    std::string& password;
    bool& checkedAll;
    int answers;
    bool prompted = false;
    bool gotResult = false;
    Failure failure = Failure::Damaged;
    std::string detail = "the reader ended early";
    std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();

    // Handles the whole events in `buffer` and leaves the start of the next one there.
    void Take(std::string& buffer) {
        std::size_t pos = 0;
        while (buffer.size() - pos >= 5) {
            std::uint32_t len;
            std::memcpy(&len, buffer.data() + pos + 1, 4);
            if (buffer.size() - pos - 5 < len) break;
            Handle(buffer[pos], buffer.substr(pos + 5, len));
            pos += 5 + len;
        }
        buffer.erase(0, pos);
    }

    void Handle(char type, const std::string& payload) {
        switch (type) {
            case extract::kEvVolume:
                if (ctx.m_autoDeleteCurrent && payload != firstVolume) ctx.m_deleteList.push_back(payload);
                step.archiveName = FileNamePart(payload);
                // Before its first entry an archive has no file to name yet.
                if (!step.currentFile.empty())
                    ctx.PostFile(FormatMessageText(kStrArchiveFile, {step.archiveName, step.currentFile}));
                break;
            case extract::kEvEntry:
                step.currentFile = FileNamePart(payload);
                ctx.PostFile(FormatMessageText(kStrArchiveFile, {step.archiveName, step.currentFile}));
                break;
            case extract::kEvTotal:
                if (payload.size() == 8) std::memcpy(&step.total, payload.data(), 8);
                break;
            case extract::kEvData: {
                std::uint64_t n = 0;
                if (payload.size() == 8) std::memcpy(&n, payload.data(), 8);
                step.done += n;
                // No per-mille without a total.
                if (step.total > 0)
                    ctx.PostPermille(static_cast<std::uint32_t>(
                        std::min<std::uint64_t>(step.done, step.total) * 1000 / step.total));
                break;
            }
            case extract::kEvRefused:
                result.refusedNames.push_back(payload);
                ctx.PostFile("refused: " + payload);
                break;
            case extract::kEvWritten:
                if (!payload.empty()) {
                    if (payload[0] != '1') checkedAll = false;
                    result.extracted.push_back(JoinPath(dest, payload.substr(1)));
                }
                break;
            case extract::kEvPassword: {
                // Asked once; a stored password was given to the reader up front.
                std::string entered;
                if (!prompted && password.empty() && !ctx.Cancelled() && ctx.m_askPassword &&
                    ctx.m_askPassword(entered))
                    password = std::string(TruncateUtf16(entered, kMaxPasswordUnits));
                prompted = true;
                WriteAnswer(answers, password);
                lastHeard = std::chrono::steady_clock::now();
                break;
            }
            case extract::kEvResult:
                gotResult = true;
                failure = payload.empty() ? Failure::Damaged : static_cast<Failure>(payload[0]);
                detail = payload.empty() ? "" : payload.substr(1);
                break;
            default:
                break;
        }
    }

    // Follows the reader until its result, its end, a cancel or a stall.
    void Run(int events, const ExtractSettings& settings) {
        std::string buffer;
        bool open = true;
        while (open && !gotResult) {
            if (ctx.Cancelled()) {
                failure = Failure::Cancelled;
                detail.clear();
                return;
            }
            pollfd p{events, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready > 0) {
                open = ReadAll(events, buffer);
                lastHeard = std::chrono::steady_clock::now();
            } else if (!settings.readerInProcess &&
                       std::chrono::steady_clock::now() - lastHeard > settings.stallLimit) {
                failure = Failure::Stalled;
                detail = step.currentFile.empty() ? step.archiveName : step.currentFile;
                return;
            }
            Take(buffer);
        }
    }
};

// The reader's job for an archive set: for RAR, what the plain headers tell (format,
// encryption, missing volumes, checksums) and the password when one is needed, asked for when
// none is stored. Failure::None when the job is ready.
Failure PrepareReaderJob(const TArchive& archive, CPostProcContext& ctx, std::string& password,
                         const std::string& archiveName, extract::TReaderJob& job, std::string& detail) {
    const bool isRar = archive.format == ArchiveFormat::Rar4 || archive.format == ArchiveFormat::Rar5;
    if (!isRar) {
        job.password = password;
        return Failure::None;
    }
    TRarScan scan = ScanRarVolumes(archive.volumes);
    if (scan.failure != Failure::None) {
        detail = scan.detail;
        return scan.failure;
    }
    const rar::ArchiveFacts& facts = scan.facts;
    if (ctx.Cancelled()) return Failure::Cancelled;
    const bool encrypted = facts.headersEncrypted || facts.dataEncrypted;
    // RAR 4 archives are read with the program's own decompressor: libarchive reads no solid one
    // and gets some large compressed entries wrong.
    job.ownRar4 = facts.format == 4;
    auto state = std::make_shared<rar::CRarCryptoState>();
    if (encrypted) {
        if (password.empty()) {
            if (ctx.Cancelled()) return Failure::Cancelled;
            std::string entered;
            if (!ctx.m_askPassword || !ctx.m_askPassword(entered) || entered.empty()) {
                detail = archiveName;
                return Failure::NoPassword;
            }
            password = std::string(TruncateUtf16(entered, kMaxPasswordUnits));
        }
        state->password = password;
        state->havePassword = true;
        // The decrypting read records the checksums of the headers it decrypts.
        state->recordChecks = true;
    } else {
        state->checks = std::move(scan.checks->checks);
    }
    job.decrypt = encrypted;
    job.state = state;
    return Failure::None;
}

}  // namespace

ExtractResult ExtractArchiveSet(const TArchive& archive, const std::string& nzbPath, CPostProcContext& ctx,
                                CSavedOptions* options, const ExtractSettings& settings) {
    ExtractResult result;
    if (archive.volumes.empty()) {
        result.failure = Failure::OpenFailed;
        return result;
    }
    const std::string& firstVolume = archive.volumes.front();
    const std::string dest = FolderOfPath(firstVolume);
    ctx.PostStatus(kStrUnpack);

    std::string password;
    bool fromStore = false;
    if (options) {
        if (auto stored = options->LookupArchivePassword(nzbPath); stored && !stored->empty()) {
            password = std::string(TruncateUtf16(*stored, kMaxPasswordUnits));
            fromStore = true;
        }
    }
    StepState step;
    const std::string archiveName(FileNamePart(firstVolume));
    step.archiveName = archiveName;
    ctx.ResetPermille();
    if (ctx.m_autoDeleteCurrent) ctx.m_deleteList.push_back(firstVolume);
    bool checkedAll = true;

    auto finish = [&](Failure f, std::string detail) {
        result.failure = f;
        result.detail = std::string(rar::FailureText(f)) + (detail.empty() ? "" : ": " + detail);
        if (f == Failure::None) {
            result.ok = true;
            result.allChecked = checkedAll;
            if (step.total == 0) ctx.PostPermille(1000);
            ctx.PostMessage(kStrUnpacked);
            if (fromStore && options) options->RemoveArchivePassword(nzbPath);
        } else {
            ctx.m_deleteList.clear();
            ctx.PostFile(result.detail);
            ctx.PostMessageText(FailureMessage(f, archiveName, detail));
        }
        return result;
    };

    extract::TReaderJob job;
    job.format = archive.format;
    job.volumes = archive.volumes;
    job.dest = dest;
    job.spanned = IsSpannedZip(archive);
    std::string prepared;
    if (const Failure f = PrepareReaderJob(archive, ctx, password, archiveName, job, prepared);
        f != Failure::None)
        return finish(f, prepared);
    // Temporaries that a killed unpack left behind.
    extract::RemoveLeftoverTemporaries(dest);

    CReaderProcess reader;
    if (const char* problem = reader.Start(job, settings)) return finish(Failure::Damaged, problem);
    TReaderTalk talk{ctx, result, step, firstVolume, dest, password, checkedAll, reader.Answers()};
    talk.Run(reader.Events(), settings);
    reader.Stop(talk.gotResult);
    if (!talk.gotResult) {
        // A reader ended from outside leaves hidden temporaries where unnamed files are not
        // possible.
        extract::RemoveLeftoverTemporaries(dest);
        if (ctx.Cancelled()) {
            talk.failure = Failure::Cancelled;
            talk.detail.clear();
        }
    }
    if (talk.failure == Failure::None && !result.refusedNames.empty()) {
        talk.failure = Failure::UnsafeName;
        talk.detail = result.refusedNames.front();
    }
    return finish(talk.failure, talk.detail);
}

ExtractResult ExtractArchiveEx(const std::string& rarPath, const std::string& nzbPath, CPostProcContext& ctx,
                               CSavedOptions* options, const ExtractSettings& settings) {
    if (rarPath.empty()) {
        ctx.m_autoDeleteCurrent = false;
        ExtractResult result;
        result.ok = true;
        return result;
    }
    // The path names the first volume; what follows it is found from its name and kind.
    for (TArchive& found : FindArchives({rarPath})) {
        if (found.volumes.front() != rarPath) continue;
        if (found.format == ArchiveFormat::Rar4 || found.format == ArchiveFormat::Rar5)
            found.volumes = RarVolumeList(rarPath);
        return ExtractArchiveSet(found, nzbPath, ctx, options, settings);
    }
    // Not known as an archive: the RAR reading names what is wrong with it.
    return ExtractArchiveSet(TArchive{ArchiveFormat::Rar4, {rarPath}}, nzbPath, ctx, options, settings);
}

bool ExtractArchive(const std::string& rarPath, const std::string& nzbPath, CPostProcContext& ctx,
                    CSavedOptions* options) {
    return ExtractArchiveEx(rarPath, nzbPath, ctx, options).ok;
}

}  // namespace quivern
