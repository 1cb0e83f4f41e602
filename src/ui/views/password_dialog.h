#pragma once
// The archive password prompt (template 166): one plain-text edit, OK and Cancel. Used when an
// archive asks for its password during unpacking and for "Set password..." in advance.

#include <QDialog>

class QLineEdit;

namespace quivern::ui {

class CPasswordDlg final : public QDialog {
    Q_OBJECT

public:
    // The edit starts with `initial`; it takes at most 255 UTF-16 units.
    CPasswordDlg(QWidget* parent, const QString& initial = QString());
    QString Password() const;
    QLineEdit* Edit() const { return m_edit; }

private:
    QLineEdit* m_edit;
};

}  // namespace quivern::ui
