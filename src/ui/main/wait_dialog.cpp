/*
 * Builds the non-modal progress window for the wait on stopping jobs and drives its bar. Start
 * must come first: it sets the job count, clears the counters and shows the window. Each later
 * JobStopped advances the bar in thousandths of that count, and Position reads the bar back. The
 * Close button hides the window and emits closedByUser, while Escape, Return and Enter are
 * swallowed, so the keyboard never ends the wait.
 */
#include "ui/main/wait_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

CWaitForCompleteDlg::CWaitForCompleteDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(DialogTitle(res::kDlgWait));
    setModal(false);
    // The close button of the frame would end the wait like "Close"; only the button does.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    auto* text = new QLabel(DialogText(res::kDlgWait, res::kCtlWaitText), this);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    QFont bold = text->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.25);
    text->setFont(bold);
    m_bar = new QProgressBar(this);
    // The bar counts thousandths of the job count, so its scale does not depend on how many jobs
    // there are.
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    auto* warning = new QLabel(DialogUnnamedText(res::kDlgWait, "label", 0), this);
    warning->setWordWrap(true);
    auto* close = new QPushButton(DialogText(res::kDlgWait, res::kCtlWaitClose), this);
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, [this] {
        hide();
        emit closedByUser();
    });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(m_bar);
    layout->addWidget(warning);
    layout->addLayout(buttons);
    setMinimumWidth(560);
}

void CWaitForCompleteDlg::Start(int total) {
    m_total = total;
    m_stopped = 0;
    m_lastPermille = -1;
    m_bar->setValue(0);
    show();
    // Paints at once instead of waiting for the event loop's next pass.
    repaint();
}

void CWaitForCompleteDlg::JobStopped() {
    // Calls after every job has stopped change nothing, so the bar never passes 1000.
    if (m_stopped >= m_total) return;
    ++m_stopped;
    const int permille =
        m_total > 0 ? static_cast<int>(static_cast<long long>(m_stopped) * 1000 / m_total) : 0;
    if (permille != m_lastPermille) {
        m_lastPermille = permille;
        m_bar->setValue(permille);
    }
}

int CWaitForCompleteDlg::Position() const {
    return m_bar->value();
}

void CWaitForCompleteDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace quivern::ui
