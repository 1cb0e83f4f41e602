#include "ui/views/unfinished_record.h"

#include "config/saved_options.h"
#include "nzb/nzb_media.h"

namespace quivern::ui {

CUnfinishedRecord::CUnfinishedRecord(CSavedOptions& options, std::string nzbPath)
    : m_options(options), m_nzbPath(std::move(nzbPath)) {}

CUnfinishedRecord::~CUnfinishedRecord() {
    SaveIfChanged();
}

void CUnfinishedRecord::Queued(const CNzbPart* part) {
    m_running.insert(part);
    // Also when it runs already: a job taken to be resumed records it anew.
    m_options.AddUnfinishedItem(m_nzbPath, part->m_subject);
    m_changed = true;
}

void CUnfinishedRecord::Ended(const CNzbPart* part) {
    if (m_running.erase(part) == 0) return;
    m_options.RemoveUnfinishedItem(m_nzbPath, part->m_subject);
    m_changed = true;
}

void CUnfinishedRecord::CutOff(const CNzbPart* part) {
    m_running.erase(part);
    m_options.AddUnfinishedItem(m_nzbPath, part->m_subject);
    m_changed = true;
}

void CUnfinishedRecord::Drop(const CNzbPart* part) {
    m_running.erase(part);
    m_options.RemoveUnfinishedItem(m_nzbPath, part->m_subject);
    m_changed = true;
}

void CUnfinishedRecord::SaveIfChanged() {
    if (!m_changed) return;
    m_changed = false;
    // Unwritten, the record is still written when the program ends.
    (void)m_options.SaveUnfinishedJobs();
}

}  // namespace quivern::ui
