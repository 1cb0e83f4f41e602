#pragma once
// The tab row of the main window, one tab per NZB file. With many files the names are elided in
// the middle, but never below a readable part of each name: beyond that the row scrolls. The full
// name is in each tab's tooltip.

#include <QTabWidget>

namespace quivern::ui {

class CNzbTabs final : public QTabWidget {
public:
    // How many characters of a name a tab keeps at least (as many as the name has, if fewer).
    static constexpr int kReadableChars = 22;

    explicit CNzbTabs(QWidget* parent);
};

}  // namespace quivern::ui
