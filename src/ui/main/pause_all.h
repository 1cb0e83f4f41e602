#pragma once
// Pausing and resuming every download of the window: the menu command, its shortcut and the
// quick button beside the speed limit share this switch. Pausing stops the jobs of the running
// downloads and keeps them on record as unfinished, with what they staged on disk; downloads
// started while paused wait on record too. The switch is written into Config.ini at once with
// the record, so a paused download stays paused across a close or a crash: the next start opens
// its tab without asking and fetches nothing until the user resumes. Resuming queues the paused
// downloads again, and only their missing articles are fetched.

#include <QObject>

class QToolButton;
class QWidget;

namespace quivern::ui {

class CQuivernDlg;

class CPauseAll final : public QObject {
    Q_OBJECT

public:
    CPauseAll(CQuivernDlg& window, QWidget* buttonParent);

    QToolButton* Button() const { return m_button; }
    bool On() const;
    // Pauses (on) or resumes (off) every download; nothing happens when it is so already.
    void Set(bool on);

private:
    // The button and the window's status text follow the switch.
    void Show(bool on);

    CQuivernDlg& m_window;
    QToolButton* m_button;
};

}  // namespace quivern::ui
