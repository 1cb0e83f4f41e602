#pragma once
// Shown while the program stops its running downloads before it closes: how many of the jobs
// that ran when the close was confirmed have ended. "Close" gives the main window back without
// closing the program; Enter and Escape do nothing.

#include <QDialog>

class QProgressBar;

namespace quivern::ui {

class CWaitForCompleteDlg final : public QDialog {
    Q_OBJECT

public:
    explicit CWaitForCompleteDlg(QWidget* parent);

    void Start(int total);
    void JobStopped();
    int Stopped() const { return m_stopped; }
    int Position() const;

signals:
    // The user pressed "Close".
    void closedByUser();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override {}

private:
    QProgressBar* m_bar;
    int m_total = 0;
    int m_stopped = 0;
    int m_lastPermille = -1;
};

}  // namespace quivern::ui
