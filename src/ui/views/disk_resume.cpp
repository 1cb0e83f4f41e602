#include "ui/views/disk_resume.h"

#include <QApplication>

namespace quivern::ui {

std::map<const CNzbPart*, CDataSwap::TResumeOutcome> TakeOverFromDisk(CNzbMedia* media,
                                                                      const std::vector<CNzbPart*>& parts) {
    std::map<const CNzbPart*, CDataSwap::TResumeOutcome> out;
    RcPtr<CDataSwap> store;
    if (parts.empty() || !GetDataSwap(store)) return out;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    for (CNzbPart* part : parts)
        out.emplace(part, store->ResumeFromDisk(media, part));
    QApplication::restoreOverrideCursor();
    return out;
}

}  // namespace quivern::ui
