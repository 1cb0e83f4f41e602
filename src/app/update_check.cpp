/*
 * Checks an FTP or FTPS update server for a newer release, then downloads a signed package and
 * hands it to a separate updater program. CheckForUpdate fetches a small version file into memory,
 * FindNewerVersion picks a newer release line of the same major version, and OfferVerifies checks
 * that line's fields against an Ed25519 signature made with the built-in key.
 * DownloadAndStartUpdate checks the offer again, streams the package into a ".part" file in the
 * pool folder (never more bytes than the signed size), compares its SHA-256, renames it into place
 * and starts the updater as a detached child. Both transfers go through Fetch and one TTransfer,
 * whose cancel flag and limits can cut a transfer short.
 */
#include "app/update_check.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "app/child_process.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/resources.h"

#ifndef QUIVERN_VERSION_MAJOR
#error "the build names the program version"
#endif

namespace quivern {
namespace {

// Cap on the version file held in memory; a larger file ends the check as a bad version file and
// is not retried.
constexpr std::size_t kVersionFileLimit = 64 * 1024;
// Transfers are tried at most this many times, with kRetryPause between tries and a check for
// cancellation before each.
constexpr int kAttempts = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
// Appended to the server URL, whose trailing slashes DefaultUpdateSettings removes, so the URL
// gets exactly one slash here.
constexpr const char* kVersionFilePath = "/Update/Update.txt";

// What went wrong, in the language in use; it completes the messages of the window.
constexpr std::uint32_t kVersionFileTooLarge = 30384;
constexpr std::uint32_t kTransferCutShort = 30385;
constexpr std::uint32_t kReceivedOf = 30386;
constexpr std::uint32_t kNoChecksum = 30388;
constexpr std::uint32_t kChecksumDiffers = 30389;
constexpr std::uint32_t kNoSignature = 30390;
constexpr std::uint32_t kSignatureFails = 30391;
constexpr std::uint32_t kLargerThanSigned = 30339;
constexpr const char* kProductName = "Quivern";

// The update server and its account (the server's own host name in the user name).
constexpr const char* kUpdateServer = "ftp://update.quivern.example";
constexpr const char* kUpdateUser = "quivern@update.quivern.example";
constexpr const char* kUpdatePassword = "Kv7rT2pLx9Qa";
// The key the update packages are signed with.
constexpr std::array<std::uint8_t, 32> kUpdatePublicKey = {
    0xc4, 0x33, 0x9b, 0x09, 0x7d, 0x61, 0x62, 0x93, 0x62, 0xdb, 0x97, 0x7e, 0x72, 0x8b, 0xcf, 0xd9,
    0xcf, 0x80, 0xbb, 0x4d, 0x24, 0x87, 0x99, 0x5d, 0x08, 0xe3, 0xc5, 0xe3, 0x4f, 0x5a, 0x40, 0xf6};

// libcurl's global initialisation must run once before any easy handle; call_once keeps this so
// when checks run on several threads.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares bytes, folding only ASCII A-Z to lower case, so "QUIVERN" matches the product name but
// non-ASCII letters are compared as they are.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
    }
    return true;
}

// Strips only spaces and tabs; CR and LF are already removed when the version file is split into
// lines.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Splits on ';' and drops empty fields, so "a;;b" gives {"a", "b"} and later fields shift one
// place to the left.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t end = line.find(';', pos);
        if (end == std::string_view::npos) end = line.size();
        if (end > pos) fields.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return fields;
}

// Two hex digits per byte, either case; odd length or any non-hex character gives nothing, and an
// empty string gives an empty vector.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Lower-cases only the hex letters A-F, so digests written in either case compare equal and sign
// the same text.
std::string ToLowerHex(std::string_view hex) {
    std::string out(hex);
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
    }
    return out;
}

// Percent-encodes a server path for a URL, keeping the "/" separators.
std::string UrlPath(std::string_view path) {
    // Keeps the RFC 3986 unreserved characters and "/", and percent-encodes every other byte, so a
    // space becomes "%20".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '/' ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

// Shared by the write and progress callbacks: a non-null `memory` selects the in-memory version
// file, otherwise bytes go to `fd`.
struct TTransfer {
    std::string* memory = nullptr;  // the version file
    std::size_t limit = 0;          // of the version file, and of the package when not 0
    bool overLimit = false;
    int fd = -1;  // the package
    bool writeFailed = false;
    std::uint64_t received = 0;
    const std::atomic<bool>* cancel = nullptr;
};

// Returning fewer bytes than were passed makes libcurl abort the transfer with a write error; this
// is how the limit and a failed write stop it.
size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    const std::size_t n = size * count;
    if (t->memory != nullptr) {
        if (t->memory->size() + n > t->limit) {
            t->overLimit = true;
            return 0;
        }
        t->memory->append(data, n);
    } else {
        // For the package, a limit of 0 means unbounded; a chunk that would pass the limit is
        // rejected whole and none of it is written.
        if (t->limit != 0 && t->received + n > t->limit) {
            t->overLimit = true;
            return 0;
        }
        std::size_t done = 0;
        // write may store part of a chunk, so it loops until all n bytes are out, retrying writes
        // interrupted by a signal.
        while (done < n) {
            const ssize_t w = ::write(t->fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                t->writeFailed = true;
                return 0;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    t->received += n;
    return n;
}

// A nonzero return aborts the transfer; libcurl only calls this because Fetch turns progress
// reporting on with CURLOPT_NOPROGRESS 0.
int ProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<TTransfer*>(user);
    return t->cancel != nullptr && t->cancel->load() ? 1 : 0;
}

// `code` is CURLE_OK on success; `error` is set only when it is not.
struct TFetchResult {
    CURLcode code = CURLE_OK;
    curl_off_t announced = -1;  // the size the server announced, or -1
    std::string error;
};

// One transfer on a fresh easy handle, cleaned up before return; results come back through
// `transfer` and the returned code and size.
TFetchResult Fetch(const TUpdateSettings& s, const std::string& path, TTransfer& transfer, long timeoutMs) {
    TFetchResult r;
    InitCurlOnce();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        r.code = CURLE_FAILED_INIT;
        r.error = "curl";
        return r;
    }
    char error[CURL_ERROR_SIZE] = {};
    const std::string url = s.serverUrl + UrlPath(path);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only ftp and ftps are accepted, so a server URL set through QUIVERN_UPDATE_URL cannot switch
    // to another scheme.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(curl, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, s.password.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quivern_UpdCheck");
    // An empty proxy string makes libcurl ignore proxy environment variables and connect directly.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
    // Without this, libcurl may use signals for timeouts, which is not allowed in a multithreaded
    // program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, s.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_FTP_RESPONSE_TIMEOUT, 30L);
    // A transfer that crawls below 1 KiB/s for half a minute has stalled.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    r.code = curl_easy_perform(curl);
    // Read even after a failure; stays -1 when the server announced no size.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &r.announced);
    // Prefers libcurl's detailed message and falls back to the generic text of the code when the
    // buffer is empty.
    if (r.code != CURLE_OK) r.error = error[0] != '\0' ? error : curl_easy_strerror(r.code);
    curl_easy_cleanup(curl);
    return r;
}

bool Cancelled(const TUpdateSettings& s) {
    return s.cancel != nullptr && s.cancel->load();
}

// SHA-256 of the whole file as 64 lower-case hex digits, read in 64 KiB chunks; nothing when the
// file cannot be opened or read or hashing fails.
std::optional<std::string> FileSha256(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[32];
    unsigned int length = 0;
    // The final step still runs after a read failure only to keep the flow simple; `ok` already
    // false makes it skip via short-circuit.
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 32;
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : digest) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

}  // namespace

// The four parts come from the build's version macros.
TProgramVersion CurrentProgramVersion() {
    return TProgramVersion{
        {QUIVERN_VERSION_MAJOR, QUIVERN_VERSION_MINOR, QUIVERN_VERSION_PATCH, QUIVERN_VERSION_TWEAK}};
}

std::optional<TProgramVersion> ParseVersion(std::string_view text) {
    text = Trim(text);
    TProgramVersion v;
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t digits = 0;
        std::uint32_t value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
            // Checked after each digit, so value stays at most 65535*10+9 and never overflows
            // uint32.
            if (value > 65535) return std::nullopt;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        v.parts[i] = static_cast<std::uint16_t>(value);
        text.remove_prefix(digits);
        if (i < 3) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return std::nullopt;
    return v;
}

std::string VersionText(const TProgramVersion& v) {
    return std::to_string(v.parts[0]) + "." + std::to_string(v.parts[1]) + "." + std::to_string(v.parts[2]) +
           "." + std::to_string(v.parts[3]);
}

std::optional<TUpdateOffer> FindNewerVersion(std::string_view file, const TProgramVersion& current) {
    // The original text ends at a NUL byte.
    if (const std::size_t nul = file.find('\0'); nul != std::string_view::npos) file = file.substr(0, nul);
    TProgramVersion best = current;
    std::size_t pos = 0;
    while (pos < file.size()) {
        std::size_t end = file.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = file.size();
        const std::string_view line = file.substr(pos, end - pos);
        pos = end + 1;
        const std::vector<std::string_view> fields = Fields(line);
        if (fields.size() < 2 || !EqualsIgnoringCase(Trim(fields[0]), kProductName)) continue;
        const auto version = ParseVersion(fields[1]);
        // A line of another major version is never offered, however high.
        if (!version || version->parts[0] != best.parts[0] || *version <= best) continue;
        best = *version;
        // A newer line without a package path still raises `best` but offers nothing; the scan
        // goes on for a higher one.
        if (fields.size() < 3 || Trim(fields[2]).empty()) continue;
        TUpdateOffer offer;
        offer.version = best;
        offer.path = std::string(Trim(fields[2]));
        // Safe to read front(): the trimmed path was just checked non-empty. The leading "/" lets
        // it be appended to the server URL.
        if (offer.path.front() != '/') offer.path.insert(offer.path.begin(), '/');
        if (fields.size() > 3) offer.sha256 = std::string(Trim(fields[3]));
        if (fields.size() > 4) offer.size = std::string(Trim(fields[4]));
        if (fields.size() > 5) offer.signature = std::string(Trim(fields[5]));
        return offer;
    }
    return std::nullopt;
}

// At most 19 digits, so the value stays below 10^19 and fits in uint64; empty text or any
// non-digit gives nothing.
std::optional<std::uint64_t> TUpdateOffer::Size() const {
    if (size.empty() || size.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : size) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string UpdateSignedText(const TUpdateOffer& offer) {
    return std::string(kProductName) + ";" + VersionText(offer.version) + ";" + offer.path + ";" +
           ToLowerHex(offer.sha256) + ";" + offer.size;
}

// An offer whose size is not a plain decimal number never verifies, even with a valid signature.
bool OfferVerifies(const TUpdateOffer& offer, const std::array<std::uint8_t, 32>& key) {
    return offer.Size().has_value() && VerifyEd25519(UpdateSignedText(offer), offer.signature, key);
}

// The signature must be 128 hex digits (64 bytes); Ed25519 verifies in one shot, hence no digest
// type in the init call.
bool VerifyEd25519(std::string_view text, std::string_view signatureHex,
                   const std::array<std::uint8_t, 32>& key) {
    const auto signature = FromHex(Trim(signatureHex));
    if (!signature || signature->size() != 64) return false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (pkey == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, signature->data(), signature->size(),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// The last component after "/", e.g. "/Update/p.tar" gives "p.tar"; "/Update/" gives nothing, as
// do names with a backslash or control characters.
std::optional<std::string> PackageFileName(std::string_view serverPath) {
    const std::size_t slash = serverPath.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? serverPath : serverPath.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || u < 0x20 || u == 0x7F) return std::nullopt;
    }
    return std::string(name);
}

// QUIVERN_UPDATE_URL, when set and non-empty, replaces the built-in server; the account and key
// stay the built-in ones.
TUpdateSettings DefaultUpdateSettings(const std::string& settingsFolder) {
    TUpdateSettings s;
    const char* url = std::getenv("QUIVERN_UPDATE_URL");
    s.serverUrl = url != nullptr && *url != '\0' ? url : kUpdateServer;
    // Trailing slashes are removed because every server path starts with "/".
    while (!s.serverUrl.empty() && s.serverUrl.back() == '/')
        s.serverUrl.pop_back();
    s.user = kUpdateUser;
    s.password = kUpdatePassword;
    s.publicKey = kUpdatePublicKey;
    s.poolFolder = JoinPath(settingsFolder, "Update Pool");
    s.updaterPath = JoinPath(CurrentProgramFolder(), "quivern-update");
    return s;
}

// A transfer counts as complete only when curl succeeded and the received size matches the
// announced one, or none was announced; otherwise it is retried.
TUpdateCheck CheckForUpdate(const TUpdateSettings& settings, const TProgramVersion& current) {
    TUpdateCheck check;
    std::string text;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
        if (Cancelled(settings)) break;
        text.clear();
        TTransfer transfer;
        transfer.memory = &text;
        transfer.limit = kVersionFileLimit;
        transfer.cancel = settings.cancel;
        const TFetchResult r = Fetch(settings, kVersionFilePath, transfer, settings.versionTimeoutMs);
        // An oversized version file is a fault of the file, not of the connection, so it is not
        // retried.
        if (transfer.overLimit) {
            check.status = UpdateStatus::BadVersionFile;
            check.detail = LoadString(kVersionFileTooLarge);
            return check;
        }
        if (r.code == CURLE_OK &&
            (r.announced < 0 || static_cast<std::uint64_t>(r.announced) == text.size())) {
            const auto offer = FindNewerVersion(text, current);
            check.status = UpdateStatus::UpToDate;
            if (offer) {
                // Nothing is offered to the user that the release key did not sign.
                check.offer = *offer;
                // An unsigned offer is still stored in the result, with the status and detail
                // saying why it fails.
                check.status = OfferVerifies(*offer, settings.publicKey) ? UpdateStatus::Available
                                                                         : UpdateStatus::Unsigned;
                if (check.status == UpdateStatus::Unsigned)
                    check.detail = LoadString(offer->signature.empty() ? kNoSignature : kSignatureFails);
                // Said in the offer itself: who updates this program.
                const std::string program =
                    settings.programPath.empty() ? CurrentProgramPath() : settings.programPath;
                check.packageManaged = InstalledByPackageManager(program);
                // A program installed by a package manager is never reported as replaceable,
                // whatever the folder's permissions.
                check.replaceable = !check.packageManaged && ProgramFolderReplaceable(FolderOf(program));
            }
            return check;
        }
        // Kept from the last attempt; if every attempt fails, this is the detail returned with
        // Unreachable.
        check.detail = r.code != CURLE_OK ? r.error : LoadString(kTransferCutShort);
    }
    check.status = UpdateStatus::Unreachable;
    return check;
}

// Order matters: name, pool folder and signature are checked before any byte is fetched, the
// digest before the rename, and the rename before the updater starts.
TUpdateDownload DownloadAndStartUpdate(const TUpdateSettings& settings, const TUpdateOffer& offer,
                                       pid_t programPid) {
    TUpdateDownload d;
    const auto name = PackageFileName(offer.path);
    if (!name) {
        d.status = DownloadStatus::BadName;
        d.detail = offer.path;
        return d;
    }
    // The pool is private to the user; an existing folder is reused as it is.
    if (::mkdir(settings.poolFolder.c_str(), 0700) != 0 && errno != EEXIST) {
        d.status = DownloadStatus::CannotStore;
        d.detail = settings.poolFolder;
        return d;
    }
    // The signed size bounds the transfer: a server that sends more is cut off.
    const std::optional<std::uint64_t> signedSize = offer.Size();
    // Checked again here because the offer may come from elsewhere than CheckForUpdate.
    if (!OfferVerifies(offer, settings.publicKey) || !signedSize) {
        d.status = DownloadStatus::BadSignature;
        d.detail = LoadString(offer.signature.empty() ? kNoSignature : kSignatureFails);
        return d;
    }
    const std::string target = JoinPath(settings.poolFolder, *name);
    const std::string partial = target + ".part";
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
        if (Cancelled(settings)) break;
        // Truncated on each attempt so a retry never appends to bytes of a failed one; O_NOFOLLOW
        // refuses a symbolic link at the ".part" name.
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            d.status = DownloadStatus::CannotStore;
            d.detail = partial;
            return d;
        }
        TTransfer transfer;
        transfer.fd = fd;
        // The signed size bounds the write callback; a server sending one byte more makes the
        // transfer fail as over the limit.
        transfer.limit = static_cast<std::size_t>(*signedSize);
        transfer.cancel = settings.cancel;
        const TFetchResult r = Fetch(settings, offer.path, transfer, settings.downloadTimeoutMs);
        // A failed close can mean data never reached the disk, so it is treated like a failed
        // write.
        const bool closed = ::close(fd) == 0;
        if (transfer.writeFailed || !closed) {
            ::unlink(partial.c_str());
            d.status = DownloadStatus::CannotStore;
            d.detail = target;
            return d;
        }
        // All three must agree: e.g. signed 1000, received 1000, announced -1 or 1000 is complete;
        // announced 1200 is not.
        const bool complete =
            r.code == CURLE_OK && transfer.received == *signedSize &&
            (r.announced < 0 || static_cast<std::uint64_t>(r.announced) == transfer.received);
        if (complete) {
            d.status = DownloadStatus::Started;
            break;
        }
        ::unlink(partial.c_str());
        d.status = DownloadStatus::TransferFailed;
        // More than the signed size, received or announced, is not retried: the server offers
        // something other than what was signed.
        if (transfer.overLimit ||
            (r.announced >= 0 && static_cast<std::uint64_t>(r.announced) > *signedSize)) {
            d.detail =
                FormatText(LoadString(kLargerThanSigned), {static_cast<unsigned long long>(*signedSize)});
            return d;  // the server offers something else than what was signed
        }
        if (r.code != CURLE_OK)
            d.detail = r.error;
        else
            d.detail =
                FormatText(LoadString(kReceivedOf), {static_cast<unsigned long long>(transfer.received),
                                                     static_cast<unsigned long long>(*signedSize)});
        // A server that answered but cut the file short is not asked again.
        if (r.code == CURLE_PARTIAL_FILE || r.code == CURLE_OK) return d;
    }
    // Reached without Started when cancelled or when every attempt failed with a retryable error.
    if (d.status != DownloadStatus::Started) {
        ::unlink(partial.c_str());
        return d;
    }
    // Verified before it gets its real name: a package that fails never lies in the pool.
    const auto digest = FileSha256(partial);
    // An offer without a digest is refused even though its signature verified.
    if (offer.sha256.empty() || !digest || *digest != ToLowerHex(Trim(offer.sha256))) {
        ::unlink(partial.c_str());
        d.status = DownloadStatus::BadChecksum;
        d.detail = LoadString(offer.sha256.empty() ? kNoChecksum : kChecksumDiffers);
        return d;
    }
    if (::rename(partial.c_str(), target.c_str()) != 0) {
        ::unlink(partial.c_str());
        d.status = DownloadStatus::CannotStore;
        d.detail = target;
        return d;
    }
    d.localPath = target;
    // The updater gets the package path and the pid of the program it replaces.
    d.updaterPid = StartDetachedChild({settings.updaterPath, target, std::to_string(programPid)});
    if (d.updaterPid < 0) {
        d.status = DownloadStatus::UpdaterFailed;
        d.detail = settings.updaterPath;
        return d;
    }
    d.status = DownloadStatus::Started;
    return d;
}

// Whether the program's folder may be replaced by an update: not below system prefixes (except
// /usr/local) and writable by the real user.
bool ProgramFolderReplaceable(const std::string& folder) {
    // Files below these belong to the package manager, whoever may write them.
    for (const char* system : {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/"}) {
        const std::string_view prefix(system);
        // The "/" appended to the folder lets "/usr" itself match "/usr/"; e.g. "/usr/local/bin"
        // passes on to the write check, "/usr/bin" gives false.
        if ((folder + "/").compare(0, prefix.size(), prefix) == 0 &&
            (folder + "/").rfind("/usr/local/", 0) != 0)
            return false;
    }
    return !folder.empty() && ::access(folder.c_str(), W_OK) == 0;
}

// Only a real path below /usr and not below /usr/local is asked about; a symbolic link is followed
// first by realpath.
bool InstalledByPackageManager(const std::string& programPath) {
    char resolved[PATH_MAX];
    if (::realpath(programPath.c_str(), resolved) == nullptr) return false;
    const std::string path = resolved;
    if (path.rfind("/usr/", 0) != 0 || path.rfind("/usr/local/", 0) == 0) return false;
    // The package database is asked for the file by both of its names (/bin is /usr/bin on
    // merged systems, and dpkg may know either).
    for (const char* tool : {"dpkg-query", "rpm"}) {
        // A tool not found on PATH is skipped; with neither tool present the answer is false.
        const std::string found = FindOnPath(tool);
        if (found.empty()) continue;
        for (const std::string& name : {programPath, path}) {
            // Both tools exit with 0 when a package owns the file; each query is given a time
            // limit of 10000.
            const TChildResult r = std::string(tool) == "rpm" ? RunChild({found, "-qf", name}, 10000)
                                                              : RunChild({found, "-S", name}, 10000);
            if (r.finished && r.exitCode == 0) return true;
        }
    }
    return false;
}

}  // namespace quivern
