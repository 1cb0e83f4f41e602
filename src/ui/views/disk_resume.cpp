#include "ui/views/disk_resume.h"

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <chrono>
#include <future>
#include <thread>

namespace quivern::ui {

std::map<const CNzbPart*, CDataSwap::TResumeOutcome> TakeOverFromDisk(CNzbMedia* media,
                                                                      const std::vector<CNzbPart*>& parts) {
    std::map<const CNzbPart*, CDataSwap::TResumeOutcome> out;
    RcPtr<CDataSwap> store;
    if (parts.empty() || !GetDataSwap(store)) return out;
    std::vector<CDataSwap::TResumeOutcome> found(parts.size());
    QEventLoop loop;
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread worker([&] {
        for (std::size_t i = 0; i < parts.size(); ++i)
            found[i] = store->ResumeFromDisk(media, parts[i]);
        finished.set_value();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Nothing staged is found in a moment; only a read-back takes longer.
    if (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        QApplication::setOverrideCursor(Qt::BusyCursor);
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        QApplication::restoreOverrideCursor();
    }
    worker.join();
    for (std::size_t i = 0; i < parts.size(); ++i)
        out.emplace(parts[i], found[i]);
    return out;
}

}  // namespace quivern::ui
