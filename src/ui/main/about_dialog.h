#pragma once
// The About box: the program's icon and version, the attribution and a link to write to us.

#include <QDialog>

namespace quivern::ui {

class CAboutDlg final : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent);
};

}  // namespace quivern::ui
