#pragma once
// Searching the subjects of a list page: the modeless search window of a page (text with the
// texts searched before, case, whole word, direction) and the scan that finds the next row.
// The page keeps the values of its last search, so the search can be repeated without the
// window (find next).

#include <QDialog>
#include <QString>
#include <functional>

class QCheckBox;
class QComboBox;

namespace quivern::ui {

struct TSearchState {
    QString text;
    bool wholeWord = false;
    bool caseSensitive = false;
    bool upwards = false;
};

// Lower case for the letters A to Z only; every other character stays as it is.
QString FoldAsciiCase(QString text);
// The characters that bound a whole word.
bool IsWordSeparator(QChar c);
// Whether `subject` contains `pattern` (both already folded when the search ignores case).
// A whole-word occurrence must begin at the start or after a separator and end at the end or
// before a separator; an occurrence that does not qualify is skipped by one character, so an
// overlapping later occurrence still counts ("1.1" in "v1.1.1").
bool SubjectMatches(const QString& subject, const QString& pattern, bool wholeWord);
// The row of the next match in display order: the scan starts after (or, upwards, before) the
// first selected row, or at row 0 without a selection, wraps around the ends and tests the
// selected row last. -1 when no row matches or the text is empty.
int FindSubjectRow(int rowCount, const std::function<QString(int)>& subjectAt, int firstSelected,
                   const TSearchState& search);

class CSearchSubjectDlg final : public QDialog {
    Q_OBJECT

public:
    // `page` is the list page the dialog belongs to (its parent) and the window it is placed on.
    explicit CSearchSubjectDlg(QWidget* page);

    // Shows the dialog with an empty text and the options of its last use, the focus in the
    // text; nothing when it is visible already.
    void Open();

    QComboBox* TextBox() const { return m_textBox; }
    // The texts searched before, in list order.
    QStringList History() const;
    void SetOptions(bool caseSensitive, bool wholeWord, bool upwards);

public slots:
    // The Search button: an empty text hides the window; another one joins the history (once,
    // case counting) and is searched for. The window stays open.
    void accept() override;

signals:
    void searchRequested(const quivern::ui::TSearchState& search);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* m_page;
    QComboBox* m_textBox;
    QCheckBox* m_case;
    QCheckBox* m_wholeWord;
    QCheckBox* m_upwards;
    bool m_placed = false;
};

}  // namespace quivern::ui
