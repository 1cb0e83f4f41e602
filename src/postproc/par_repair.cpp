#include "postproc/par_repair.h"

#include "postproc/par2_digests.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "assembly/segment_journal.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "postproc/file_choice.h"
#include "postproc/messages.h"

extern char** environ;

namespace quivern {

namespace fs = std::filesystem;

namespace {

bool IsParOneExtension(std::string_view ext) {
    if (EqualsIgnoreAsciiCase(ext, ".par")) return true;
    return ext.size() == 4 && (ext[1] == 'p' || ext[1] == 'P') && ext[2] >= '0' && ext[2] <= '9' &&
           ext[3] >= '0' && ext[3] <= '9';
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// "12.3%" (possibly followed by nothing else) as per-mille; -1 when it is not a percentage.
int ParsePercent(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    if (text.empty() || text.back() != '%') return -1;
    text.remove_suffix(1);
    unsigned whole = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
    if (ec != std::errc()) return -1;
    unsigned tenth = 0;
    if (p < text.data() + text.size()) {
        if (*p != '.' || p + 1 >= text.data() + text.size()) return -1;
        tenth = static_cast<unsigned>(p[1] - '0');
        if (tenth > 9) return -1;
    }
    const unsigned value = whole * 10 + tenth;
    return static_cast<int>(std::min(value, 1000u));
}

// The name between the first pair of double quotes.
std::string QuotedName(std::string_view line) {
    const auto open = line.find('"');
    if (open == std::string_view::npos) return {};
    const auto close = line.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(line.substr(open + 1, close - open - 1));
}

// Reads the engine's output and turns it into progress messages.
class COutputReader {
public:
    COutputReader(CPostProcContext& ctx, int noiseLevel, const std::string& folder)
        : m_ctx(ctx), m_noise(noiseLevel), m_folder(folder) {}

    void Feed(const char* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            const char c = data[i];
            if (c == '\r' || c == '\n') {
                Line(m_line);
                m_line.clear();
            } else if (m_line.size() < 4096) {
                m_line += c;
            }
        }
    }
    void Finish() {
        if (!m_line.empty()) Line(m_line);
        m_line.clear();
    }

    std::uint32_t m_blocksNeeded = 0;
    bool m_repairComplete = false;
    bool m_allCorrect = false;
    std::vector<std::string> m_damaged;  // relative names, as the engine prints them
    std::vector<std::string> m_missing;
    // Extra files the engine found blocks in: file name -> the one target they belong to.
    std::map<std::string, std::string> m_extraSources;

private:
    void Progress(std::string_view phase, int permille) {
        if (permille < 0 || m_noise <= 2) return;
        if (phase != m_phase) {
            m_phase = std::string(phase);
            m_ctx.ResetPermille();
        }
        m_ctx.PostPermille(static_cast<std::uint32_t>(permille));
    }
    void File(const std::string& name) {
        if (m_noise <= 1 || name.empty() || name == m_lastFile) return;
        m_lastFile = name;
        m_ctx.PostFile(name);
    }

    void Line(std::string_view line) {
        if (line.empty()) return;
        if (StartsWith(line, "Loading: ")) return Progress("load", ParsePercent(line.substr(9)));
        if (StartsWith(line, "Scanning: \"")) {
            // The PAR engine names the file on every progress line.
            File(QuotedName(line));
            const auto colon = line.rfind(": ");
            return Progress("scan",
                            colon == std::string_view::npos ? -1 : ParsePercent(line.substr(colon + 2)));
        }
        if (StartsWith(line, "Scanning: ")) return Progress("scan", ParsePercent(line.substr(10)));
        if (StartsWith(line, "Constructing: ")) return Progress("construct", ParsePercent(line.substr(14)));
        if (StartsWith(line, "Solving: ")) return Progress("solve", ParsePercent(line.substr(9)));
        if (StartsWith(line, "Repairing: ")) return Progress("repair", ParsePercent(line.substr(11)));
        if (StartsWith(line, "Processing: ")) return Progress("repair", ParsePercent(line.substr(12)));
        if (StartsWith(line, "Loading \"")) {
            m_lastFile.clear();
            File(QuotedName(line));
            return;
        }
        if (StartsWith(line, "Opening: \"")) return File(QuotedName(line));
        if (StartsWith(line, "Target: \"")) {
            const std::string name = QuotedName(line);
            if (!m_verifyingRepaired) {
                // An empty file is moved aside like a damaged one.
                if (line.find("\" - damaged") != std::string_view::npos ||
                    line.find("\" - empty") != std::string_view::npos)
                    m_damaged.push_back(name);
                if (line.find("\" - missing") != std::string_view::npos) m_missing.push_back(name);
            }
            return;
        }
        if (StartsWith(line, "File: \"")) {
            // `File: "x.1" - found 310 of 458 data blocks from "x".` or `- is a match for "x".`
            const auto close = line.rfind('"');
            const auto open = close == 0 ? std::string_view::npos : line.rfind('"', close - 1);
            const std::string name = QuotedName(line);
            if (open != std::string_view::npos && open > 7 + name.size())
                m_extraSources[name] = std::string(line.substr(open + 1, close - open - 1));
            return;
        }
        if (StartsWith(line, "All files are correct")) {
            m_allCorrect = true;
            return;
        }
        if (StartsWith(line, "Computing Reed Solomon matrix")) {
            m_ctx.PostStatus(kStrRepair);
            return;
        }
        if (StartsWith(line, "Verifying repaired files")) {
            m_verifyingRepaired = true;
            m_lastFile.clear();
            m_ctx.PostStatus(kStrVerify);
            return;
        }
        if (StartsWith(line, "You need ")) {
            unsigned count = 0;
            const std::string_view rest = line.substr(9);
            if (std::from_chars(rest.data(), rest.data() + rest.size(), count).ec == std::errc())
                m_blocksNeeded = count;
            return;
        }
        if (StartsWith(line, "Repair complete")) m_repairComplete = true;
    }

    CPostProcContext& m_ctx;
    int m_noise;
    std::string m_folder;
    std::string m_line;
    std::string m_phase;
    std::string m_lastFile;
    bool m_verifyingRepaired = false;
};

std::set<std::string> SnapshotFolder(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end && names.size() < 100000; it.increment(ec)) {
        if (it.depth() > 4) it.disable_recursion_pending();
        names.insert(it->path().string());
    }
    return names;
}

// A path named by the engine, confined to the set's folder.
std::string ResolveTarget(const std::string& folder, std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return {};
    return JoinPath(folder, name);
}

void KillGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

std::uint64_t FreeBytes(const std::string& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// "name.N" (N from 1 to 99, no leading zero) gives "name"; anything else an empty text. The
// engine moves a file aside under such a name before it writes the repaired one.
std::string BackupOf(std::string_view path) {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || path.size() - dot > 3 || path.size() - dot < 2)
        return {};
    const std::string_view digits = path.substr(dot + 1);
    if (digits[0] < '1' || digits[0] > '9') return {};
    for (const char c : digits)
        if (c < '0' || c > '9') return {};
    return std::string(path.substr(0, dot));
}

// Backups a repair left behind when it was killed before it could finish or clean up: "T.N"
// beside a target T of the set that is no target itself. They are handed to the engine as extra
// files, so the blocks they hold count again.
std::vector<std::string> LeftoverBackups(const std::set<std::string>& present, const std::string& folder,
                                         const std::set<std::string>& targets) {
    std::vector<std::string> out;
    std::set<std::string> targetPaths;
    for (const std::string& t : targets) {
        const std::string path = ResolveTarget(folder, t);
        if (!path.empty()) targetPaths.insert(path);
    }
    for (const std::string& path : present) {
        const std::string original = BackupOf(path);
        if (original.empty() || targetPaths.count(original) == 0 || targetPaths.count(path) != 0) continue;
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) out.push_back(path);
    }
    return out;
}

// The engine's result, or how the run ended without one.
struct TEngineRun {
    int code = ParLogicError;
    bool killed = false;  // cancelled, or taken as hung
    std::string failure;  // "crashed", "stalled", "cannot start"
};

// Runs `par2 <operation>` on the set in the set's folder, in a process group of its own that
// dies with this thread (a killed program leaves no repair running behind its back), and feeds
// its output to `reader` until it ends, stalls or the job is cancelled.
TEngineRun RunEngine(const TParEngineSettings& settings, CPostProcContext& ctx, const char* operation,
                     std::uint64_t memoryLimit, const std::string& parFile,
                     const std::vector<std::string>& extras, const std::string& folder,
                     COutputReader& reader) {
    TEngineRun run;
    std::vector<std::string> argv = {settings.m_program, operation};
    if (memoryLimit != 0) argv.push_back("-m" + std::to_string(memoryLimit));
    argv.push_back("--");
    argv.push_back(parFile);
    for (const std::string& extra : extras)
        argv.push_back(extra);
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // The engine's messages are parsed, so its locale is pinned.
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!StartsWith(*e, "LC_ALL=") && !StartsWith(*e, "LANG=") && !StartsWith(*e, "LANGUAGE="))
            env.emplace_back(*e);
    env.emplace_back("LC_ALL=C");
    std::vector<char*> cenv;
    for (std::string& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    const std::string program = FindOnPath(settings.m_program);
    int pipeFds[2];
    if (program.empty() || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.failure = "cannot start";
        return run;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the parent has other threads.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull > 0) {
            ::dup2(devNull, 0);
            ::close(devNull);
        }
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (const int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
            ::sigaction(sig, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program.c_str(), cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        run.failure = "cannot start";
        return run;
    }
    ::setpgid(pid, pid);

    std::uint64_t lastOutput = MonotonicMs();
    bool pipeOpen = true;
    bool exited = false;
    int status = 0;
    char buffer[16384];
    while (!exited) {
        if (ctx.Cancelled()) {
            KillGroup(pid);
            run.killed = true;
            break;
        }
        if (pipeOpen) {
            pollfd p{pipeFds[0], POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready > 0) {
                const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
                if (n > 0) {
                    reader.Feed(buffer, static_cast<std::size_t>(n));
                    lastOutput = MonotonicMs();
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    pipeOpen = false;
                }
            }
        } else {
            ::usleep(20000);
        }
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            exited = true;
        } else if (MonotonicMs() - lastOutput > settings.m_stallTimeoutMs) {
            KillGroup(pid);
            run.killed = true;
            run.failure = "stalled";
            break;
        }
    }
    if (run.killed) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        // The engine is gone; whatever it left in the pipe is still worth reading, but a
        // descendant that keeps the pipe open must not hold the step.
        KillGroup(pid);
        pollfd p{pipeFds[0], POLLIN, 0};
        while (pipeOpen && ::poll(&p, 1, 50) > 0) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            reader.Feed(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipeFds[0]);
    reader.Finish();
    if (run.killed) return run;
    if (WIFSIGNALED(status)) {
        run.failure = "crashed";
        return run;
    }
    if (!WIFEXITED(status)) return run;
    const int code = WEXITSTATUS(status);
    if (code == 127 && !FileExists(program)) run.failure = "cannot start";
    if (code >= ParSuccess && code <= ParMemoryError) run.code = code;
    return run;
}

// After a repair that did not end well (cancelled, killed, failed): every file the engine moved
// aside goes back to its name, over the half-written output, and an output it began for a
// missing file goes away, so that the set is exactly as repairable as it was before.
void RestoreAfterBrokenRepair(const std::string& folder, const std::set<std::string>& before,
                              const std::set<std::string>& targets, const std::vector<std::string>& missing) {
    std::set<std::string> targetPaths;
    for (const std::string& t : targets) {
        const std::string path = ResolveTarget(folder, t);
        if (!path.empty()) targetPaths.insert(path);
    }
    for (const std::string& path : SnapshotFolder(folder)) {
        if (before.count(path) != 0) continue;
        const std::string original = BackupOf(path);
        if (original.empty() || targetPaths.count(original) == 0 || targetPaths.count(path) != 0) continue;
        ::rename(path.c_str(), original.c_str());
    }
    for (const std::string& name : missing) {
        const std::string path = ResolveTarget(folder, name);
        if (!path.empty() && before.count(path) == 0) ::unlink(path.c_str());
    }
}

// What is left to do when the engine has ended: a broken repair is undone, a complete set loses
// the copies the engine moved aside, and the result is read.
int FinishRun(CParRepairer& self, const TEngineRun& run, const std::string& folder,
              const std::set<std::string>& before, const std::vector<std::string>& leftovers,
              const COutputReader& reader) {
    const int code = run.code;
    const bool killed = run.killed;
    self.m_failure = run.failure;
    if (killed || code != ParSuccess) {
        std::set<std::string> targets(reader.m_damaged.begin(), reader.m_damaged.end());
        targets.insert(reader.m_missing.begin(), reader.m_missing.end());
        RestoreAfterBrokenRepair(folder, before, targets, reader.m_missing);
    }
    if (killed) return ParLogicError;
    self.m_blocksNeeded = code == ParRepairNotPossible ? reader.m_blocksNeeded : 0;
    if (code != ParSuccess) {
        // A file the engine found damaged and could not repair is no longer vouched for as
        // downloaded complete, whatever its article checksums said.
        for (const std::string& name : reader.m_damaged) {
            const std::string target = ResolveTarget(folder, name);
            if (!target.empty()) ClearCompleteMark(target);
        }
        return code;
    }

    // The set is complete and verified: the copies the engine moved aside are no longer needed,
    // and neither are those a broken-off earlier repair left, once the engine found blocks of
    // their file in them (or, when it had nothing to repair, they are as long as that file).
    for (const std::string& name : reader.m_damaged) {
        const std::string target = ResolveTarget(folder, name);
        if (target.empty()) continue;
        for (int n = 1; n < 100; ++n) {
            const std::string backup = target + "." + std::to_string(n);
            if (!FileExists(backup)) break;
            if (before.count(backup) == 0) ::unlink(backup.c_str());
        }
    }
    for (const std::string& leftover : leftovers) {
        const std::string original = BackupOf(leftover);
        const std::string originalName(FileNamePart(original));
        const auto source = reader.m_extraSources.find(std::string(FileNamePart(leftover)));
        bool redundant =
            source != reader.m_extraSources.end() && FileNamePart(source->second) == originalName;
        if (!redundant && reader.m_allCorrect) {
            std::error_code ec1, ec2;
            redundant = fs::file_size(leftover, ec1) == fs::file_size(original, ec2) && !ec1 && !ec2;
        }
        if (redundant) ::unlink(leftover.c_str());
    }
    if (reader.m_repairComplete) {
        for (const auto* names : {&reader.m_damaged, &reader.m_missing})
            for (const std::string& name : *names) {
                const std::string target = ResolveTarget(folder, name);
                if (!target.empty()) self.m_repairedFiles.push_back(target);
            }
    }
    return code;
}

}  // namespace

TParCommandLine ReadParCommandLine(const std::vector<std::string>& args) {
    TParCommandLine cl;
    if (args.empty()) return cl;
    const std::string program = AsciiLower(FileNamePart(args[0]));
    std::size_t i = 1;
    auto programIs = [&](std::string_view name) { return StartsWith(program, name); };
    if (programIs("par2create")) {
        cl.m_operation = ParOperation::Create;
    } else if (programIs("par2verify")) {
        cl.m_operation = ParOperation::Verify;
    } else if (programIs("par2repair")) {
        cl.m_operation = ParOperation::Repair;
    } else if (i < args.size()) {
        const std::string op = AsciiLower(args[i]);
        if (op == "c" || op == "create")
            cl.m_operation = ParOperation::Create;
        else if (op == "v" || op == "verify")
            cl.m_operation = ParOperation::Verify;
        else if (op == "r" || op == "repair")
            cl.m_operation = ParOperation::Repair;
        else
            return cl;
        ++i;
    }
    if (cl.m_operation == ParOperation::None) return cl;
    bool optionsEnded = false;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!optionsEnded && cl.m_parFile.empty() && a.size() > 1 && a[0] == '-') {
            if (a == "--") {
                optionsEnded = true;
            } else if (a == "-q") {
                cl.m_noiseLevel = 1;
            } else if (a == "-qq") {
                cl.m_noiseLevel = 0;
            } else if (a == "-v" || a == "-vv") {
                cl.m_noiseLevel = 4;
            } else if (a.size() > 2 && a[1] == 'm') {
                std::uint64_t mib = 0;
                if (std::from_chars(a.data() + 2, a.data() + a.size(), mib).ec != std::errc() || mib == 0)
                    return cl;
                cl.m_memoryLimit = mib;
            } else {
                return cl;
            }
            continue;
        }
        if (cl.m_parFile.empty())
            cl.m_parFile = a;
        else
            cl.m_extraFiles.push_back(a);
    }
    if (cl.m_parFile.empty()) return cl;

    const std::string_view ext = FileExtension(cl.m_parFile);
    if (EqualsIgnoreAsciiCase(ext, ".par2")) {
        cl.m_version = 2;
    } else if (IsParOneExtension(ext)) {
        cl.m_version = 1;
    } else {
        static constexpr std::string_view kTries[] = {".par2", ".PAR2", ".par", ".PAR"};
        for (const std::string_view tail : kTries) {
            const std::string candidate = cl.m_parFile + std::string(tail);
            if (FileExists(candidate)) {
                cl.m_parFile = candidate;
                cl.m_version = EqualsIgnoreAsciiCase(tail, ".par2") ? 2 : 1;
                break;
            }
        }
        if (cl.m_version == 0) return cl;
    }
    if (cl.m_operation != ParOperation::Create && !FileExists(cl.m_parFile)) return cl;
    cl.m_ok = true;
    return cl;
}

CParRepairer::CParRepairer(int version, CPostProcContext& ctx, TParEngineSettings settings)
    : m_version(version), m_ctx(ctx), m_settings(std::move(settings)) {}

int CParRepairer::Process(const TParCommandLine& commandLine) {
    m_noiseLevel = commandLine.m_noiseLevel;
    m_blocksNeeded = 0;
    m_spaceNeeded = 0;
    m_spaceFree = 0;
    m_repairedFiles.clear();
    m_failure.clear();
    if (m_ctx.Cancelled()) return ParLogicError;

    std::string parFile = commandLine.m_parFile;
    if (parFile.empty() || parFile[0] != '/') parFile = (fs::current_path() / parFile).string();
    const std::string folder = FolderOf(parFile);
    const std::set<std::string> before = SnapshotFolder(folder);

    // The files of the set with their sizes, when the set can be read here (PAR2).
    TPar2Set set;
    std::map<std::string, std::uint64_t> lengths;
    if (m_version == 2 && ReadPar2Set(parFile, set))
        for (const TPar2FileEntry& f : set.files)
            lengths[f.name] = f.length;
    std::set<std::string> targets;
    for (const auto& [name, length] : lengths)
        targets.insert(name);

    std::vector<std::string> extras = commandLine.m_extraFiles;
    const std::vector<std::string> leftovers = LeftoverBackups(before, folder, targets);
    extras.insert(extras.end(), leftovers.begin(), leftovers.end());

    m_ctx.ResetPermille();
    m_ctx.PostStatus(kStrVerify);

    // The engine writes a whole new copy of every damaged or missing file. When the folder's
    // free space would not hold the whole set, the set is verified first, and the repair runs
    // only when what it will write fits; the downloaded files stay as they are either way.
    std::uint64_t wholeSet = 0;
    for (const auto& [name, length] : lengths)
        wholeSet += length;
    const std::uint64_t freeBytes = lengths.empty() ? UINT64_MAX : FreeBytes(folder);
    if (freeBytes < wholeSet) {
        COutputReader check(m_ctx, m_noiseLevel, folder);
        const TEngineRun verified =
            RunEngine(m_settings, m_ctx, "v", commandLine.m_memoryLimit, parFile, extras, folder, check);
        if (verified.killed || verified.code != ParRepairPossible)
            return FinishRun(*this, verified, folder, before, leftovers, check);
        std::uint64_t needed = 0;
        for (const auto* names : {&check.m_damaged, &check.m_missing})
            for (const std::string& name : *names)
                if (const auto it = lengths.find(name); it != lengths.end()) needed += it->second;
        if (needed > freeBytes) {
            m_spaceNeeded = needed;
            m_spaceFree = freeBytes;
            m_failure = "no space";
            return ParFileIoError;
        }
        m_ctx.ResetPermille();
        m_ctx.PostStatus(kStrVerify);
    }

    // Repair within verification: the engine is always asked to repair, which verifies first
    // and repairs only what needs it.
    COutputReader reader(m_ctx, m_noiseLevel, folder);
    const TEngineRun run =
        RunEngine(m_settings, m_ctx, "r", commandLine.m_memoryLimit, parFile, extras, folder, reader);
    return FinishRun(*this, run, folder, before, leftovers, reader);
}

std::uint32_t ParResultMessage(int result) {
    switch (result) {
        case ParSuccess:
            return kStrSuccess;
        case ParRepairNotPossible:
            return kStrNeedBlocks;
        case ParInsufficientCriticalData:
            return kStrNoUsefulFiles;
        case ParRepairFailed:
            return kStrRepairImpossible;
        case ParFileIoError:
            return kStrParCannotOpen;
        default:
            return kStrInternalError;
    }
}

bool VerifyAndRepair(const std::string& parPath, CPostProcContext& ctx, const TParEngineSettings& settings,
                     std::vector<std::string>* repaired) {
    if (parPath.empty()) {
        ctx.m_autoDeleteCurrent = false;
        return true;
    }
    return VerifyAndRepairSet(parPath, {}, ctx, settings, repaired).m_ok;
}

TSetVerification VerifyAndRepairSet(const std::string& parPath, const std::vector<std::string>& extraFiles,
                                    CPostProcContext& ctx, const TParEngineSettings& settings,
                                    std::vector<std::string>* repaired) {
    TSetVerification out;
    std::vector<std::string> args = {CurrentProgramPath(), "v", parPath};
    args.insert(args.end(), extraFiles.begin(), extraFiles.end());
    const TParCommandLine cl = ReadParCommandLine(args);
    if (!cl.m_ok) {
        out.m_message = kStrInternalError;
        ctx.PostMessage(out.m_message);
        return out;
    }
    // A set whose files are all exactly as they were written, with block checksums that follow
    // from the CRC-32s of their articles, needs no engine and no second read of the files.
    if (cl.m_version == 2 && Par2SetIntactByWrittenDigests(cl.m_parFile, ctx)) {
        out.m_message = kStrSuccess;
        out.m_ok = true;
        ctx.PostMessage(out.m_message);
        return out;
    }
    int result = ParLogicError;
    std::uint64_t spaceNeeded = 0, spaceFree = 0;
    if (cl.m_version == 1 || cl.m_version == 2) {
        CParRepairer repairer(cl.m_version, ctx, settings);
        result = repairer.Process(cl);
        out.m_blocksNeeded = repairer.m_blocksNeeded;
        spaceNeeded = repairer.m_spaceNeeded;
        spaceFree = repairer.m_spaceFree;
        if (repaired != nullptr) *repaired = repairer.m_repairedFiles;
    }
    if (ctx.Cancelled()) {
        out.m_message = kStrSuccess;
        ctx.PostMessage(out.m_message);
        return out;
    }
    out.m_message = spaceNeeded != 0 ? kStrRepairNoSpace : ParResultMessage(result);
    if (spaceNeeded != 0)
        ctx.PostMessageText(
            FormatText(LoadString(kStrRepairNoSpace), {SizeText(spaceNeeded), SizeText(spaceFree)}));
    else if (result == ParRepairNotPossible)
        ctx.PostNeedBlocks(out.m_blocksNeeded);
    else
        ctx.PostMessage(out.m_message);
    out.m_ok = result == ParSuccess;
    return out;
}

}  // namespace quivern
