// Inside an NZB file: the article list of a multipart against the local news server (images,
// counters, the question about partial downloads, Break, checks, the per-article group), and the
// search of the list page (the match rules, the search window, find next).

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <map>

#include "assembly/data_swap.h"
#include "config/saved_options.h"
#include "newsserver/news_server.h"
#include "nntp/job.h"
#include "nntp/manager.h"
#include "nzb/nzb_media.h"
#include "posting.h"
#include "ui/common/qt_resources.h"
#include "ui/main/main_commands.h"
#include "ui/main/main_window.h"
#include "ui/views/article_list.h"
#include "ui/views/nzb_list_page.h"
#include "ui/views/search_dialog.h"
#include "ui_support.h"

using namespace quivern;
using namespace quivern::ui;
namespace fs = std::filesystem;

// Lets the data-driven scan test keep a TSearchState in each row, since QTest::addColumn and
// QFETCH only take registered types.
Q_DECLARE_METATYPE(quivern::ui::TSearchState)

namespace {

// The group the posting is made in. The article list shows this name shortened, as
// "a.b.quivern.demo".
constexpr const char* kFirstGroup = "alt.binaries.quivern.demo";
// A second group that initTestCase adds to every article's index line and to every file of the
// posting's NZB file. The group menu test moves one article's fetch to this group.
constexpr const char* kSecondGroup = "alt.binaries.quivern.other";

// An NZB file with one single-article multipart per subject.
std::string WriteSubjects(const std::string& path, const QStringList& subjects) {
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nzb "
           "xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
    int n = 0;
    for (const QString& s : subjects) {
        // The subject is written inside a double-quoted attribute, so quotes, '&' and '<' must be
        // escaped or the XML would break. Bracketed subjects like "[film]_cd1" pass through
        // unchanged.
        QString subject = s.toHtmlEscaped();
        out << "<file poster=\"p\" date=\"1700000000\" subject=\"" << subject.toStdString()
            << "\"><groups><group>alt.binaries.test</group></groups><segments><segment bytes=\"10\" "
               "number=\"1\">s"
            << ++n << "@search</segment></segments></file>\n";
    }
    // The stream flushes and closes when `out` goes out of scope on return, so a caller that opens
    // the returned path reads the whole file.
    out << "</nzb>\n";
    return path;
}

// Replaces every occurrence of `from` in place.
void Replace(std::string& text, const std::string& from, const std::string& to) {
    // The next search starts after the text just inserted. In the NZB step, `to`
    // ("<group>demo</group><group>other</group>") contains `from` ("<group>demo</group>"), so
    // rescanning the inserted text would match again and never end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Answers the next pop-up menu: records the text and check state of its group items (data 60000
// and up) and triggers the item of `command`.
struct TMenuSeen {
    // Names of the items whose data is 60000 or above, taken from submenus only, in their menu
    // order.
    QStringList groups;
    // Runs parallel to `groups`: one check state per recorded item.
    QList<bool> checked;
    // Set only when an item with the requested command was found and triggered. A command of 0 is
    // used just to look at the menu and then close it.
    bool found = false;
};
// Opening a context menu blocks the emitting call until the menu closes. So this arms a timer
// beforehand, which fires inside the menu's event loop and acts on whatever popup is active.
void AnswerNextPopup(std::uint32_t command, TMenuSeen* seen) {
    // The timer is parented to the application, not to a test object, so it lives on until the
    // popup shows.
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, command, seen] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // Polls every 20 ms until a popup is active.
        if (menu == nullptr) return;
        // The timer stops and deletes itself on its first hit, so each call answers exactly one
        // menu.
        timer->stop();
        timer->deleteLater();
        for (QMenu* sub : menu->findChildren<QMenu*>()) {
            for (QAction* a : sub->actions()) {
                // Group entries are told apart from commands only by data of 60000 and up.
                // Anything below is skipped.
                if (a->data().toUInt() < 60000) continue;
                seen->groups << a->text();
                seen->checked << a->isChecked();
            }
        }
        if (QAction* a = FindAction(menu, command)) {
            seen->found = true;
            a->trigger();
        }
        // Closing the menu ends its loop, so the emit that opened it returns and the test can read
        // `seen`.
        menu->close();
    });
    timer->start();
}

}  // namespace

// All slots share one news server loaded with the posting, one engine connected to it and one
// settings object. Tests that change server faults, held channels or the article column order put
// them back before they finish, because later slots depend on them.
class UiArticleSearchTest : public QObject {
    Q_OBJECT

private:
    // Holds the configuration, the posting, the downloads and every NZB file written here. It is
    // removed with the test object.
    test::TempDir m_tmp;
    // Its options are handed to every fake host and the engine. Tests read saved column orders and
    // dialog sizes back from it.
    std::unique_ptr<test::CTestSettings> m_settings;
    newsserver::NewsServer m_server;
    posting::Posting m_post;
    // The engine built by UseLocalServer in initTestCase. Tests hold and release its channels to
    // freeze the queue.
    RcPtr<CNNTPManager> m_engine;
    // Numbers the copies made by CopyOfPosting, so each copy has a unique name.
    int m_copies = 0;

    // Keeps a page together with the media and host it was built over.
    struct Page {
        CNzbMedia* media = nullptr;
        std::unique_ptr<test::CFakeHost> host;
        std::unique_ptr<CNzbListDlg> page;
        // The page is reset before the media is released, because the page was built on that
        // media. The host is a later-destroyed member, so it still exists while the page is torn
        // down.
        ~Page() {
            page.reset();
            if (media) media->Release();
        }
    };
    // Returns nullptr when the NZB file cannot be opened. The half-filled Page is then destroyed,
    // releasing media only if it was set.
    std::unique_ptr<Page> OpenPage(const std::string& path) {
        auto p = std::make_unique<Page>();
        if (!OpenNzbMedia(path, &p->media)) return nullptr;
        p->host = std::make_unique<test::CFakeHost>(m_settings->options);
        p->page = std::make_unique<CNzbListDlg>(p->media, *p->host, nullptr);
        // The page is sized and shown so the table has geometry: visualRect, clicks and key
        // presses need laid-out rows.
        p->page->resize(900, 500);
        p->page->show();
        return p;
    }
    // A copy of the posting's NZB file of its own: its own document, blocks and download folder.
    std::string CopyOfPosting() {
        // Gives posting1.nzb, posting2.nzb and so on. Downloads go to a folder named after the
        // stem, so the second copy writes under <save root>/posting2/.
        const std::string path = m_tmp.File("posting" + std::to_string(++m_copies) + ".nzb");
        fs::copy_file(m_post.nzbPath, path, fs::copy_options::overwrite_existing);
        return path;
    }
    // The page row of the posting's file `index`.
    TNzbListEntryItem* RowOfFile(Page& p, std::size_t index) {
        // Page rows are sorted by subject, not by posting order. So a file is recognised by its
        // first article's message-id. Returns nullptr if no row matches.
        for (TNzbListEntryItem* row : p.page->Model().Rows()) {
            if (row->m_part->m_articles[0]->m_messageId == m_post.files[index].messageIds[0]) return row;
        }
        return nullptr;
    }
    static void SelectRows(QTableView* list, std::initializer_list<int> rows) {
        // The earlier selection is cleared first, since the Select flag below only adds to it.
        list->clearSelection();
        QItemSelection selection;
        for (const int r : rows)
            selection.select(list->model()->index(r, 0),
                             list->model()->index(r, list->model()->columnCount() - 1));
        list->selectionModel()->select(selection, QItemSelectionModel::Select);
    }
    static std::vector<int> Images(const CArticleListDlg& dlg) {
        std::vector<int> images;
        // One image number per article, in the model's current row order. This follows any sorting
        // the test has applied.
        for (const auto* e : dlg.Model().Rows())
            images.push_back(e->m_image);
        return images;
    }
    // The group each article was fetched from, by message-id, from the server's records.
    std::map<std::string, std::string> FetchedFromGroup() {
        std::map<std::string, std::string> groups;
        for (const auto& c : m_server.Connections()) {
            // Restarts for each connection, because a GROUP command only applies on its own
            // connection.
            std::string current;
            for (const std::string& line : c.commands) {
                // The group stays current until the next GROUP line.
                if (line.rfind("GROUP ", 0) == 0) current = line.substr(6);
                if (line.rfind("ARTICLE ", 0) == 0 || line.rfind("BODY ", 0) == 0) {
                    std::string id = line.substr(line.find(' ') + 1);
                    // Strips the enclosing angle brackets. "BODY <x@y>" after "GROUP
                    // alt.binaries.quivern.other" gives groups["x@y"] =
                    // "alt.binaries.quivern.other". A later fetch of the same id overwrites an
                    // earlier one.
                    if (id.size() > 2) id = id.substr(1, id.size() - 2);
                    groups[id] = current;
                }
            }
        }
        return groups;
    }

private slots:
    // Runs once before every slot. It builds the posting, cross-posts it, loads it into the local
    // server and points the engine at it.
    void initTestCase() {
        m_settings = std::make_unique<test::CTestSettings>(m_tmp.File("config"));
        posting::PostingOptions o;
        o.folder = m_tmp.File("posting");
        o.files = 3;
        o.fileSize = 4 * 20000;
        o.segmentSize = 20000;
        o.group = kFirstGroup;
        std::string error;
        QVERIFY2(posting::MakePosting(o, m_post, &error), error.c_str());
        // Every article is posted to a second group as well, which the NZB file names second.
        std::string index = test::ReadFile(m_post.articleFolder + "/index");
        // Index lines end in the group name followed by a newline. Appending ",other" there
        // registers each article in both groups on the server.
        Replace(index, std::string(" ") + kFirstGroup + "\n",
                std::string(" ") + kFirstGroup + "," + kSecondGroup + "\n");
        std::ofstream(m_post.articleFolder + "/index", std::ios::trunc) << index;
        std::string nzb = test::ReadFile(m_post.nzbPath);
        // The NZB file must list the second group as well, so the article list's group menu offers
        // it.
        Replace(nzb, std::string("<group>") + kFirstGroup + "</group>",
                std::string("<group>") + kFirstGroup + "</group><group>" + kSecondGroup + "</group>");
        std::ofstream(m_post.nzbPath, std::ios::trunc) << nzb;
        QCOMPARE(m_post.files[0].messageIds.size(), std::size_t{4});
        QVERIFY(m_server.LoadFolder(m_post.articleFolder, &error) >= 12);
        QVERIFY2(m_server.Start(&error), error.c_str());
        QVERIFY(test::UseLocalServer(m_settings->options, m_server.Port(), 2, m_tmp.File("downloads"),
                                     m_tmp.Path(), m_engine));
    }
    // Held channels are released first so the engine can finish its work. Then the engine
    // reference is dropped and the store released, and the server stops last.
    void cleanupTestCase() {
        m_engine->HoldChannelsForTest(false);
        m_engine = RcPtr<CNNTPManager>();
        ReleaseEngineAndStore();
        m_server.Stop();
    }

    // ----------------------------------------------------------------------------------------
    // The match rules and the scan

    void scanFindsTheNextMatchingRow_data() {
        QTest::addColumn<QStringList>("subjects");
        QTest::addColumn<int>("selected");
        QTest::addColumn<TSearchState>("search");
        QTest::addColumn<int>("found");
        // A helper that builds a search state: text, whole word, exact case, upwards, all off
        // unless given.
        auto s = [](const char* text, bool whole = false, bool exact = false, bool up = false) {
            return TSearchState{QString::fromUtf8(text), whole, exact, up};
        };
        // "Part 1" and "apart" both contain "part". Only "Part 1" has it as a whole word, and only
        // "apart" has it in lower case.
        const QStringList partApart{"Part 1", "apart"};
        // In each row, selected -1 means no selection and found -1 means no match.
        QTest::newRow("ignoring case finds Part 1 first") << partApart << -1 << s("part") << 0;
        QTest::newRow("then apart") << partApart << 0 << s("part") << 1;
        QTest::newRow("and round to Part 1") << partApart << 1 << s("part") << 0;
        // Whole word from row 0: "apart" is rejected, the scan wraps, and row 0 itself is found
        // again.
        QTest::newRow("whole word never apart") << partApart << 0 << s("part", true) << 0;
        QTest::newRow("case sensitive") << partApart << -1 << s("part", false, true) << 1;
        // "äpfel" does not match "ÄPFEL 1", because only ASCII letters are folded. The match is
        // row 1.
        QTest::newRow("folds A-Z only") << QStringList{"ÄPFEL 1", "äpfel 2"} << -1 << s("äpfel") << 1;
        QTest::newRow("upper-case pattern folded") << QStringList{"x", "movie.MKV"} << -1 << s("MKV") << 1;
        QTest::newRow("ab in abab is no word") << QStringList{"abab"} << -1 << s("ab", true) << -1;
        QTest::newRow("brackets and underscore separate")
            << QStringList{"x", "[film]_cd1"} << -1 << s("film", true) << 1;
        QTest::newRow("word at the very start and end") << QStringList{"film"} << -1 << s("film", true) << 0;
        // In "v1.1.1", the "1.1" at index 1 follows 'v' and is rejected. The scan goes on to the
        // overlapping one at index 3, which follows '.' and ends the text, so row 0 matches.
        QTest::newRow("overlap after a rejected occurrence")
            << QStringList{"v1.1.1"} << -1 << s("1.1", true) << 0;
        QTest::newRow("rejected occurrences only") << QStringList{"v1.1x"} << -1 << s("1.1", true) << -1;
        QTest::newRow("downwards wraps past the end")
            << QStringList{"hit a", "b", "hit c"} << 2 << s("hit") << 0;
        // Upwards from row 0 wraps to the last row.
        QTest::newRow("upwards from the first row starts at the last")
            << QStringList{"hit a", "b", "hit c"} << 0 << s("hit", false, false, true) << 2;
        // With no selection, an upward scan checks row 0 itself first.
        QTest::newRow("upwards without selection starts at row 0")
            << QStringList{"hit a", "b", "hit c"} << -1 << s("hit", false, false, true) << 0;
        QTest::newRow("upwards skips to the previous match")
            << QStringList{"hit a", "b", "hit c", "d"} << 3 << s("hit", false, false, true) << 2;
        // The scan goes round all rows and ends on the selected row, so a lone match is found
        // again.
        QTest::newRow("a single match comes back to itself")
            << QStringList{"a", "only hit", "b"} << 1 << s("hit") << 1;
        QTest::newRow("nothing found") << QStringList{"a", "b"} << 0 << s("zzz") << -1;
        QTest::newRow("empty text finds nothing") << QStringList{"a"} << -1 << s("") << -1;
    }
    void scanFindsTheNextMatchingRow() {
        QFETCH(QStringList, subjects);
        QFETCH(int, selected);
        QFETCH(TSearchState, search);
        QFETCH(int, found);
        // The scan works through a row count and a getter, so it can be tested without a view.
        const int row = FindSubjectRow(
            static_cast<int>(subjects.size()), [&](int r) { return subjects[r]; }, selected, search);
        QCOMPARE(row, found);
    }

    // Word boundaries come from a fixed list of characters, not from a letter or digit test.
    void exactlyTheTwentySixSeparatorsBoundAWord() {
        // The list includes U+00B4 and U+00A7. 26 characters in all, checked below so a change to
        // the list is noticed.
        const QString separators = QString::fromUtf8(" \t_.\"'-,/|\u00B4`~*?\u00A7$;:!()[]{}");
        QCOMPARE(separators.size(), 26);
        for (const QChar c : separators) {
            // Each separator must bound the word on both sides.
            QVERIFY2(
                SubjectMatches(QStringLiteral("x") + c + QStringLiteral("word") + c + QStringLiteral("y"),
                               QStringLiteral("word"), true),
                qPrintable(QString(c)));
        }
        // Letters, digits, an accented letter and other punctuation placed before the word must
        // each reject the match. One non-separator side is enough.
        for (const QChar c : QStringLiteral("+#=&<>@%^a0\u00E9")) {
            QVERIFY2(!SubjectMatches(QStringLiteral("x") + c + QStringLiteral("word"), QStringLiteral("word"),
                                     true),
                     qPrintable(QString(c)));
        }
    }

    // ----------------------------------------------------------------------------------------
    // The search window of a page

    void searchWindowSelectsMatchesAndKeepsItsHistory() {
        // A real page over a hand-made NZB file, so subjects can be chosen freely.
        const std::string path =
            WriteSubjects(m_tmp.File("subjects.nzb"), {"Part 1", "apart", "[film]_cd1", "Other film.avi"});
        auto p = OpenPage(path);
        QVERIFY(p);
        CNzbListDlg& page = *p->page;
        QTableView* list = page.List();
        // F3 before any search opens the window.
        QVERIFY(!page.HasOwnDialog());
        // With no stored search, FindNext opens the search window instead of scanning.
        page.Run(PageOperation::FindNext);
        CSearchSubjectDlg* dlg = page.SearchDialog();
        QVERIFY(dlg != nullptr);
        QVERIFY(dlg->isVisible());
        QVERIFY(page.HasOwnDialog());
        QCOMPARE(dlg->windowTitle(), DialogTitle(153));

        QPushButton* searchButton = nullptr;
        for (auto* b : dlg->findChildren<QPushButton*>()) {
            // The search button is found by its control id, not its text, so this works in any
            // language.
            if (b->property("controlId").toInt() == 1) searchButton = b;
        }
        QVERIFY(searchButton != nullptr);
        auto search = [&](const QString& text) {
            dlg->TextBox()->setEditText(text);
            QTest::mouseClick(searchButton, Qt::LeftButton);
        };
        auto selectedSubject = [&] {
            const auto rows = page.SelectedRows();
            return rows.size() == 1 ? rows.front()->m_text[kColSubject] : QStringLiteral("<none or many>");
        };
        // Rows are sorted by subject, ignoring case: "[film]_cd1", "apart", "Other film.avi",
        // "Part 1".
        search(QStringLiteral("part"));
        QCOMPARE(selectedSubject(), QStringLiteral("apart"));
        QVERIFY(dlg->isVisible());  // the window stays open
        search(QStringLiteral("part"));
        QCOMPARE(selectedSubject(), QStringLiteral("Part 1"));
        // F3 repeats the stored search and goes round.
        page.Run(PageOperation::FindNext);
        QCOMPARE(selectedSubject(), QStringLiteral("apart"));
        dlg->SetOptions(false, true, false);
        search(QStringLiteral("film"));
        QCOMPARE(selectedSubject(), QStringLiteral("Other film.avi"));
        page.FindNext();
        QCOMPARE(selectedSubject(), QStringLiteral("[film]_cd1"));
        // Focus can only be checked while the window is active. An inactive test window is allowed
        // through.
        QVERIFY(list->hasFocus() || !list->window()->isActiveWindow());
        // The history holds each text once; texts that differ in case are two entries.
        search(QStringLiteral("Film"));
        QCOMPARE(selectedSubject(), QStringLiteral("Other film.avi"));
        // Newest first. "part" was searched twice but is listed once.
        QCOMPARE(dlg->History(), (QStringList{"film", "Film", "part"}));
        // Not found: 30021 with the text as entered, the selection unchanged.
        QString told;
        // The next message box is answered with Ok and its text copied into `told`.
        test::AnswerNextMessageBox(QMessageBox::Ok, &told);
        search(QStringLiteral("Nowhere"));
        QCOMPARE(told, ResFormat(30021, {"Nowhere"}));
        QCOMPARE(selectedSubject(), QStringLiteral("Other film.avi"));
        // An empty text hides the window; Escape in the main window hides it as well.
        search(QString());
        QVERIFY(!dlg->isVisible());
        page.OpenSearch();
        QVERIFY(dlg->isVisible());
        QCOMPARE(dlg->TextBox()->currentText(), QString());  // opened with an empty text
        QVERIFY(page.CloseOwnDialog());
        QVERIFY(!dlg->isVisible());
        QVERIFY(!page.HasOwnDialog());
    }

    // ----------------------------------------------------------------------------------------
    // The article list against the server

    void articleListFollowsItsRowThroughMixedStates() {
        // Status 430 for the third article of file 0. This article ends differently from the
        // others once fetched.
        newsserver::NewsFaults faults;
        faults.statusForMessageId["<" + m_post.files[0].messageIds[2] + ">"] = 430;
        m_server.SetFaults(faults);
        auto p = OpenPage(CopyOfPosting());
        QVERIFY(p);
        CNzbListDlg& page = *p->page;
        TNzbListEntryItem* row = RowOfFile(*p, 0);
        QVERIFY(row != nullptr);
        page.ViewArticles(row);
        CArticleListDlg* dlg = page.ArticleList();
        QVERIFY(dlg != nullptr);
        QVERIFY(dlg->isVisible());
        // While open, the dialog is registered on its row to receive article events. Closing
        // clears the link again (checked after reject).
        QCOMPARE(row->m_articleDlg, static_cast<IArticleEvents*>(dlg));
        QVERIFY(page.HasOwnDialog());
        QCOMPARE(dlg->Model().rowCount(), 4);
        QCOMPARE(Images(*dlg), (std::vector<int>{0, 0, 0, 0}));
        QVERIFY(!dlg->MarqueeShown());
        // Columns: "<id>", size, order, group; ordered by Order.
        const CArticleListModel& model = dlg->Model();
        // The message-id column shows the id in angle brackets, as the server sees it.
        QCOMPARE(model.data(model.index(0, kArtColMessageId), Qt::DisplayRole).toString(),
                 ToQt("<" + m_post.files[0].messageIds[0] + ">"));
        QCOMPARE(model.data(model.index(3, kArtColOrder), Qt::DisplayRole).toString(), QStringLiteral("4"));
        QCOMPARE(model.data(model.index(0, kArtColGroup), Qt::DisplayRole).toString(),
                 QStringLiteral("a.b.quivern.demo"));

        // Three of four articles, nothing else queued: the question; No changes nothing.
        SelectRows(dlg->List(), {0, 1, 2});
        QString told;
        test::AnswerNextMessageBox(QMessageBox::No, &told);
        dlg->Download();
        QCOMPARE(told, Res(30012));
        QCOMPARE(page.PendingArticles(), 0);
        QCOMPARE(Images(*dlg), (std::vector<int>{0, 0, 0, 0}));
        test::AnswerNextMessageBox(QMessageBox::Yes);
        dlg->Download();
        QCOMPARE(dlg->PendingArticles(), 3);
        QCOMPARE(page.PendingArticles(), 3);
        // Fetched or missing, the three wait in the store for the fourth: "data stored".
        QTRY_COMPARE_WITH_TIMEOUT(Images(*dlg), (std::vector<int>{4, 4, 4, 0}), 20000);
        QCOMPARE(dlg->PendingArticles(), 3);
        QVERIFY(!dlg->MarqueeShown());
        QVERIFY(dlg->ProgressValue() > 0);

        // The fourth, held in the queue: no question now that the others have jobs.
        m_engine->HoldChannelsForTest(true);
        SelectRows(dlg->List(), {3});
        told.clear();
        test::AnswerNextMessageBox(QMessageBox::No, &told);
        // The No answer is armed beforehand. If a question had come, it would fill `told`.
        dlg->Download();  // a question would have been asked within
        // The unused answer is dropped so it does not answer a later message box.
        test::ForgetMessageBoxAnswers();
        QCOMPARE(told, QString());
        QCOMPARE(Images(*dlg), (std::vector<int>{4, 4, 4, 2}));
        QCOMPARE(dlg->PendingArticles(), 4);

        // Closed and opened again: the images and counters come from the row's states.
        dlg->List()->horizontalHeader()->moveSection(kArtColMessageId, kArtColGroup);
        dlg->reject();
        QVERIFY(page.ArticleList() == nullptr);
        QVERIFY(row->m_articleDlg == nullptr);
        QCOMPARE(m_settings->options.m_articleListOrder, (std::array<std::int32_t, 4>{1, 2, 3, 0}));
        page.ViewArticles(row);
        dlg = page.ArticleList();
        QVERIFY(dlg != nullptr);
        QCOMPARE(dlg->List()->horizontalHeader()->visualIndex(kArtColMessageId), 3);
        QCOMPARE(Images(*dlg), (std::vector<int>{4, 4, 4, 2}));
        QCOMPARE(dlg->PendingArticles(), 4);
        // Reopened with an article still queued, the dialog rebuilds images, counters and the
        // marquee from the page's states for the row.
        QVERIFY(dlg->MarqueeShown());
        std::uint64_t all = 0, received = 0;
        for (const CNzbArticle* a : row->m_part->m_articles) {
            all += a->m_bytes;
            const std::uint32_t s = page.State().ArticleStates(row).at(a);
            // A state other than kQueuedNoBytes is compared as a received byte count, so done
            // bytes are the sum of those states.
            if (s != kQueuedNoBytes) received += s;
        }
        QCOMPARE(dlg->TotalBytes(), all);
        QCOMPARE(dlg->DoneBytes(), received);
        QVERIFY(received >= row->m_part->m_articles[0]->m_bytes + row->m_part->m_articles[1]->m_bytes);

        // The fourth arrives: the file is written, every job ends with its outcome.
        m_engine->HoldChannelsForTest(false);
        // Released, the fourth arrives and the file is written. The article that got 430 ends with
        // its own image.
        QTRY_COMPARE_WITH_TIMEOUT(Images(*dlg), (std::vector<int>{1, 1, 3, 1}), 20000);
        QCOMPARE(dlg->PendingArticles(), 0);
        QCOMPARE(dlg->ProgressValue(), 1000);
        QTRY_VERIFY_WITH_TIMEOUT(row->m_stored, 20000);
        // Puts the message-id column back in first place, so the saved order is the default again
        // for later tests.
        dlg->List()->horizontalHeader()->moveSection(3, 0);
        dlg->reject();
        // The page is right without the dialog: nothing pending, every article idle.
        QCOMPARE(page.PendingArticles(), 0);
        // The page's states alone must show the file as finished.
        for (const auto& [article, state] : page.State().ArticleStates(row))
            QCOMPARE(state, 0u);
        // A stored row whose articles are all idle: every article stored, the bar at 0.
        page.ViewArticles(row);
        dlg = page.ArticleList();
        QCOMPARE(Images(*dlg), (std::vector<int>{1, 1, 1, 1}));
        QVERIFY(!dlg->MarqueeShown());
        QCOMPARE(dlg->ProgressValue(), 0);
        // Escape in the main window reaches the dialog as a posted Cancel.
        QVERIFY(page.CloseOwnDialog());
        // The cancel is posted, so the dialog closes only once events are processed.
        QTRY_VERIFY(page.ArticleList() == nullptr);
        QVERIFY(!page.HasOwnDialog());
        // Clears the 430 fault so later tests can fetch every article.
        m_server.SetFaults({});
    }

    void checksSkipArticlesWithJobsAndBreakGivesTheWaitingImageBack() {
        auto p = OpenPage(CopyOfPosting());
        QVERIFY(p);
        CNzbListDlg& page = *p->page;
        TNzbListEntryItem* row = RowOfFile(*p, 1);
        page.ViewArticles(row);
        CArticleListDlg* dlg = page.ArticleList();
        QVERIFY(dlg != nullptr);
        // Sorting by Order twice: descending first (the list opened ascending), then ascending.
        emit dlg->List()->horizontalHeader()->sectionClicked(kArtColOrder);
        QCOMPARE(dlg->Model().Row(0)->m_article->m_number, 4);
        emit dlg->List()->horizontalHeader()->sectionClicked(kArtColOrder);
        QCOMPARE(dlg->Model().Row(0)->m_article->m_number, 1);

        m_engine->HoldChannelsForTest(true);
        SelectRows(dlg->List(), {0, 1});
        // Checks never ask, even for a partial selection with nothing queued.
        dlg->CheckAvailability();  // checks never ask
        SelectRows(dlg->List(), {0, 1, 2, 3});
        // The second run covers all four but skips the two that already have jobs, leaving one
        // check job per article.
        dlg->CheckAvailability();
        int jobs = 0;
        for (const auto& q : m_engine->QueueSnapshotForTest()) {
            if (q.part != row->m_part) continue;
            ++jobs;
            QCOMPARE(q.mode, std::uint8_t{ModeCheck});
        }
        QCOMPARE(jobs, 4);  // one each: the second run skipped the two with jobs
        QCOMPARE(Images(*dlg), (std::vector<int>{2, 2, 2, 2}));
        QCOMPARE(dlg->PendingArticles(), 4);
        SelectRows(dlg->List(), {1});
        // Break on one article removes its queued job. Once the channels run again, that article
        // alone goes back to its image before the check.
        dlg->Break();
        m_engine->HoldChannelsForTest(false);
        QTRY_COMPARE_WITH_TIMEOUT(dlg->PendingArticles(), 0, 20000);
        QCOMPARE(Images(*dlg), (std::vector<int>{6, 0, 6, 6}));
        dlg->reject();
        QCOMPARE(page.PendingArticles(), 0);
    }

    void groupMenuChangesOnlyTheSelectionAndTheNextFetchUsesIt() {
        auto p = OpenPage(CopyOfPosting());
        QVERIFY(p);
        CNzbListDlg& page = *p->page;
        TNzbListEntryItem* row = RowOfFile(*p, 2);
        const QString pageGroup = row->m_text[kColGroup];
        page.ViewArticles(row);
        CArticleListDlg* dlg = page.ArticleList();
        QVERIFY(dlg != nullptr);
        const CArticleListModel& model = dlg->Model();
        auto groupText = [&](int r) {
            return model.data(model.index(r, kArtColGroup), Qt::DisplayRole).toString();
        };

        // One article: both groups listed, the mark on the part's active group.
        SelectRows(dlg->List(), {1});
        TMenuSeen seen;
        // 60001 is the second group's item: data starts at 60000, in the menu's group order.
        AnswerNextPopup(60001, &seen);
        emit dlg->List()->customContextMenuRequested(dlg->List()->visualRect(model.index(1, 0)).center());
        QVERIFY(seen.found);
        QCOMPARE(seen.groups, (QStringList{kFirstGroup, kSecondGroup}));
        QCOMPARE(seen.checked, (QList<bool>{true, false}));
        QCOMPARE(groupText(1), QStringLiteral("a.b.quivern.other"));
        for (const int r : {0, 2, 3})
            QCOMPARE(groupText(r), QStringLiteral("a.b.quivern.demo"));
        // The per-article choice lives only in the dialog's model. The page's group column keeps
        // its value.
        QCOMPARE(row->m_text[kColGroup], pageGroup);  // the page's column is unchanged
        // Opened again on that article, the mark follows its own group.
        TMenuSeen again;
        AnswerNextPopup(0, &again);
        emit dlg->List()->customContextMenuRequested(dlg->List()->visualRect(model.index(1, 0)).center());
        QCOMPARE(again.checked, (QList<bool>{false, true}));
        // Two selected articles: no mark.
        SelectRows(dlg->List(), {0, 1});
        TMenuSeen two;
        AnswerNextPopup(0, &two);
        emit dlg->List()->customContextMenuRequested(dlg->List()->visualRect(model.index(0, 0)).center());
        QCOMPARE(two.checked, (QList<bool>{false, false}));

        // Everything downloaded: the server is asked for that article in the second group.
        m_server.ClearRecords();
        SelectRows(dlg->List(), {0, 1, 2, 3});
        dlg->Download();
        QTRY_VERIFY_WITH_TIMEOUT(row->m_stored, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(dlg->PendingArticles(), 0, 20000);
        const auto groups = FetchedFromGroup();
        const auto& ids = m_post.files[2].messageIds;
        // Only the article that was moved is fetched from the second group. The other three still
        // use the first group.
        QCOMPARE(groups.at(ids[1]), std::string(kSecondGroup));
        for (const std::size_t k : {0u, 2u, 3u})
            QCOMPARE(groups.at(ids[k]), std::string(kFirstGroup));
        // The file is written under the save root, in a folder named after the NZB copy's stem,
        // with the posted name.
        const std::string written = m_settings->options.m_savePathRoot + "/" +
                                    fs::path(p->media->m_filePath).stem().string() + "/" +
                                    m_post.files[2].name;
        QCOMPARE(fs::file_size(written), m_post.files[2].size);
        dlg->reject();
    }

    void pageOpensItsArticleListFromTheMenuAndTheCommand() {
        auto p = OpenPage(CopyOfPosting());
        QVERIFY(p);
        CNzbListDlg& page = *p->page;
        QTableView* list = page.List();
        // Without a selection: 137.
        list->clearSelection();
        QString told;
        test::AnswerNextMessageBox(QMessageBox::Ok, &told);
        page.Run(PageOperation::ViewArticles);
        QCOMPARE(told, Res(137));
        QVERIFY(page.ArticleList() == nullptr);
        // Two selected rows: the menu item is disabled.
        SelectRows(list, {0, 1});
        bool enabled = true;
        auto* timer = new QTimer(this);
        timer->setInterval(20);
        // The flag is captured by reference. It is set while the menu is open, inside the emit
        // below, so it is final when checked.
        connect(timer, &QTimer::timeout, this, [timer, &enabled] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr) return;
            timer->stop();
            timer->deleteLater();
            // Stays false only when the article item 32817 is disabled and the search item 32776
            // is enabled.
            enabled = FindAction(menu, 32817)->isEnabled() || !FindAction(menu, 32776)->isEnabled();
            menu->close();
        });
        timer->start();
        emit list->customContextMenuRequested(list->visualRect(page.Model().index(0, 0)).center());
        QVERIFY(!enabled);
        // One row: the item opens the clicked row's articles.
        SelectRows(list, {1});
        TMenuSeen seen;
        AnswerNextPopup(32817, &seen);
        emit list->customContextMenuRequested(list->visualRect(page.Model().index(1, 0)).center());
        QVERIFY(seen.found);
        QVERIFY(page.ArticleList() != nullptr);
        QVERIFY(page.Model().Row(1)->m_articleDlg == static_cast<IArticleEvents*>(page.ArticleList()));
        page.ArticleList()->reject();
        // Ctrl+L's operation takes the first selected row; the window opens in the size it was
        // given last and keeps each new size.
        m_settings->options.m_articleDlgSize = {640, 420};
        // Rows 2 and 0 are selected, and the dialog must be for row 0's file.
        SelectRows(list, {2, 0});
        page.Run(PageOperation::ViewArticles);
        CArticleListDlg* dlg = page.ArticleList();
        QVERIFY(dlg != nullptr);
        QVERIFY(page.Model().Row(0)->m_articleDlg == static_cast<IArticleEvents*>(dlg));
        QCOMPARE(dlg->size(), QSize(640, 420));
        dlg->resize(700, 480);
        // The new size is written back into the options, awaited with QTRY.
        QTRY_COMPARE(m_settings->options.m_articleDlgSize, (std::array<std::int32_t, 2>{700, 480}));
        dlg->reject();
        // The search item opens the search window.
        SelectRows(list, {0});
        AnswerNextPopup(32776, &seen);
        emit list->customContextMenuRequested(list->visualRect(page.Model().index(0, 0)).center());
        QVERIFY(page.SearchDialog() != nullptr && page.SearchDialog()->isVisible());
    }

    void mainWindowKeysReachTheSearchAndTheArticles() {
        test::CRecordingDesktop desktop;
        // Cleared before the main window is built from these options.
        m_settings->options.m_unfinishedJobs.clear();
        CQuivernDlg w(m_settings->options, desktop, std::string());
        w.show();
        QCoreApplication::processEvents();
        QVERIFY(w.OpenNzbFile(WriteSubjects(m_tmp.File("keys.nzb"), {"alpha one", "beta two", "gamma one"})));
        CNzbListDlg* page = w.CurrentPage();
        auto key = [&](Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
            QTest::keyClick(page->List(), k, mods);
        };
        auto selectedSubject = [&] {
            const auto rows = page->SelectedRows();
            return rows.size() == 1 ? rows.front()->m_text[kColSubject] : QString();
        };
        QVERIFY(FindAction(w.Commands().MenuOf(32776), 32776)->isEnabled());
        key(Qt::Key_F, Qt::ControlModifier);
        CSearchSubjectDlg* search = page->SearchDialog();
        QVERIFY(search != nullptr && search->isVisible());
        // While a page's own window is open, the main window's shortcuts are off. They come back
        // once it closes.
        QVERIFY(!w.ShortcutsAllowed());  // the page's window is open
        search->TextBox()->setEditText(QStringLiteral("one"));
        search->accept();
        QCOMPARE(selectedSubject(), QStringLiteral("alpha one"));
        // Escape closes the innermost window first: the search window, not the program.
        w.CancelHandling();
        QVERIFY(!search->isVisible());
        QVERIFY(w.ShortcutsAllowed());
        // F3 repeats "one" from "alpha one", skipping "beta two", and lands on "gamma one".
        key(Qt::Key_F3);
        QCOMPARE(selectedSubject(), QStringLiteral("gamma one"));
        key(Qt::Key_L, Qt::ControlModifier);
        QVERIFY(page->ArticleList() != nullptr);
        QCOMPARE(page->ArticleList()->Model().Row(0)->m_article,
                 page->SelectedRows().front()->m_part->m_articles[0]);
        QVERIFY(!w.ShortcutsAllowed());
        w.CancelHandling();
        QTRY_VERIFY(page->ArticleList() == nullptr);
        QVERIFY(!w.Ended());
    }

    void bothDialogsSpeakTheSelectedLanguage() {
        auto p = OpenPage(CopyOfPosting());
        QVERIFY(p);
        QStringList titles;
        // The well-known Windows language ids 1031 (German) and 1033 (US English).
        for (const std::uint16_t language : {std::uint16_t{1031}, std::uint16_t{1033}}) {
            test::UseLanguage(language);
            // A new page per language, so its dialogs are built with the strings of the language
            // just selected.
            CNzbListDlg page(p->media, *p->host, nullptr);
            page.OpenSearch();
            CSearchSubjectDlg* search = page.SearchDialog();
            // Selects row 0 so the ViewArticles operation has a row to open.
            page.SelectSubjects({page.Model().Row(0)->m_part->m_subject});
            page.Run(PageOperation::ViewArticles);
            CArticleListDlg* articles = page.ArticleList();
            QVERIFY(search != nullptr && articles != nullptr);
            QCOMPARE(search->windowTitle(), DialogTitle(153));
            QCOMPARE(articles->windowTitle(), DialogTitle(134));
            for (auto* b : articles->findChildren<QPushButton*>())
                QCOMPARE(b->text(), DialogText(134, b->property("controlId").toInt()));
            QCOMPARE(articles->Model().headerData(kArtColOrder, Qt::Horizontal, Qt::DisplayRole).toString(),
                     Res(119));
            titles << articles->windowTitle() << search->windowTitle();
            articles->reject();
        }
        // Sets 1031 again, so later tests run in the loop's first language.
        test::UseLanguage(1031);
        // The expected titles confirm that each language really changed the text, not just that
        // each matches its own resources.
        QCOMPARE(titles, (QStringList{"Alle Artikel", "Suchen", "All Articles", "Search"}));
    }

    void twentyThousandArticlesOpenAtOnce() {
        constexpr int kArticles = 20000;
        const std::string path = test::WriteNzb(m_tmp.File("big.nzb"), 1, kArticles, 500000);
        auto p = OpenPage(path);
        QVERIFY(p);
        QCoreApplication::processEvents();
        TNzbListEntryItem* row = p->page->Model().Row(0);
        QElapsedTimer timer;
        timer.start();
        p->page->ViewArticles(row);
        CArticleListDlg* dlg = p->page->ArticleList();
        QVERIFY(dlg != nullptr);
        QCoreApplication::processEvents();    // shown and laid out
        // Grabbing forces a paint of every visible row, so the timing includes painting.
        const QPixmap painted = dlg->grab();  // every visible row painted
        const qint64 openMs = timer.elapsed();
        QVERIFY(!painted.isNull());
        QCOMPARE(dlg->Model().rowCount(), kArticles);
        qInfo("article list of %d articles open and painted in %lld ms", kArticles,
              static_cast<long long>(openMs));

        // All of them queued from the dialog and then stopped: one engine call per article.
        m_engine->HoldChannelsForTest(true);
        dlg->List()->selectAll();
        timer.restart();
        dlg->Download();
        QCOMPARE(dlg->PendingArticles(), kArticles);
        const qint64 queueMs = timer.elapsed();
        timer.restart();
        dlg->Break();
        const qint64 breakMs = timer.elapsed();
        qInfo("queued in %lld ms, stopped in %lld ms", static_cast<long long>(queueMs),
              static_cast<long long>(breakMs));
        m_engine->HoldChannelsForTest(false);
        // Once released, the jobs that Break did not remove drain. The long timeout allows for
        // 20000 articles.
        QTRY_COMPARE_WITH_TIMEOUT(dlg->PendingArticles(), 0, 60000);
        QCOMPARE(p->page->PendingArticles(), 0);
        // Far below the pause a person notices even in a debug build; a cost per article that
        // grew with the count would show here at once.
        QVERIFY2(openMs < 2000, qPrintable(QString::number(openMs)));
        dlg->reject();
    }
};

// Builds the application object and runs the private slots in order, initTestCase first and
// cleanupTestCase last.
QTEST_MAIN(UiArticleSearchTest)
#include "ui_article_search_test.moc"
