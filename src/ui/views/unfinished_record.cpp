#include "ui/views/unfinished_record.h"

#include "config/saved_options.h"
#include "nzb/nzb_media.h"

namespace quivern::ui {
namespace {

constexpr int kSaveDelayMs = 300;

}  // namespace

CUnfinishedRecord::CUnfinishedRecord(CSavedOptions& options, std::string nzbPath, QObject* parent)
    : QObject(parent), m_options(options), m_nzbPath(std::move(nzbPath)) {
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(kSaveDelayMs);
    connect(&m_saveTimer, &QTimer::timeout, this, &CUnfinishedRecord::Save);
}

CUnfinishedRecord::~CUnfinishedRecord() {
    if (m_saveTimer.isActive()) Save();
}

void CUnfinishedRecord::Queued(const CNzbPart* part) {
    m_running.insert(part);
    // Also when it runs already: a job taken to be resumed records it anew.
    m_options.AddUnfinishedItem(m_nzbPath, part->m_subject);
    SaveSoon();
}

void CUnfinishedRecord::Ended(const CNzbPart* part) {
    if (m_running.erase(part) == 0) return;
    m_options.RemoveUnfinishedItem(m_nzbPath, part->m_subject);
    SaveSoon();
}

void CUnfinishedRecord::SaveSoon() {
    m_saveTimer.start();
}

void CUnfinishedRecord::Save() {
    m_saveTimer.stop();
    // Unwritten, the record is still written when the program ends.
    (void)m_options.SaveUnfinishedJobs();
}

}  // namespace quivern::ui
