#include "ui/views/password_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/common/qt_resources.h"

namespace quivern::ui {

CPasswordDlg::CPasswordDlg(QWidget* parent, const QString& initial) : QDialog(parent) {
    setWindowTitle(DialogTitle(166));
    auto* label = new QLabel(DialogUnnamedText(166, "label", 0), this);
    label->setWordWrap(true);
    m_edit = new QLineEdit(this);
    m_edit->setProperty("controlId", 1055);
    m_edit->setMaxLength(255);
    m_edit->setText(initial);
    m_edit->setMinimumWidth(label->fontMetrics().averageCharWidth() * 60);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(DialogText(166, 1), QDialogButtonBox::AcceptRole);
    buttons->addButton(DialogText(166, 2), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(m_edit);
    layout->addWidget(buttons);
    m_edit->setFocus();
}

QString CPasswordDlg::Password() const {
    return m_edit->text();
}

}  // namespace quivern::ui
