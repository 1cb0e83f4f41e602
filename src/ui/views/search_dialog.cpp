/*
 * Matches subject texts against a search and runs the modeless search window that produces those
 * searches. FindSubjectRow walks the rows through the caller's `subjectAt` callback and tests each
 * subject with SubjectMatches. When case is ignored, FoldAsciiCase is applied to both pattern and
 * subject, and whole-word matching uses IsWordSeparator at both ends. The window builds a
 * TSearchState from its controls, keeps the history of texts in its combo box, and emits
 * searchRequested. The page does the actual search.
 */
#include "ui/views/search_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

QString FoldAsciiCase(QString text) {
    for (QChar& c : text) {
        // Only A to Z are shifted, by 'a' - 'A' = 32, so 'Q' becomes 'q' while accented capitals
        // keep their case.
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) c = QChar(c.unicode() + ('a' - 'A'));
    }
    return text;
}

bool IsWordSeparator(QChar c) {
    static constexpr char16_t kSeparators[] = u" \t_.\"'-,/|\u00B4`~*?\u00A7$;:!()[]{}";
    // The range-for also visits the array's terminating zero, which the `s != 0` test skips so a
    // NUL character is never taken for a separator.
    for (const char16_t s : kSeparators) {
        if (s != 0 && c.unicode() == s) return true;
    }
    return false;
}

bool SubjectMatches(const QString& subject, const QString& pattern, bool wholeWord) {
    if (pattern.isEmpty()) return false;
    if (!wholeWord) return subject.contains(pattern, Qt::CaseSensitive);
    // The next search starts at at + 1, not at end, so occurrences that overlap a rejected one are
    // still tried.
    for (qsizetype at = subject.indexOf(pattern, 0, Qt::CaseSensitive); at >= 0;
         at = subject.indexOf(pattern, at + 1, Qt::CaseSensitive)) {
        const qsizetype end = at + pattern.size();
        const bool startOk = at == 0 || IsWordSeparator(subject[at - 1]);
        // `end` is one past the occurrence, so it equals the size exactly when the occurrence ends
        // the subject.
        const bool endOk = end == subject.size() || IsWordSeparator(subject[end]);
        if (startOk && endOk) return true;
    }
    return false;
}

int FindSubjectRow(int rowCount, const std::function<QString(int)>& subjectAt, int firstSelected,
                   const TSearchState& search) {
    if (rowCount <= 0 || search.text.isEmpty()) return -1;
    const int step = search.upwards ? -1 : 1;
    auto wrap = [rowCount](int row) { return row < 0 ? rowCount - 1 : (row >= rowCount ? 0 : row); };
    // With 5 rows and row 4 selected, a downward scan starts at wrap(5) = 0. Upwards with row 0
    // selected, it starts at wrap(-1) = 4. A selection outside the rows counts as none.
    const int start = firstSelected >= 0 && firstSelected < rowCount ? wrap(firstSelected + step) : 0;
    // The pattern is folded once here; each subject is folded as it is read.
    const QString pattern = search.caseSensitive ? search.text : FoldAsciiCase(search.text);
    int row = start;
    // A do-while tests the start row even when there is a single row. There start is 0, wrap(1) is
    // 0 again, and the loop ends after one test.
    do {
        const QString subject = subjectAt(row);
        if (SubjectMatches(search.caseSensitive ? subject : FoldAsciiCase(subject), pattern,
                           search.wholeWord))
            return row;
        row = wrap(row + step);
    } while (row != start);
    return -1;
}

CSearchSubjectDlg::CSearchSubjectDlg(QWidget* page) : QDialog(page), m_page(page) {
    constexpr std::uint32_t kTemplate = res::kDlgSearch;
    setWindowTitle(DialogTitle(kTemplate));
    setProperty("controlId", 0);
    // Modeless, so the page stays usable while the window is open and the user can search
    // repeatedly.
    setModal(false);

    auto* label = new QLabel(DialogUnnamedText(kTemplate, "label", 0), this);
    m_textBox = new QComboBox(this);
    m_textBox->setProperty("controlId", res::kCtlSearchText);
    m_textBox->setEditable(true);
    m_textBox->setInsertPolicy(QComboBox::NoInsert);  // the history is ours
    m_textBox->setMinimumWidth(260);
    m_textBox->setMaxVisibleItems(12);
    label->setBuddy(m_textBox);

    auto* options = new QGroupBox(DialogUnnamedText(kTemplate, "group", 0), this);
    m_case = new QCheckBox(DialogText(kTemplate, res::kCtlSearchCase), options);
    m_case->setProperty("controlId", res::kCtlSearchCase);
    m_wholeWord = new QCheckBox(DialogText(kTemplate, res::kCtlSearchWholeWord), options);
    m_wholeWord->setProperty("controlId", res::kCtlSearchWholeWord);
    m_upwards = new QCheckBox(DialogText(kTemplate, res::kCtlSearchUpwards), options);
    m_upwards->setProperty("controlId", res::kCtlSearchUpwards);
    auto* optionRows = new QVBoxLayout(options);
    optionRows->addWidget(m_case);
    optionRows->addWidget(m_wholeWord);
    optionRows->addWidget(m_upwards);

    auto* search = new QPushButton(DialogText(kTemplate, res::kCtlOk), this);
    search->setProperty("controlId", res::kCtlOk);
    // The default button makes Enter in the text field run accept(). Cancel is kept from becoming
    // the default when it takes focus.
    search->setDefault(true);
    auto* close = new QPushButton(DialogText(kTemplate, res::kCtlCancel), this);
    close->setProperty("controlId", res::kCtlCancel);
    close->setAutoDefault(false);
    connect(search, &QPushButton::clicked, this, &CSearchSubjectDlg::accept);
    connect(close, &QPushButton::clicked, this, &CSearchSubjectDlg::reject);

    auto* textRow = new QHBoxLayout;
    textRow->addWidget(label);
    textRow->addWidget(m_textBox, 1);
    auto* left = new QVBoxLayout;
    left->addLayout(textRow);
    left->addWidget(options);
    left->addStretch(1);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(search);
    buttons->addWidget(close);
    buttons->addStretch(1);
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left, 1);
    layout->addLayout(buttons);
}

QStringList CSearchSubjectDlg::History() const {
    QStringList texts;
    for (int i = 0; i < m_textBox->count(); ++i)
        texts << m_textBox->itemText(i);
    return texts;
}

void CSearchSubjectDlg::SetOptions(bool caseSensitive, bool wholeWord, bool upwards) {
    m_case->setChecked(caseSensitive);
    m_wholeWord->setChecked(wholeWord);
    m_upwards->setChecked(upwards);
}

// Only the text is cleared. The check boxes keep whatever SetOptions or the user last set.
void CSearchSubjectDlg::Open() {
    if (isVisible()) return;
    m_textBox->setEditText(QString());
    show();
    raise();
    activateWindow();
    m_textBox->setFocus();
}

// Overrides QDialog::accept without calling it, so the dialog is not closed with a result code.
void CSearchSubjectDlg::accept() {
    TSearchState search;
    search.text = m_textBox->currentText();
    search.caseSensitive = m_case->isChecked();
    search.wholeWord = m_wholeWord->isChecked();
    search.upwards = m_upwards->isChecked();
    if (search.text.isEmpty()) {
        hide();
        return;
    }
    // The duplicate test is exact and case sensitive, so "beta" is added even when "Beta" is
    // listed.
    if (m_textBox->findText(search.text, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
        // A sorted list, ignoring case; a text that differs from others only in case goes after
        // them.
        int at = 0;
        // With items "alpha", "Beta", "gamma" and the text "beta": "alpha" compares below and
        // "Beta" equal, so `at` passes both. "gamma" stops the loop, and "beta" goes in at index
        // 2.
        while (at < m_textBox->count() &&
               m_textBox->itemText(at).compare(search.text, Qt::CaseInsensitive) <= 0)
            ++at;
        m_textBox->insertItem(at, search.text);
        // Inserting may change the edit text: the text searched for stays.
        m_textBox->setEditText(search.text);
    }
    emit searchRequested(search);
}

void CSearchSubjectDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Placement happens on the first show only; later shows keep wherever the user moved the
    // window.
    if (m_placed) return;
    m_placed = true;
    // The window's top right corner on the page's top right corner.
    const QPoint pageCorner = m_page->mapToGlobal(QPoint(m_page->width() - 1, 0));
    const QRect frame = frameGeometry();
    move(pos() + QPoint(pageCorner.x() - frame.right(), pageCorner.y() - frame.top()));
}

}  // namespace quivern::ui
