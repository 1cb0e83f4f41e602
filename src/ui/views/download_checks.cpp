/*
 * Asks the user before a download whose files do not fit into the free space of the target
 * folder's filesystem.
 */
#include "ui/views/download_checks.h"

#include <QMessageBox>
#include <QPushButton>

#include "assembly/disk_space.h"
#include "platform/format.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

bool ConfirmDiskSpace(QWidget* parent, const std::string& folder, const std::vector<CNzbPart*>& parts) {
    // An empty shortfall means the parts' bytes fit, so nothing is asked.
    const auto shortfall = DiskSpaceShortfall(folder, BytesToWrite(parts));
    if (!shortfall) return true;
    const QString text = ResFormat(res::kStrDiskSpaceShort,
                                   {folder, SizeText(shortfall->needed), SizeText(shortfall->available)}) +
                         QStringLiteral("\n\n") + Res(res::kStrDiskSpaceAsk);
    QMessageBox box(QMessageBox::Warning, DialogTitle(res::kDlgMain), text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(QStringLiteral("diskSpaceQuestion"));
    box.setTextFormat(Qt::PlainText);
    // No is the default, so pressing Enter does not start a download that may not fit.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace quivern::ui
