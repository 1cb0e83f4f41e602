// quivern-update PACKAGE PID: waits until the program with process id PID has ended, then
// replaces the program files beside itself with the files of PACKAGE (a tar or zip archive
// whose regular files lie at its top level). Entries in folders, links and unsafe names are
// skipped. Every file is written under a temporary name first; only when all are written are
// they renamed into place. A folder of the package manager, or one this user may not write,
// is left alone: the user is told to update through the package manager.
//
// Exit codes: 0 replaced, 1 usage or package error, 2 the folder may not be changed.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/language.h"
#include "app/update_check.h"
#include "platform/paths.h"
#include "platform/resources.h"

namespace {

using namespace quivern;

void Say(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void WaitForProgramEnd(pid_t pid) {
    while (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

struct TStaged {
    std::string temp;
    std::string target;
};

void RemoveTemps(const std::vector<TStaged>& staged) {
    for (const TStaged& s : staged)
        ::unlink(s.temp.c_str());
}

bool WriteEntry(archive* a, int fd) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return true;
        if (r != ARCHIVE_OK) return false;
        if (::lseek(fd, offset, SEEK_SET) < 0) return false;
        const auto* p = static_cast<const char*>(block);
        while (size > 0) {
            const ssize_t w = ::write(fd, p, size);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            size -= static_cast<std::size_t>(w);
        }
    }
}

int Replace(const std::string& package, const std::string& folder) {
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, package.c_str(), 65536) != ARCHIVE_OK) {
        Say("quivern-update: cannot read " + package);
        archive_read_free(a);
        return 1;
    }
    std::vector<TStaged> staged;
    archive_entry* entry = nullptr;
    int result = 0;
    for (;;) {
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            result = 1;
            break;
        }
        std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
        if (name.rfind("./", 0) == 0) name.erase(0, 2);
        const auto safe = PackageFileName(name);
        if (archive_entry_filetype(entry) != AE_IFREG || !safe || *safe != name) {
            Say("quivern-update: skipped " + name);
            continue;
        }
        TStaged s{JoinPath(folder, "." + name + ".update-XXXXXX"), JoinPath(folder, name)};
        const int fd = ::mkstemp(s.temp.data());
        if (fd < 0) {
            result = 1;
            break;
        }
        staged.push_back(s);
        const bool written = WriteEntry(a, fd);
        const bool modeSet = ::fchmod(fd, static_cast<mode_t>(archive_entry_perm(entry) & 0755)) == 0;
        if (::close(fd) != 0 || !written || !modeSet) {
            result = 1;
            break;
        }
    }
    archive_read_free(a);
    if (result != 0 || staged.empty()) {
        RemoveTemps(staged);
        Say("quivern-update: " + package + " is damaged or empty; nothing was changed");
        return 1;
    }
    for (const TStaged& s : staged) {
        if (::rename(s.temp.c_str(), s.target.c_str()) != 0) {
            Say("quivern-update: cannot replace " + s.target);
            ::unlink(s.temp.c_str());
            result = 1;
        } else {
            std::printf("replaced %s\n", s.target.c_str());
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        Say("usage: quivern-update PACKAGE PID");
        return 1;
    }
    char* end = nullptr;
    const long pid = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || pid <= 0) {
        Say("quivern-update: bad process id");
        return 1;
    }
    WaitForProgramEnd(static_cast<pid_t>(pid));
    const std::string folder = CurrentProgramFolder();
    if (!ProgramFolderReplaceable(folder)) {
        SelectUserInterfaceLanguage();
        Say(LoadString(30085));
        return 2;
    }
    return Replace(argv[1], folder);
}
