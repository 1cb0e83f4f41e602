#include "ui/main/nzb_tabs.h"

#include <QTabBar>
#include <algorithm>

namespace quivern::ui {
namespace {

class CNzbTabBar final : public QTabBar {
public:
    using QTabBar::QTabBar;

protected:
    QSize minimumTabSizeHint(int index) const override {
        QSize size = QTabBar::minimumTabSizeHint(index);
        const QSize full = tabSizeHint(index);
        // The tab's frame, icon and button, and room for a readable part of its name.
        const QFontMetrics fm = fontMetrics();
        const int frame = full.width() - fm.horizontalAdvance(tabText(index));
        const int readable = frame + fm.averageCharWidth() * CNzbTabs::kReadableChars;
        size.setWidth(std::min(full.width(), std::max(size.width(), readable)));
        return size;
    }
};

}  // namespace

CNzbTabs::CNzbTabs(QWidget* parent) : QTabWidget(parent) {
    setTabBar(new CNzbTabBar(this));
    setDocumentMode(true);
    setUsesScrollButtons(true);
    setElideMode(Qt::ElideMiddle);
}

}  // namespace quivern::ui
