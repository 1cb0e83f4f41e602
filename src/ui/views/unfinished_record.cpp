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

void CUnfinishedRecord::Queued(const CNzbPart* part, std::size_t articles) {
    if (articles == 0) return;
    TPending& pending = m_pending[part];
    if (pending.articles == 0) {
        m_options.AddUnfinishedItem(m_nzbPath, part->m_subject);
        SaveSoon();
    }
    pending.articles += articles;
}

void CUnfinishedRecord::Ended(const CNzbPart* part, bool cutOff) {
    auto it = m_pending.find(part);
    if (it == m_pending.end()) return;
    TPending& pending = it->second;
    pending.cutOff = pending.cutOff || cutOff;
    if (--pending.articles != 0) return;
    if (!pending.cutOff) {
        m_options.RemoveUnfinishedItem(m_nzbPath, part->m_subject);
        SaveSoon();
    }
    m_pending.erase(it);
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
