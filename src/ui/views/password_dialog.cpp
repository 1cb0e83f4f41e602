/*
 * Builds the password prompt: a wrapped label, one line edit filled with the initial text, and an
 * OK/Cancel box wired to accept and reject, stacked vertically. Password reads the edit's text
 * once exec has returned.
 */
#include "ui/views/password_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

CPasswordDlg::CPasswordDlg(QWidget* parent, const QString& initial) : QDialog(parent) {
    setWindowTitle(DialogTitle(res::kDlgPassword));
    auto* label = new QLabel(DialogUnnamedText(res::kDlgPassword, "label", 0), this);
    label->setWordWrap(true);
    m_edit = new QLineEdit(this);
    m_edit->setProperty("controlId", res::kCtlPasswordEdit);
    // Caps typed input; the caller trims the answer again to the same length.
    m_edit->setMaxLength(255);
    m_edit->setText(initial);
    // About sixty average characters wide, so the edit grows with the font.
    m_edit->setMinimumWidth(label->fontMetrics().averageCharWidth() * 60);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok =
        buttons->addButton(DialogText(res::kDlgPassword, res::kCtlOk), QDialogButtonBox::AcceptRole);
    buttons->addButton(DialogText(res::kDlgPassword, res::kCtlCancel), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(m_edit);
    layout->addWidget(buttons);
    // Focus starts in the edit, so the user can type and press Enter (OK is the default button)
    // without a click.
    m_edit->setFocus();
}

QString CPasswordDlg::Password() const {
    return m_edit->text();
}

}  // namespace quivern::ui
