// Extracts arbitrary bytes as a RAR archive into a fresh folder and checks that nothing beside
// that folder was created or changed: no entry, link or hard link may reach out of it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/window_messages.h"
#include "postproc/progress.h"
#include "postproc/rar/extract.h"

namespace {

namespace fs = std::filesystem;

const std::string& Root() {
    static const std::string root = [] {
        char pattern[] = "/tmp/quivern-rar-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) std::abort();
        return std::string(made);
    }();
    return root;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string root = Root();
    const std::string folder = root + "/dl";
    const std::string victim = root + "/victim.txt";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directory(folder, ec);
    {
        std::ofstream(victim, std::ios::binary | std::ios::trunc) << "original";
        std::ofstream(folder + "/a.rar", std::ios::binary)
            .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    {
        quivern::CTestReceiver window;
        quivern::CPostProcContext ctx(window.Handle());
        // Every other input gets a password, so that encrypted entries are tried too.
        ctx.m_askPassword = [size](std::string& password) {
            if (size % 2 != 0) return false;
            password = "password";
            return true;
        };
        quivern::ExtractSettings settings;
        settings.readerInProcess = true;
        (void)quivern::ExtractArchiveEx(folder + "/a.rar", "", ctx, nullptr, settings);
        while (auto m = window.TryTake()) {
            if (quivern::ProgCarriesText(m->wParam, m->lParam))
                delete reinterpret_cast<std::string*>(m->lParam);
        }
    }
    // Beside the folder: the untouched file and nothing else.
    if (ReadFile(victim) != "original") std::abort();
    for (const auto& e : fs::directory_iterator(root, ec)) {
        const std::string name = e.path().filename().string();
        if (name != "dl" && name != "victim.txt") std::abort();
    }
    // Every link the archive left resolves inside the folder.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code linkEc;
        if (!it->is_symlink(linkEc)) continue;
        const fs::path resolved = fs::weakly_canonical(it->path(), linkEc);
        if (linkEc) continue;
        const std::string text = resolved.string();
        const std::string inside = fs::weakly_canonical(folder).string();
        if (text != inside && text.compare(0, inside.size() + 1, inside + "/") != 0) std::abort();
    }
    return 0;
}
