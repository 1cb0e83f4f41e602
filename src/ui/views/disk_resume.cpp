/*
 * Has the segment store take over, part by part, what earlier downloads left on disk, while the
 * window stays painted. A worker thread calls ResumeFromDisk and counts finished parts in an
 * atomic. The interface thread runs a local event loop whose timer copies that count into a modal
 * progress window and quits once every part is counted.
 */
#include "ui/views/disk_resume.h"

#include <QEventLoop>
#include <QProgressDialog>
#include <QTimer>
#include <atomic>
#include <thread>

#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {
namespace {

constexpr int kPollMs = 50;
constexpr int kShowAfterMs = 500;

}  // namespace

std::map<const CNzbPart*, CDataSwap::TResumeOutcome> TakeOverFromDisk(CNzbMedia* media,
                                                                      const std::vector<CNzbPart*>& parts,
                                                                      QWidget* parent) {
    std::map<const CNzbPart*, CDataSwap::TResumeOutcome> out;
    RcPtr<CDataSwap> store;
    // No parts, or no segment store to be had, gives an empty map and starts no thread.
    if (parts.empty() || !GetDataSwap(store)) return out;
    std::vector<CDataSwap::TResumeOutcome> outcomes(parts.size());
    std::atomic<std::size_t> done{0};
    std::thread worker([&] {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            outcomes[i] = store->ResumeFromDisk(media, parts[i]);
            // The release store pairs with the acquire loads in the poll, so each counted outcome
            // is already written.
            done.store(i + 1, std::memory_order_release);
        }
    });
    {
        QProgressDialog progress(Res(res::kStrResumeCheck), QString(), 0, static_cast<int>(parts.size()),
                                 parent);
        progress.setWindowModality(Qt::ApplicationModal);
        progress.setCancelButton(nullptr);  // what is not taken over would be fetched again
        progress.setMinimumDuration(kShowAfterMs);
        progress.setAutoClose(false);
        progress.setAutoReset(false);
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(kPollMs);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            const std::size_t now = done.load(std::memory_order_acquire);
            progress.setValue(static_cast<int>(now));
            if (now == parts.size()) loop.quit();
        });
        poll.start();
        // When the worker finished before this point, the loop is skipped rather than run until
        // the first timer tick quits it.
        if (done.load(std::memory_order_acquire) < parts.size()) loop.exec();
    }
    worker.join();
    // Should a part be given twice, emplace keeps the outcome of its first occurrence.
    for (std::size_t i = 0; i < parts.size(); ++i)
        out.emplace(parts[i], outcomes[i]);
    return out;
}

}  // namespace quivern::ui
