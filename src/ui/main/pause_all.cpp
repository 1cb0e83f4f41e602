#include "ui/main/pause_all.h"

#include <QSignalBlocker>
#include <QToolButton>

#include "config/saved_options.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"
#include "ui/main/main_window.h"
#include "ui/main/overall_progress.h"
#include "ui/views/nzb_list_page.h"

namespace quivern::ui {

CPauseAll::CPauseAll(CQuivernDlg& window, QWidget* buttonParent)
    : QObject(&window), m_window(window), m_button(new QToolButton(buttonParent)) {
    m_button->setObjectName(QStringLiteral("pauseAll"));
    m_button->setText(Res(res::kStrPauseButton));
    m_button->setToolTip(Res(res::kStrPauseTip));
    m_button->setCheckable(true);
    // The list keeps the keyboard focus; the shortcut does the same by key.
    m_button->setFocusPolicy(Qt::NoFocus);
    connect(m_button, &QToolButton::toggled, this, &CPauseAll::Set);
}

bool CPauseAll::On() const {
    return m_window.Options().m_downloadsPaused;
}

void CPauseAll::Set(bool on) {
    CSavedOptions& options = m_window.Options();
    if (options.m_downloadsPaused != on) {
        options.m_downloadsPaused = on;
        if (on) {
            for (int i = 0; i < m_window.TabCount(); ++i)
                m_window.Tab(i)->m_page->PauseDownloads();
        }
        // The switch goes into the file with the record of the paused downloads now: a crash
        // from here on leaves them paused. (Unwritten, both are written at the end.)
        (void)options.SaveUnfinishedJobs();
        if (!on) {
            for (int i = 0; i < m_window.TabCount(); ++i)
                m_window.Tab(i)->m_page->ResumeDownloads();
        }
    }
    Show(on);
}

void CPauseAll::Show(bool on) {
    const QSignalBlocker block(m_button);
    m_button->setChecked(on);
    // The button names what a click does.
    m_button->setText(Res(on ? res::kStrResumeButton : res::kStrPauseButton));
    m_window.Progress().SetPaused(on);
}

}  // namespace quivern::ui
