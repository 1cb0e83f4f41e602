#pragma once
// The program's help: sixteen short topics (title, tab, description), a table that maps the
// controls and commands a user can ask about to a topic, and the dialog that lists the titles
// with the description of the selected one.

#include <QDialog>
#include <cstdint>

class QListWidget;
class QPlainTextEdit;

namespace quivern::ui {

inline constexpr int kHelpTopicCount = 16;
inline constexpr int kNoHelpTopic = 16;

// The topic of a control or command id, or kNoHelpTopic.
int HelpTopicOf(std::uint32_t id);
// Whether the id is a command that has a topic (its menu item carries the F1 marker).
bool HasHelpTopic(std::uint32_t id);

struct THelpText {
    QString title;  // empty: the topic has no title and is not listed
    QString description;
};
THelpText GetTopicText(int topic);

class CHelpSummaryDlg final : public QDialog {
    Q_OBJECT

public:
    CHelpSummaryDlg(int topic, QWidget* parent);

    QString Description() const;
    // The selected row's topic, or -1.
    int SelectedTopic() const;
    QListWidget* List() const { return m_list; }

private:
    QListWidget* m_list;
    QPlainTextEdit* m_description;
};

}  // namespace quivern::ui
