// Unfinished jobs: the multiparts whose downloads were cut off when the program closed,
// remembered per NZB file and offered again at the next start.
//
// File form: sections "UnfinishedJobs_0000", "UnfinishedJobs_0001", ... numbered without gaps,
// at most eight "<job key>_<item index, six digits>=<subject>" lines each, written job after
// job and item after item; a job's items may run on into the next section.

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "config/saved_options.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace quivern {
namespace {

std::string SectionName(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "UnfinishedJobs_%04zu", n);
    return buf;
}

constexpr std::size_t kItemSuffixLength = 7;  // "_" and six digits

}  // namespace

void CSavedOptions::AddUnfinishedItem(std::string_view nzbPath, std::string_view item) {
    // Kept under the path as given: on this system a path in other letter case is another file.
    auto& list = m_unfinishedJobs[std::string(nzbPath)];
    for (const auto& existing : list) {
        if (existing == item) return;
    }
    list.emplace_back(item);
}

std::optional<std::vector<std::string>> CSavedOptions::TakeUnfinishedJob(std::string_view nzbPath) {
    std::optional<std::vector<std::string>> out;
    auto take = [&](const std::string& key) {
        auto it = m_unfinishedJobs.find(key);
        if (it == m_unfinishedJobs.end()) return;
        if (!out) out.emplace();
        for (auto& item : it->second) {
            if (std::find(out->begin(), out->end(), item) == out->end()) out->push_back(std::move(item));
        }
        m_unfinishedJobs.erase(it);
    };
    take(std::string(nzbPath));
    // Earlier versions kept the path in lower case; such a record belongs to this file as well,
    // unless the lower-case path names a file of its own.
    if (const std::string lower = AsciiLower(nzbPath); lower != nzbPath && ::access(lower.c_str(), F_OK) != 0)
        take(lower);
    return out;
}

void CSavedOptions::RemoveUnfinishedItem(std::string_view nzbPath, std::string_view item) {
    auto it = m_unfinishedJobs.find(std::string(nzbPath));
    if (it == m_unfinishedJobs.end()) return;
    std::erase(it->second, item);
    if (it->second.empty()) m_unfinishedJobs.erase(it);
}

std::vector<std::string> CSavedOptions::UnfinishedJobKeys() const {
    std::vector<std::string> keys;
    for (const auto& [key, items] : m_unfinishedJobs)
        keys.push_back(key);
    return keys;
}

namespace {

// Reads every job section of the file into `jobs` (with the rule of AddUnfinishedItem) and
// removes the sections. True when there was one.
bool TakeJobSections(CProfileFile& ini, std::map<std::string, std::vector<std::string>>& jobs) {
    bool removedAny = false;
    for (std::size_t n = 0;; ++n) {
        const std::string section = SectionName(n);
        const auto lines = ini.GetSectionLines(section);
        if (lines.empty()) break;
        for (const auto& line : lines) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) break;
            // A key too short to carry the item suffix cannot name a job.
            if (eq < kItemSuffixLength) continue;
            auto& list = jobs[line.substr(0, eq - kItemSuffixLength)];
            std::string item = line.substr(eq + 1);
            if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
        }
        ini.DeleteSection(section);
        removedAny = true;
    }
    return removedAny;
}

}  // namespace

bool CSavedOptions::LoadUnfinishedJobs(CProfileFile& ini) {
    return TakeJobSections(ini, m_unfinishedJobs);
}

bool CSavedOptions::SaveUnfinishedJobs() {
    if (m_configPath.empty()) return false;
    CProfileLock lock(m_configPath);
    CProfileFile ini(m_configPath);
    if (!ini.Load()) return false;
    const std::string before = ini.ToText();
    TBaseline next;
    MergeUnfinishedJobs(ini, next);
    // Whether the jobs are paused belongs to them.
    WritePausedFlag(ini);
    if (ini.ToText() != before && !ini.Flush()) return false;
    m_baseline.unfinishedJobs = std::move(next.unfinishedJobs);
    return true;
}

void CSavedOptions::MergeUnfinishedJobs(CProfileFile& ini, TBaseline& next) const {
    next.unfinishedJobs = m_unfinishedJobs;
    if (m_unfinishedJobs == m_baseline.unfinishedJobs) return;
    // The jobs in the file are those of other processes and the ones this object wrote at its
    // last save; the latter are replaced by what it holds now.
    std::map<std::string, std::vector<std::string>> jobs;
    TakeJobSections(ini, jobs);
    for (const auto& [key, saved] : m_baseline.unfinishedJobs) {
        auto it = jobs.find(key);
        if (it == jobs.end()) continue;
        const std::vector<std::string>& items = saved;  // a binding a lambda can capture
        std::erase_if(it->second, [&](const std::string& item) {
            return std::find(items.begin(), items.end(), item) != items.end();
        });
        if (it->second.empty()) jobs.erase(it);
    }
    for (const auto& [key, items] : m_unfinishedJobs) {
        auto& list = jobs[key];
        for (const auto& item : items) {
            if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
        }
    }
    std::size_t sectionNumber = 0;
    std::size_t linesInSection = 0;
    std::string section;
    for (const auto& [key, items] : jobs) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (linesInSection == 0) section = SectionName(sectionNumber++);
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, "_%06zu", i);
            ini.WriteString(section, key + suffix, items[i]);
            if (++linesInSection == kUnfinishedLinesPerSection) linesInSection = 0;
        }
    }
}

}  // namespace quivern
