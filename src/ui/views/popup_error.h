#pragma once
// The connection-problem pop-up of a list page: why channels fail, with the number of failures
// reported since it was created. Created on a page's first failure report, then only shown and
// hidden; it lives as long as its page.

#include <QDialog>
#include <cstdint>

class QLabel;
class QLineEdit;

namespace quivern::ui {

// The string that explains a connection error code in the pop-up.
std::uint32_t PopupCauseId(std::int32_t code);

class CPopUpErrorMsg final : public QDialog {
    Q_OBJECT

public:
    // `nzbName` (the NZB file's name) goes into the title.
    CPopUpErrorMsg(const QString& nzbName, QWidget* parent);

    // A failure report: the text explains the latest code, the count grows by `count`; beeps and
    // shows the window when it is hidden, without taking the keyboard focus.
    void Report(std::int32_t code, std::int64_t count);

    QString Text() const;
    std::int64_t Count() const { return m_count; }

private:
    QLabel* m_textLabel;
    QLineEdit* m_countEdit;
    std::int64_t m_count = 0;
};

}  // namespace quivern::ui
