/*
 * Builds and updates the non-modal connection-problem window: a plain-text label for the latest
 * cause, a read-only count field and one button that only hides the window. Report replaces the
 * text with the failure message plus the cause looked up for the code, adds to the running count
 * and shows the window if it is hidden.
 */
#include "ui/views/popup_error.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "nntp/job.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

// A thin forward to the shared lookup of connection error messages.
std::uint32_t PopupCauseId(std::int32_t code) {
    return ConnectionErrorMessageId(code);
}

CPopUpErrorMsg::CPopUpErrorMsg(const QString& nzbName, QWidget* parent) : QDialog(parent) {
    setWindowTitle(DialogTitle(res::kDlgConnectionProblems) + QStringLiteral(" [") + nzbName +
                   QLatin1Char(']'));
    setModal(false);
    // A report while the user works elsewhere shows the window but leaves the keyboard focus
    // where it is.
    setAttribute(Qt::WA_ShowWithoutActivating);
    m_textLabel = new QLabel(this);
    m_textLabel->setTextFormat(Qt::PlainText);
    m_textLabel->setWordWrap(true);
    m_textLabel->setMinimumWidth(420);
    m_textLabel->setObjectName("popupText");
    m_countEdit = new QLineEdit(this);
    m_countEdit->setReadOnly(true);
    m_countEdit->setObjectName("popupCount");
    auto* form = new QFormLayout;
    form->addRow(DialogUnnamedText(res::kDlgConnectionProblems, "label", 0), m_countEdit);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* hide = buttons->addButton(DialogText(res::kDlgConnectionProblems, res::kCtlCancel),
                                           QDialogButtonBox::RejectRole);
    // The button only hides the window, so the dialog is kept, and its running count with it.
    connect(hide, &QPushButton::clicked, this, &QDialog::hide);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_textLabel, 1);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

void CPopUpErrorMsg::Report(std::int32_t code, std::int64_t count) {
    // The text always shows the latest code alone, since earlier causes are replaced.
    m_textLabel->setText(Res(res::kStrConnectionFailed) + Res(PopupCauseId(code)));
    // Counts add up across reports: reports of 2 and then 3 show 5.
    m_count += count;
    m_countEdit->setText(QString::number(m_count));
    QApplication::beep();
    if (!isVisible()) show();
}

QString CPopUpErrorMsg::Text() const {
    return m_textLabel->text();
}

}  // namespace quivern::ui
