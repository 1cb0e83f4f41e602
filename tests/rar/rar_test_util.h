#pragma once
// Shared pieces of the unpack tests: running the step and collecting what it posted.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "platform/window_messages.h"
#include "postproc/progress.h"
#include "postproc/rar/extract.h"
#include "support/temp_dir.h"

namespace quivern::test {

struct Observed {
    ExtractResult result;
    std::vector<std::string> files;  // ProgFile texts (and the delete list, when asked for)
    std::vector<int> permille;
    std::vector<std::uint32_t> messages;
    std::vector<std::string> texts;  // every message as its text, string-table ones included
    int prompts = 0;
};

// Runs `step` with a context whose prompt answers `promptAnswer` (declines without one).
inline Observed Observe(const std::function<ExtractResult(CPostProcContext&)>& step,
                        std::optional<std::string> promptAnswer = std::nullopt, bool autoDelete = false) {
    CTestReceiver window;
    CPostProcContext ctx(window.Handle());
    ctx.m_autoDeleteCurrent = autoDelete;
    Observed seen;
    ctx.m_askPassword = [&](std::string& pw) {
        ++seen.prompts;
        if (!promptAnswer) return false;
        pw = *promptAnswer;
        return true;
    };
    seen.result = step(ctx);
    while (auto m = window.TryTake()) {
        const auto event = TakePostProcEvent(*m);
        if (!event) continue;
        if (event->code == ProgFile) {
            seen.files.push_back(event->text);
        } else if (event->code == ProgPermille) {
            seen.permille.push_back(static_cast<int>(event->number));
        } else if (event->code == ProgMessage) {
            seen.messages.push_back(static_cast<std::uint32_t>(event->number));
            seen.texts.push_back(LoadString(static_cast<std::uint32_t>(event->number)));
        } else if (event->code == ProgMessageText) {
            seen.texts.push_back(event->text);
        }
    }
    if (autoDelete) seen.files.insert(seen.files.end(), ctx.m_deleteList.begin(), ctx.m_deleteList.end());
    return seen;
}

// A string-table text as the step formats it.
inline std::string Text(std::uint32_t id, std::initializer_list<std::string> args) {
    return FormatMessageText(id, args);
}

// Every entry below `folder` (files, links, folders), as paths relative to it, sorted.
inline std::vector<std::string> Tree(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string WriteBytes(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

}  // namespace quivern::test
