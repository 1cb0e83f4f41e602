/*
 * Edits the channel count and the channel-loop option of the shared options. LoadPage copies the
 * options into the fields and remembers them. Leaving the page stores the fields, and Apply checks
 * that the count is at least 1, stores it, and announces a restart only when something changed.
 * Recognize and Test run the engine's channel probe on a worker thread, while a progress window
 * polls an atomic state every 30 ms inside a local event loop until the probe reports done.
 */
#include "ui/options/channels_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "config/saved_options.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {
namespace {

constexpr std::uint32_t kPageId = res::kDlgChannelsPage;

// Shared by the page and the probe's thread.
struct TProbeState {
    // Latest connection count reported by the probe; only the poll timer reads it.
    std::atomic<int> count{0};
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    int result = 0;  // written by the thread before `done`
};

// Strips mnemonic ampersands and trailing dots, so "&Test channels..." becomes "Test channels".
QString ButtonCaption(QString text) {
    text.remove(QLatin1Char('&'));
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

}  // namespace

CPropPageChannelsDlg::CPropPageChannelsDlg(TOptionsContext& context, QWidget* parent)
    : CPropPageBase(context, parent) {
    setObjectName("channelsPage");
    m_channels = new QLineEdit(this);
    m_channels->setProperty("controlId", res::kCtlChannelsPageChannels);
    m_channels->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), m_channels));
    m_channels->setMaximumWidth(m_channels->fontMetrics().horizontalAdvance(QStringLiteral("00000000")) + 16);
    m_recognize = new QPushButton(DialogText(kPageId, res::kCtlChannelsPageRecognize), this);
    m_recognize->setProperty("controlId", res::kCtlChannelsPageRecognize);
    m_test = new QPushButton(DialogText(kPageId, res::kCtlChannelsPageTest), this);
    m_test->setProperty("controlId", res::kCtlChannelsPageTest);
    // Not autodefault, so Enter on the page never starts a probe.
    for (QPushButton* b : {m_recognize, m_test})
        b->setAutoDefault(false);
    m_loop = new QCheckBox(DialogText(kPageId, res::kCtlChannelsPageLoop), this);
    m_loop->setProperty("controlId", res::kCtlChannelsPageLoop);
    connect(m_recognize, &QPushButton::clicked, this, [this] { Recognize(false); });
    connect(m_test, &QPushButton::clicked, this, [this] { Recognize(true); });

    auto* row = new QGridLayout;
    row->addWidget(new QLabel(DialogUnnamedText(kPageId, "label", 0), this), 0, 0, 1, 3);
    row->addWidget(m_channels, 1, 0);
    row->addWidget(m_recognize, 1, 1);
    row->addWidget(m_test, 1, 2);
    row->setColumnStretch(3, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(row);
    layout->addSpacing(8);
    layout->addWidget(m_loop);
    layout->addStretch(1);
}

QString CPropPageChannelsDlg::Title() const {
    return Res(res::kStrChannelsPage);
}

bool CPropPageChannelsDlg::LoadPage() {
    m_loadedChannels = m_context.options.m_maxChannels;
    m_loadedLoop = m_context.options.m_useChannelLoop;
    m_channels->setText(QString::number(m_loadedChannels));
    m_loop->setChecked(m_loadedLoop);
    return true;
}

int CPropPageChannelsDlg::TypedChannels() const {
    bool ok = false;
    const int n = m_channels->text().trimmed().toInt(&ok);
    // More channels than the settings may hold are cut to the most they may.
    return ok ? std::min(n, static_cast<int>(CSavedOptions::kMaxChannels)) : 0;
}

void CPropPageChannelsDlg::Store() {
    // A count below 1 would keep the channels from ever starting: it is never stored.
    if (const int n = TypedChannels(); n >= 1) {
        m_context.options.m_maxChannels = n;
        // Writes back the capped value, so a number above the cap shows as the one stored.
        m_channels->setText(QString::number(n));
    }
    m_context.options.m_useChannelLoop = m_loop->isChecked();
}

void CPropPageChannelsDlg::PageShown(int show) {
    // Leaving the page stores the fields into the options without the check Apply makes; a count
    // below 1 is simply not stored.
    if (show == 0) Store();
}

bool CPropPageChannelsDlg::Apply() {
    // A count below 1 is refused, focus returns to the field, and the apply fails.
    if (TypedChannels() < 1) {
        QMessageBox::critical(this, DialogTitle(res::kDlgMain), Res(res::kStrChannelsAtLeastOne));
        m_channels->setFocus();
        return false;
    }
    Store();
    const bool changed = m_context.options.m_maxChannels != m_loadedChannels ||
                         m_context.options.m_useChannelLoop != m_loadedLoop;
    if (!changed) return true;
    // The restart notice is given only on a real change. The loaded values are then updated so a
    // second Apply with no edits stays silent.
    TellRestartIfStarted();
    m_loadedChannels = m_context.options.m_maxChannels;
    m_loadedLoop = m_context.options.m_useChannelLoop;
    return true;
}

int CPropPageChannelsDlg::RunProbe(int limit) {
    auto state = std::make_shared<TProbeState>();
    RcPtr<CNNTPManager> engine = m_context.engine;
    // The thread holds its own references to the state and the engine; the probe reports counts
    // through the callback and gets the cancel flag's address.
    std::thread worker([state, engine, limit] {
        state->result = engine->ProbeChannels([&](int n) { state->count.store(n); }, limit, &state->cancel);
        state->done.store(true);
    });
    QProgressDialog progress(this);
    progress.setWindowTitle(
        ButtonCaption(limit > 0 && limit != kRecognizeBound ? m_test->text() : m_recognize->text()));
    progress.setLabelText(ResFormat(res::kStrConnectionsSoFar, {0}));
    progress.setCancelButtonText(DialogText(res::kDlgPassword, res::kCtlCancel));
    progress.setRange(0, limit);
    progress.setMinimumDuration(0);
    // Neither auto-close nor auto-reset applies, so reaching the limit leaves the window up until
    // it is closed below.
    progress.setWindowModality(Qt::WindowModal);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    connect(&progress, &QProgressDialog::canceled, this, [state] { state->cancel.store(true); });
    QEventLoop loop;
    QTimer poll;
    int shown = -1;
    // The field and the label are updated only when the count changes; the field shows the live
    // count while the probe runs.
    connect(&poll, &QTimer::timeout, this, [&] {
        if (const int n = state->count.load(); n != shown) {
            shown = n;
            progress.setValue(n);
            progress.setLabelText(ResFormat(res::kStrConnectionsSoFar, {n}));
            m_channels->setText(QString::number(n));
        }
        if (state->done.load()) loop.quit();
    });
    poll.start(30);
    progress.show();
    // The loop quits only once done is set, so a cancel waits for the probe to notice it and
    // finish; after that, join returns promptly.
    loop.exec();
    worker.join();
    // A cancel yields -1 even if the probe produced a count.
    const int result = state->cancel.load() ? -1 : state->result;
    progress.disconnect(this);  // closing the progress window signals a cancel of its own
    progress.close();
    return result;
}

void CPropPageChannelsDlg::Recognize(bool test) {
    if (!m_context.engine) return;
    // Kept to restore the field, which the poll overwrites during the probe.
    const QString before = m_channels->text();
    const int wanted = TypedChannels();
    if (test && wanted < 1) {
        QMessageBox::critical(this, DialogTitle(res::kDlgMain), Res(res::kStrChannelsAtLeastOne));
        return;
    }
    const int n = RunProbe(test ? wanted : kRecognizeBound);
    // A cancel (-1) restores the field silently; 0 restores it and reports that no connection was
    // made.
    if (n < 1) {
        m_channels->setText(before);
        if (n == 0) QMessageBox::critical(this, DialogTitle(res::kDlgMain), Res(res::kStrNoConnection));
        return;
    }
    m_channels->setText(QString::number(n));
    // If, for example, 8 were wanted and 5 succeeded, the field shows 5 with a warning; it is
    // stored only on Apply or on leaving the page.
    if (test && n < wanted)
        QMessageBox::warning(this, DialogTitle(res::kDlgMain), ResFormat(res::kStrFewChannels, {n}));
}

}  // namespace quivern::ui
