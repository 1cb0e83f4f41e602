#pragma once
// The program's one settings object. Filled from Config.ini once at start-up and written back
// at the end; in between every setting lives here and its users read and change the fields
// directly. It also carries the recent files, the archive passwords given per NZB file and the
// unfinished jobs, which are saved with the settings. The server list is not held here: it lives
// in the engine, and the store reads it into the engine at load and out of it at save.
//
// Several processes may use the same file at once (the window program and any number of
// quivern-get runs). A save therefore writes only what this object changed since it loaded the
// file (or last saved it), merged into the file as it is at that moment, under an exclusive lock
// on "Config.ini.lock" beside it; a file that would come out unchanged is not written at all.
// Values the load cannot read are reported in m_loadProblems and stay in the file as written.
//
// Threads: Load and Save run on the interface thread while no worker exists. The archive
// password map is also used by the post-processing worker and is guarded by m_rarLock.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/keyring.h"
#include "nntp/engine_settings.h"
#include "nntp/nntp_callback.h"
#include "platform/profile.h"
#include "platform/refcounted.h"

namespace quivern {

class CSavedOptions {
public:
    static constexpr std::size_t kMaxRecentFiles = 15;
    static constexpr std::size_t kNzbListColumns = 7;
    static constexpr std::size_t kArticleListColumns = 4;
    static constexpr std::size_t kUnfinishedLinesPerSection = 8;

    // The channel counts a setting may ask for.
    static constexpr std::int32_t kMinChannels = 1;
    static constexpr std::int32_t kMaxChannels = kMaxChannelThreads;

    // Whether the load takes the unfinished jobs out of the file, or leaves them there (the
    // window program and quivern-get: a job taken up leaves the file at the next save, so a
    // crash before that keeps the record).
    enum class UnfinishedJobsAtLoad { Take, Leave };

    CSavedOptions();
    // Writes the file when a settings path is known (see Save).
    ~CSavedOptions();
    CSavedOptions(const CSavedOptions&) = delete;
    CSavedOptions& operator=(const CSavedOptions&) = delete;

    // Finds or creates the settings folder of the program at `programPath` (the running
    // program when empty), reads Config.ini and fills `engine`'s server list. Returns false
    // when no settings folder could be had: every field then keeps its initial value and
    // nothing is saved.
    bool Load(CNntpCallback& engine, std::string_view programPath = {},
              UnfinishedJobsAtLoad jobs = UnfinishedJobsAtLoad::Take);
    // Merges this object's changes (settings, the engine's server list, the collections) into
    // Config.ini as it is now and replaces the file atomically, under the settings lock. Keys
    // and server lines this object did not change keep what the file holds. False without a
    // settings path or when the file cannot be read or written.
    bool Save();
    // The text that tells why Load failed: the file and the cause when the file could not be
    // used, else the general "Could not load the program settings.".
    std::string LoadFailureText() const;
    // Puts the engine's passwords into the keyring where it can take them (those already there
    // are not written again; a login whose password was removed loses its item, and so does a
    // login no server uses any more). A password the keyring cannot take stays in Config.ini,
    // as it always was. Save does this before it writes the file; the options call it when
    // they are applied, so a new password is out of the file's way at once.
    void KeepPasswordsInKeyring();
    // Once per process, the text that tells that passwords are kept in Config.ini for want of a
    // keyring, or that the keyring was locked so that passwords kept in it could not be read;
    // empty when there is nothing to tell (or it was told).
    std::string TakeKeyringNotice();
    // Whether a password kept in the keyring could not be read because it is locked.
    bool KeyringLocked() const { return m_keyringLocked; }
    // The keyring used (the desktop's unless a test gives another).
    void SetKeyring(CKeyring& keyring) { m_keyring = &keyring; }

    // "Reset program settings": deletes the file and forgets its path, so nothing is written
    // at the end.
    void ResetSettings();

    void SetLastBrowseDir(std::string_view nzbPath);
    void AddRecentFile(std::string_view path);
    void SetWorkingPaths(std::string_view savePath, std::string_view tempPath, bool createSubfolders);

    // Unfinished jobs: NZB path (as given; taking a job also takes an old lower-cased record of it)
    // -> subjects of the multiparts that were cut off.
    void AddUnfinishedItem(std::string_view nzbPath, std::string_view item);
    std::optional<std::vector<std::string>> TakeUnfinishedJob(std::string_view nzbPath);
    // Drops one multipart of a job (the job goes with its last one).
    void RemoveUnfinishedItem(std::string_view nzbPath, std::string_view item);
    std::vector<std::string> UnfinishedJobKeys() const;
    // Writes the unfinished jobs (and nothing else) into Config.ini now, as Save merges them: a
    // process that is killed later leaves the file with the jobs as they are at this point.
    // False without a settings path or when the file cannot be read or written.
    bool SaveUnfinishedJobs();

    // Archive passwords per NZB file, keyed by the lower-cased path; thread-safe.
    std::optional<std::string> LookupArchivePassword(std::string_view nzbPath) const;
    void StoreArchivePassword(std::string_view nzbPath, std::string_view password);
    void RemoveArchivePassword(std::string_view nzbPath);

    // Server lines that could not be given to the engine because a host did not resolve at
    // load. They are written back unchanged after the engine's entries until the user removes
    // them, so a server that is unreachable for a day is not forgotten.
    std::vector<std::string> m_unresolvedServerLines;
    // Server lines the load could not read (too few fields, a port, TLS flag or proxy type out
    // of range). They are never given to the engine and are written back as they were, until
    // the user removes them.
    std::vector<std::string> m_unreadableServerLines;

    // What the load found wrong in the file, one text per value, naming the file, the section
    // and the key and what is wrong ("<file>: [General] MaxChannels: ...").
    std::vector<std::string> m_loadProblems;
    // Why Load returned false when the file itself could not be used (a folder, a FIFO...);
    // ProfileError::None when no settings folder could be had.
    ProfileError m_loadError = ProfileError::None;
    int m_loadErrno = 0;
    std::string m_loadErrorPath;
    // MaxChannels in the file is not a number from kMinChannels to kMaxChannels. m_maxChannels
    // then holds the value the window program uses instead: the default for text that is no
    // number, else the nearer bound. The file keeps its value until the setting is changed.
    bool m_maxChannelsInvalid = false;

    std::string m_configPath;
    std::string m_lastBrowseDir;
    std::vector<std::string> m_recentFiles;
    std::array<std::int32_t, 2> m_mainWndSize{0, 0};
    std::array<std::int32_t, 2> m_articleDlgSize{0, 0};
    std::array<std::int32_t, kArticleListColumns> m_articleListOrder{0, 1, 2, 3};
    std::array<std::int32_t, kNzbListColumns> m_nzbListOrder{0, 1, 2, 3, 4, 5, 6};
    std::int32_t m_maxChannels = 8;
    bool m_useChannelLoop = true;
    std::string m_savePathRoot;
    std::string m_tempPathRoot;
    bool m_createSubfolders = true;
    bool m_firstStart = true;
    std::map<std::string, std::vector<std::string>> m_unfinishedJobs;
    std::string m_tcPath;
    // "Show file in the file manager": with m_tcUse the command below shows the file ("%f" the
    // file, "%d" its folder), otherwise the desktop's file manager does. Without a Command key a
    // configuration of the two-panel file manager (Path, NewTab, Side) gives the command.
    std::string m_tcCommand;
    bool m_tcUse = false;
    bool m_tcNewTab = true;
    std::int32_t m_tcSide = 0;
    bool m_contextHelp = false;
    bool m_ctxHelpTurn = true;
    bool m_autoDelete = true;

    // The command that stood for the two-panel file manager of a folder: its program there (on
    // PATH without a folder), panel side, new tab, and the file's folder.
    static std::string TwoPanelCommand(const std::string& folder, bool newTab, std::int32_t side);
    // Decoded segments the segment store keeps in memory before it spills to the temporary
    // folder, in MiB (key StoreMemoryLimitMB).
    std::int32_t m_storeMemoryLimitMB = 512;
    // The download speed limit in MB/s, 0 for none (key SpeedLimitMBps).
    double m_speedLimitMBps = 0;
    // Desktop notifications when downloads end (key Notifications).
    bool m_notifications = true;
    // The unfinished jobs were paused by the user: they stay on record and are not fetched until
    // the user resumes them (key DownloadsPaused; written with the unfinished jobs).
    bool m_downloadsPaused = false;

    // What the engine and the segment store copy at their start, as these settings give it (the
    // window program and quivern-get hand it over; quivern-get changes what its options ask for).
    TEngineSettings EngineSettings() const;

private:
    // One server line of this object: its text in the file, and how this object writes it.
    struct TServerLine {
        std::string inFile;
        std::string written;
    };
    struct TSetting {
        std::string_view section;
        std::string_view key;
        std::string value;
    };
    // What the file held when this object last read or wrote it: the base every save compares
    // with, so that it writes only what changed since.
    struct TBaseline {
        bool fileExisted = false;
        std::vector<TSetting> settings;
        std::vector<std::string> recentFiles;
        std::map<std::string, std::string> rarPasswords;
        std::vector<TServerLine> servers;       // in the order of ServerLines()
        std::vector<std::string> serverValues;  // the values of [Servers] in file order
        std::map<std::string, std::vector<std::string>> unfinishedJobs;  // as written by this object
    };

    void LoadServers(const CProfileFile& ini, CNntpCallback& engine);
    // An entry read with a login but no password takes it from the keyring.
    void FillFromKeyring(CServerEntry& entry);
    void LoadMaxChannels(const CProfileFile& ini);
    bool LoadUnfinishedJobs(CProfileFile& ini);
    // Every single-key setting, in file form, in the order they are written.
    std::vector<TSetting> Settings() const;
    // The server lines this object holds: the engine's entries, then the unresolved and the
    // unreadable lines.
    std::vector<std::string> ServerLines() const;
    std::map<std::string, std::string> RarPasswords() const;
    void MergeSettings(CProfileFile& ini, TBaseline& next) const;
    void MergeServers(CProfileFile& ini, TBaseline& next) const;
    void MergeUnfinishedJobs(CProfileFile& ini, TBaseline& next) const;
    // Writes DownloadsPaused now and takes it into the baseline.
    void WritePausedFlag(CProfileFile& ini);

    TBaseline m_baseline;

    RcPtr<CNntpCallback> m_engine;
    CKeyring* m_keyring = &CKeyring::System();
    // The passwords known to be in the keyring, by login: their lines hold none.
    std::map<TKeyringLogin, std::string> m_inKeyring;
    bool m_passwordsInFile = false;  // a password went into the file for want of a keyring
    bool m_keyringLocked = false;    // a password could not be read: its item is locked
    bool m_keyringNoticeGiven = false;
    mutable std::mutex m_rarLock;
    std::map<std::string, std::string> m_rarPasswords;
};

// The ten-field server line of an entry ("host;port;user;password;tls;proxytype;proxyhost;
// proxyport;proxyuser;proxypassword"). A field holding ";" or a line break is stored as
// "{base64}" followed by its base64 form, so it survives a save and a load; every other field
// is written as it is. A password kept in the keyring is written as an empty field.
std::string FormatServerLine(const CServerEntry& entry, bool passwordInKeyring = false,
                             bool proxyPasswordInKeyring = false);
// The keyring logins of an entry: its server login and its SOCKS5 proxy login.
TKeyringLogin ServerLogin(const CServerEntry& entry);
TKeyringLogin ProxyLogin(const CServerEntry& entry);

// Reads a server line. Every number is checked before any name is resolved: a line with too
// few fields, or a port, TLS flag, proxy type or proxy port out of range, is Incomplete or
// Invalid with `problem` naming the field (never the value of a login field).
struct ParsedServerLine {
    enum class Result { Ok, Incomplete, Invalid, Unresolved };
    Result result = Result::Incomplete;
    CServerEntry entry;
    std::string host;  // for display of unresolved lines
    std::uint16_t port = 0;
    std::string problem;
};
ParsedServerLine ParseServerLine(std::string_view value);

// Order-list rule for column orders: tokens split at commas and blanks; a missing, negative or
// too large number gives the position's own index.
std::vector<std::int32_t> ParseOrderList(std::string_view text, std::size_t columns);

}  // namespace quivern
