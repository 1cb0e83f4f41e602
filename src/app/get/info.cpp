/*
 * Implements the info command: it opens one NZB file, warns on stderr about refused segments and
 * group names, then prints one tab-separated line per file entry and a final totals line on
 * stdout. Message supplies localized error text, with a numbered fallback when no string is
 * loaded.
 */
#include <cinttypes>
#include <cstdio>

#include "app/get/commands.h"
#include "nzb/nzb_media.h"
#include "platform/format.h"
#include "platform/refcounted.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace quivern::get {

std::string Message(unsigned id, const std::string& arg) {
    std::string text = LoadString(id);
    // When the resource string is missing or empty, a fallback such as "Message 30001: %s" still
    // shows the argument.
    if (text.empty()) text = "Message " + std::to_string(id) + ": %s";
    // A language file's format is checked against the argument, never handed to printf.
    return FormatText(text, {arg});
}

void WarnRefusedNames(std::size_t segments, std::size_t groups) {
    if (segments != 0) {
        std::fprintf(stderr,
                     "warning: %zu segment(s) refused: no valid size, number or message-id (a message-id "
                     "must hold no control characters or spaces)\n",
                     segments);
    }
    if (groups != 0) {
        std::fprintf(stderr, "warning: %zu group name(s) refused: they hold control characters or spaces\n",
                     groups);
    }
}

int CmdInfo(const Args& args) {
    // Exactly one argument, the NZB path, is accepted; any other count prints usage.
    if (args.size() != 1) return Usage();
    CNzbMedia* media = nullptr;
    if (!OpenNzbMedia(args[0], &media)) {
        std::fprintf(stderr, "%s\n", Message(30001, args[0]).c_str());
        return kExitFailed;
    }
    // Adopt takes ownership of the media pointer from OpenNzbMedia for the rest of the command.
    auto doc = RcPtr<CNzbMedia>::Adopt(media);
    WarnRefusedNames(doc->m_refusedSegments, doc->m_refusedGroups);
    std::uint64_t totalBytes = 0;
    std::size_t totalArticles = 0;
    // Each entry's byte count is summed from its articles in 64 bits, then added to the running
    // totals.
    for (const CNzbPart* part : doc->m_parts) {
        std::uint64_t bytes = 0;
        for (const CNzbArticle* a : part->m_articles)
            bytes += a->m_bytes;
        const SystemTime& d = part->m_date;
        std::string group;
        if (part->m_groups != nullptr) {
            const auto names = part->m_groups->Names();
            // Only the first group name is shown, converted from Windows-1252 to UTF-8; with no
            // groups the column stays empty.
            if (!names.empty()) group = DisplayName(Cp1252ToUtf8(names.front()));
        }
        // Columns are subject, article count, byte sum, date as YYYY-MM-DD HH:MM:SS, and group.
        std::printf("%s\t%zu\t%" PRIu64 "\t%04u-%02u-%02u %02u:%02u:%02u\t%s\n",
                    DisplayName(part->m_subject).c_str(), part->m_articles.size(), bytes, d.wYear, d.wMonth,
                    d.wDay, d.wHour, d.wMinute, d.wSecond, group.c_str());
        totalBytes += bytes;
        totalArticles += part->m_articles.size();
    }
    std::printf("nzb: files=%zu articles=%zu bytes=%" PRIu64 "\n", doc->m_parts.size(), totalArticles,
                totalBytes);
    return kExitOk;
}

}  // namespace quivern::get
