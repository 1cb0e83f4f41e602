// The main window against the local news server: opening files in tabs, the shortcuts of the
// table, the context-help markers, downloading, and closing with downloads running.

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QtTest>
#include <filesystem>

#include <sys/mount.h>

#include "assembly/segment_journal.h"
#include "decode/crc32.h"
#include "newsserver/news_server.h"
#include "nntp/engine_settings.h"
#include "nntp/manager.h"
#include "nntp/rate_limit.h"
#include "posting.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"
#include "ui/main/main_commands.h"
#include "ui/main/main_window.h"
#include "ui/main/nzb_tabs.h"
#include "ui/main/overall_progress.h"
#include "ui/main/pause_all.h"
#include "ui/main/wait_dialog.h"
#include "ui/views/nzb_list_page.h"
#include "ui_support.h"

using namespace quivern;
using namespace quivern::ui;
namespace fs = std::filesystem;

class UiMainWindowTest : public QObject {
    Q_OBJECT

private:
    test::TempDir m_tmp;
    std::unique_ptr<test::CTestSettings> m_settings;
    test::CRecordingDesktop m_desktop;
    newsserver::NewsServer m_server;
    posting::Posting m_post;
    RcPtr<CNNTPManager> m_engine;

    std::unique_ptr<CQuivernDlg> NewWindow() {
        // Nothing to offer at start-up unless a test says so.
        m_settings->options.m_unfinishedJobs.clear();
        m_settings->options.m_firstStart = false;  // no settings dialog first
        auto w = std::make_unique<CQuivernDlg>(m_settings->options, m_desktop, std::string());
        w->show();
        QCoreApplication::processEvents();  // the start-up message (no unfinished jobs: nothing)
        return w;
    }
    // The test posting under another NZB name, from a server that stalls in every article: its
    // downloads stay running until they are stopped.
    std::string StalledCopy(const std::string& name) {
        newsserver::NewsFaults faults;
        faults.stallMidArticleSeconds = 60;
        m_server.SetFaults(faults);
        const std::string nzb = m_tmp.File(name);
        fs::copy_file(m_post.nzbPath, nzb, fs::copy_options::overwrite_existing);
        return nzb;
    }
    void Key(CQuivernDlg& w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget();
        if (target == nullptr || target->window() != &w)
            target =
                w.CurrentPage() ? static_cast<QWidget*>(w.CurrentPage()->List()) : static_cast<QWidget*>(&w);
        QTest::keyClick(target, key, mods);
    }

private slots:
    void initTestCase() {
        m_settings = std::make_unique<test::CTestSettings>(m_tmp.File("config"));
        posting::PostingOptions o;
        o.folder = m_tmp.File("posting");
        o.files = 3;
        o.fileSize = 1500000;
        o.segmentSize = 716800;
        std::string error;
        QVERIFY2(posting::MakePosting(o, m_post, &error), error.c_str());
        QVERIFY(m_server.LoadFolder(m_post.articleFolder, &error) >= 1);
        QVERIFY2(m_server.Start(&error), error.c_str());
        QVERIFY(test::UseLocalServer(m_settings->options, m_server.Port(), 4, m_tmp.File("downloads"),
                                     m_tmp.Path(), m_engine));
        // As the window program has it: a stopped download keeps what it staged.
        TEngineSettings settings = GetEngineSettings();
        settings.keepCutOffFiles = true;
        SetEngineSettings(settings);
    }
    void cleanupTestCase() {
        m_engine = RcPtr<CNNTPManager>();
        ReleaseEngineAndStore();
        m_server.Stop();
    }

    void tabsOpenOnceAndCloseToTheirNeighbour() {
        auto w = NewWindow();
        const std::string a = test::WriteNzb(m_tmp.File("a.nzb"), 1, 1, 100, "a");
        const std::string b = test::WriteNzb(m_tmp.File("b.nzb"), 1, 1, 100, "b");
        const std::string c = test::WriteNzb(m_tmp.File("c.nzb"), 1, 1, 100, "c");
        QVERIFY(w->OpenNzbFile(a));
        QVERIFY(w->OpenNzbFile(b));
        QVERIFY(w->OpenNzbFile(c));
        QCOMPARE(w->TabCount(), 3);
        QCOMPARE(w->CurrentTab(), 2);
        // The same path again only shows its tab; a path that differs in case is another file.
        w->OpenNzbFile(a);
        QCOMPARE(w->TabCount(), 3);
        QCOMPARE(w->CurrentTab(), 0);
        QVERIFY(w->Tabs()->tabToolTip(0).contains(QString::fromStdString(a)));
        QCOMPARE(m_settings->options.m_recentFiles.front(), c);
        // Tab and Ctrl+Tab go round.
        Key(*w, Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(w->CurrentTab(), 2);
        Key(*w, Qt::Key_Tab);
        QCOMPARE(w->CurrentTab(), 0);
        Key(*w, Qt::Key_Tab);
        QCOMPARE(w->CurrentTab(), 1);
        // Ctrl+F4 closes the middle tab; the tab that takes its index is shown.
        Key(*w, Qt::Key_F4, Qt::ControlModifier);
        QCOMPARE(w->TabCount(), 2);
        QCOMPARE(w->CurrentTab(), 1);
        QCOMPARE(w->Tab(1)->m_path, c);
        w->CloseCurrentTab();
        QCOMPARE(w->CurrentTab(), 0);
        w->CloseCurrentTab();
        QCOMPARE(w->TabCount(), 0);
        QString told;
        test::AnswerNextMessageBox(QMessageBox::Ok, &told);
        w->CloseCurrentTab();
        QCOMPARE(told, Res(30002));
        // A file that is no NZB document is refused with the path named.
        const std::string bad = m_tmp.Write("bad.nzb", "this is not xml");
        test::AnswerNextMessageBox(QMessageBox::Ok, &told);
        QVERIFY(w->OpenNzbFile(bad) == nullptr);
        QCOMPARE(told, ResFormat(30001, {bad}));
        QCOMPARE(w->TabCount(), 0);
    }

    // Twelve files of long names: each tab keeps a readable part of its name, elided in the
    // middle (its beginning and its end show), the row scrolls, and the tooltip has the path.
    void manyTabsStayReadable() {
        auto w = NewWindow();
        w->resize(900, 500);
        for (int i = 1; i <= 12; ++i) {
            const std::string name =
                "Holiday.Pictures.From.The.Mountains." + std::to_string(2000 + i) + ".nzb";
            QVERIFY(w->OpenNzbFile(test::WriteNzb(m_tmp.File(name), 1, 1, 100, "h")));
        }
        QCoreApplication::processEvents();
        QTabBar* bar = w->Tabs()->tabBar();
        const QFontMetrics fm = bar->fontMetrics();
        for (int i = 0; i < bar->count(); ++i) {
            const QString name = bar->tabText(i);
            QVERIFY2(bar->tabRect(i).width() >= fm.averageCharWidth() * CNzbTabs::kReadableChars,
                     qPrintable(name));
            QVERIFY(w->Tabs()->tabToolTip(i).contains(QString::fromStdString(m_tmp.Path()) + "/" + name));
        }
        // Not all of them fit: the row scrolls to the current one, which is shown whole enough.
        QVERIFY(bar->tabRect(bar->count() - 1).right() > bar->width() || bar->tabRect(0).left() < 0);
        if (const char* dir = std::getenv("QUIVERN_SCREENSHOTS"))
            w->grab().save(QString::fromUtf8(dir) + "/many_tabs.png");
    }

    void helpModeMarksTheCommandsThatHaveATopic() {
        auto w = NewWindow();
        // The first switch explains the mode; later ones do not.
        QString told;
        test::AnswerNextMessageBox(QMessageBox::Ok, &told);
        w->Commands().SetHelpMode(true);
        QCOMPARE(told, Res(160));
        QVERIFY(!m_settings->options.m_ctxHelpTurn);
        w->Commands().SetHelpMode(false);
        w->Commands().SetHelpMode(true);
        QMenu* edit = w->Commands().MenuOf(32778);
        QVERIFY(edit != nullptr);
        w->Commands().PrepareMenu(edit);
        const QString download = FindAction(edit, 32778)->text();
        QVERIFY2(download.endsWith(QStringLiteral("; F1")), qPrintable(download));
        QVERIFY(!FindAction(edit, 32776)->text().contains(QStringLiteral("F1")));
        QMenu* help = w->Commands().MenuOf(32894);
        w->Commands().PrepareMenu(help);
        QCOMPARE(FindAction(help, 32894)->text(), Res(163));
        w->Commands().SetHelpMode(false);
        w->Commands().PrepareMenu(edit);
        QCOMPARE(FindAction(edit, 32778)->text(), ToQt(LoadMenu(129)->FindCommand(32778)->text));
        QVERIFY(!m_settings->options.m_contextHelp);
    }

    void downloadsWithF5AndShowsProgress() {
        auto w = NewWindow();
        QVERIFY(w->OpenNzbFile(m_post.nzbPath));
        CNzbListDlg* page = w->CurrentPage();
        page->List()->setFocus();
        page->List()->selectAll();
        // Held in the queue while they are counted: the local server is quick enough to end them
        // before the next line.
        m_engine->HoldChannelsForTest(true);
        Key(*w, Qt::Key_F5);
        QVERIFY(page->HasRunningWork());
        QVERIFY(w->Progress().RunningJobs() > 0);
        m_engine->HoldChannelsForTest(false);
        QTRY_VERIFY_WITH_TIMEOUT(!page->HasRunningWork(), 30000);
        QCOMPARE(w->Progress().RunningJobs(), 0u);
        // The last jobs are summed on the engine's threads; the page shows the sum at its next
        // refresh.
        QTRY_COMPARE_WITH_TIMEOUT(page->ProgressText(), Res(158), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(page->Model().Rows().begin(), page->Model().Rows().end(),
                        [](const TNzbListEntryItem* r) { return r->m_stored && r->m_image == kImageStored; }),
            30000);
        const std::string folder =
            m_settings->options.m_savePathRoot + "/" + fs::path(m_post.nzbPath).stem().string();
        for (const auto& f : m_post.files)
            QCOMPARE(fs::file_size(folder + "/" + f.name), f.size);
    }

    // Under a speed limit of 1 MB/s the status line, the page's line and the tab's tooltip show
    // about that speed and the time the rest takes at it; nothing once the downloads stopped.
    void speedAndTimeLeftAreShownWhileDownloading() {
        SetDownloadLimitMBps(1.0);
        struct NoLimit {
            ~NoLimit() { SetDownloadLimitMBps(0); }
        } noLimit;
        const std::string nzb = m_tmp.File("rate.nzb");
        fs::copy_file(m_post.nzbPath, nzb, fs::copy_options::overwrite_existing);
        auto w = NewWindow();
        QVERIFY(w->OpenNzbFile(nzb));
        CNzbListDlg* page = w->CurrentPage();
        QVERIFY(page->Submit(true, false) > 0);
        QVERIFY(w->RateTimer()->isActive());
        // "%s/s · %s left" with the size text and h:mm:ss.
        QString pattern = QRegularExpression::escape(Res(res::kStrRateLine));
        for (const char* field : {"([0-9]+)[,.]([0-9]{3}) ([KM])B", "([0-9]+):([0-9]{2}):([0-9]{2})"})
            pattern.replace(pattern.indexOf(QStringLiteral("\\%s")), 3, QLatin1String(field));
        const QRegularExpression line(QLatin1Char('^') + pattern + QLatin1Char('$'));
        // A second of data first: until then no speed is claimed.
        QTRY_VERIFY_WITH_TIMEOUT(!w->RateLabel()->text().isEmpty(), 5000);
        QTest::qWait(1000);
        const QString text = w->RateLabel()->text();
        const QRegularExpressionMatch m = line.match(text);
        QVERIFY2(m.hasMatch(), qPrintable(text + QStringLiteral(" / ") + pattern));
        const double unit = m.captured(3) == QLatin1String("M") ? 1024.0 * 1024 : 1024.0;
        const double speed = (m.captured(1).toDouble() + m.captured(2).toDouble() / 1000) * unit;
        QVERIFY2(speed > 0.5e6 && speed < 1.3e6, qPrintable(text));
        const int left = m.captured(4).toInt() * 3600 + m.captured(5).toInt() * 60 + m.captured(6).toInt();
        // 4.5 MB in all: a few seconds are left.
        QVERIFY2(left >= 1 && left <= 6, qPrintable(text));
        // One tab: the page's figures are the window's (sampled at the same moment).
        QCOMPARE(page->RateText(), text);
        QVERIFY2(w->Tabs()->tabToolTip(0).endsWith(QLatin1Char('\n') + text),
                 qPrintable(w->Tabs()->tabToolTip(0)));
        QVERIFY(w->Tabs()->tabToolTip(0).contains(QString::fromStdString(nzb)));
        if (const char* dir = std::getenv("QUIVERN_SCREENSHOTS"))
            w->grab().save(QString::fromUtf8(dir) + "/rate.png");
        page->StopAll();
        QTRY_COMPARE(w->Progress().RunningJobs(), 0u);
        QTRY_VERIFY(w->RateLabel()->text().isEmpty());
        QVERIFY(page->RateText().isEmpty());
        QVERIFY(!w->Tabs()->tabToolTip(0).contains(QLatin1Char('\n')));
        QVERIFY(!w->RateTimer()->isActive());
        m_settings->options.TakeUnfinishedJob(nzb);
    }

    void closingWithDownloadsRunningWaitsRecordsAndEnds() {
        const std::string nzb = StalledCopy("stalled.nzb");
        {
            auto w = NewWindow();
            QVERIFY(w->OpenNzbFile(nzb));
            CNzbListDlg* page = w->CurrentPage();
            QVERIFY(page->Submit(true, false) > 0);
            const auto running = w->Progress().RunningJobs();
            QVERIFY(running > 0);
            // "No": nothing happens.
            test::AnswerNextMessageBox(QMessageBox::No);
            w->CloseProcedure();
            QVERIFY(!w->Ended());
            QVERIFY(w->WaitDialog() == nullptr);
            // "Yes": the wait window counts the stopped jobs and the window ends by itself.
            QSignalSpy ended(w.get(), &CQuivernDlg::ended);
            QString told;
            test::AnswerNextMessageBox(QMessageBox::Yes, &told);
            w->CloseProcedure();
            QCOMPARE(told, Res(30011));
            QVERIFY(w->WaitDialog() != nullptr);
            QVERIFY(!w->centralWidget()->isEnabled());
            QTRY_VERIFY_WITH_TIMEOUT(ended.count() == 1, 20000);
            QVERIFY(w->Ended());
            QCOMPARE(w->Progress().RunningJobs(), 0u);
        }
        // Every multipart that was cut off is offered at the next start.
        const auto keys = m_settings->options.UnfinishedJobKeys();
        QCOMPARE(keys.size(), std::size_t{1});
        const auto subjects = m_settings->options.TakeUnfinishedJob(nzb);
        QVERIFY(subjects.has_value());
        QCOMPARE(subjects->size(), m_post.files.size());
        m_server.SetFaults({});
    }

    void unfinishedJobsAreOfferedAtStartAndOnCommand() {
        const std::string a = test::WriteNzb(m_tmp.File("u1.nzb"), 1, 1, 100, "u1");
        const std::string b = test::WriteNzb(m_tmp.File("u2.nzb"), 1, 1, 100, "u2");
        CSavedOptions& o = m_settings->options;
        auto seed = [&] {
            o.m_unfinishedJobs.clear();
            o.AddUnfinishedItem(a, "u11.bin (1/1)");
            o.AddUnfinishedItem(b, "u21.bin (1/1)");
        };
        auto start = [&](QMessageBox::StandardButton answer, QString* told) {
            seed();
            test::AnswerNextMessageBox(answer, told);
            auto w = std::make_unique<CQuivernDlg>(o, m_desktop, std::string());
            // The offer comes once the window's event loop runs.
            QTest::qWaitFor([&] { return !told->isEmpty(); }, 10000);
            QCoreApplication::processEvents();
            return w;
        };
        QString told;
        {
            // Cancel: the decision is left for later.
            auto w = start(QMessageBox::Cancel, &told);
            QCOMPARE(told, ResFormat(135, {2}));
            QCOMPARE(w->TabCount(), 0);
            QCOMPARE(o.UnfinishedJobKeys().size(), std::size_t{2});
            // Ctrl+U opens them all without asking; each page resumes its own (held in the queue
            // while counted: a fast server would end one before).
            RcPtr<CNNTPManager> engine;
            QVERIFY(GetNntpManager(engine));
            engine->HoldChannelsForTest(true);
            w->Commands().Run(32841);
            QCOMPARE(w->TabCount(), 2);
            QCOMPARE(w->Progress().RunningJobs(), 2u);
            engine->HoldChannelsForTest(false);
            // On record again while they run (a crash now keeps them); stopped, they leave it.
            QCOMPARE(o.UnfinishedJobKeys().size(), std::size_t{2});
            w->Tab(0)->m_page->StopAll();
            w->Tab(1)->m_page->StopAll();
            QTRY_COMPARE(w->Progress().RunningJobs(), 0u);
            // The pages take the ends at their next refresh.
            QTRY_VERIFY(o.UnfinishedJobKeys().empty());
        }
        {
            told.clear();
            // No: forgotten, nothing written back.
            auto w = start(QMessageBox::No, &told);
            QCOMPARE(w->TabCount(), 0);
            QVERIFY(o.UnfinishedJobKeys().empty());
            told.clear();
            test::AnswerNextMessageBox(QMessageBox::Ok, &told);
            w->Commands().Run(32841);
            QCOMPARE(told, Res(136));
        }
    }

    void windowSizeIsRecordedForTheNextStart() {
        CSavedOptions& o = m_settings->options;
        {
            auto w = NewWindow();
            w->resize(700, 450);
            QCoreApplication::processEvents();
            QCOMPARE(o.m_mainWndSize[0], w->frameGeometry().width());
            w->showMaximized();
            QTRY_COMPARE(o.m_mainWndSize[0], -1);
            QCOMPARE(o.m_mainWndSize[1], -1);
        }
        auto again = NewWindow();
        QVERIFY(again->isMaximized());
        o.m_mainWndSize = {0, 0};
    }

    void closingTheWaitWindowKeepsTheProgramOpen() {
        const std::string nzb = StalledCopy("stalled2.nzb");
        auto w = NewWindow();
        QVERIFY(w->OpenNzbFile(nzb));
        QVERIFY(w->CurrentPage()->Submit(true, false) > 0);
        QSignalSpy ended(w.get(), &CQuivernDlg::ended);
        test::AnswerNextMessageBox(QMessageBox::Yes);
        w->CloseProcedure();
        QVERIFY(w->WaitDialog() != nullptr);
        // Escape closes the innermost window: the wait window.
        w->CancelHandling();
        QVERIFY(w->WaitDialog() == nullptr);
        QVERIFY(w->centralWidget()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(w->Progress().RunningJobs() == 0, 20000);
        QTest::qWait(100);
        QCOMPARE(ended.count(), 0);
        QVERIFY(!w->Ended());
        m_settings->options.TakeUnfinishedJob(nzb);
        m_server.SetFaults({});
    }

    void closingATabWithRunningDownloadsStopsThemAndFreesTheCount() {
        const std::string nzb = StalledCopy("stalled3.nzb");
        auto w = NewWindow();
        QVERIFY(w->OpenNzbFile(nzb));
        QVERIFY(w->CurrentPage()->Submit(true, false) > 0);
        test::AnswerNextMessageBox(QMessageBox::Yes);
        w->CloseCurrentTab();
        QCOMPARE(w->TabCount(), 0);
        QCOMPARE(w->Progress().RunningJobs(), 0u);
        // Nothing runs any more: the close ends at once.
        QSignalSpy ended(w.get(), &CQuivernDlg::ended);
        w->CloseProcedure();
        QCOMPARE(ended.count(), 1);
        m_server.SetFaults({});
    }

    // Pause all: the running downloads stop and stay on record, paused, in Config.ini at once;
    // nothing is fetched while paused, not even for a download started meanwhile; a new start
    // (as after a crash: the file as the pause left it) opens the tab paused without asking;
    // resuming fetches only the articles that had not arrived, and the files come out whole.
    void pauseAllKeepsWhatArrivedAndResumesWithTheMissingOnly() {
        // German first, English after the new start (each window is shot when asked for).
        test::UseLanguage(1031);
        const char* shots = std::getenv("QUIVERN_SCREENSHOTS");
        newsserver::NewsFaults slow;
        slow.dripBytes = 32 * 1024;
        slow.dripIntervalMs = 50;
        m_server.SetFaults(slow);
        const std::string nzb = m_tmp.File("Paused.nzb");
        fs::copy_file(m_post.nzbPath, nzb, fs::copy_options::overwrite_existing);
        const auto articlesAsked = [this] {
            int n = 0;
            for (const auto& c : m_server.Connections())
                n += static_cast<int>(
                    std::count_if(c.commands.begin(), c.commands.end(),
                                  [](const std::string& l) { return l.rfind("ARTICLE ", 0) == 0; }));
            return n;
        };
        // The segments the journals of the staged files vouch for.
        const auto stagedNow = [this] {
            std::size_t n = 0;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(m_tmp.File("downloads/Paused"), ec)) {
                if (entry.path().extension() != ".journal") continue;
                if (const auto journal = ReadJournal(entry.path().string())) n += journal->segments.size();
            }
            return n;
        };
        // Whatever fails, the tests after this one find nothing paused.
        struct Unpause {
            CSavedOptions& options;
            ~Unpause() {
                options.m_downloadsPaused = false;
                options.m_unfinishedJobs.clear();
            }
        } unpause{m_settings->options};
        m_server.ClearRecords();
        std::map<std::string, std::size_t> articlesOf;
        std::unique_ptr<test::CTestSettings> restarted;
        {
            auto w = NewWindow();
            QVERIFY(w->OpenNzbFile(nzb));
            CNzbListDlg* page = w->CurrentPage();
            for (const TNzbListEntryItem* row : page->Model().Rows())
                articlesOf[row->m_part->m_subject] = row->m_part->m_articles.size();
            QVERIFY(page->Submit(true, false) > 0);
            QTRY_VERIFY_WITH_TIMEOUT(stagedNow() >= 2, 20000);
            Key(*w, Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
            QVERIFY(w->PauseAll().On());
            // The quick button says what a click on it does now.
            QCOMPARE(w->PauseAll().Button()->text(), Res(res::kStrResumeButton));
            QTRY_COMPARE(w->Progress().RunningJobs(), 0u);
            QTRY_COMPARE(page->ProgressText(), Res(res::kStrPaused));
            // Nothing more is asked for while paused, also not for a download started now.
            const int beforePause = articlesAsked();
            QCOMPARE(page->Submit(true, false) > 0, true);
            QTest::qWait(1500);
            QCOMPARE(articlesAsked(), beforePause);
            QCOMPARE(w->Progress().RunningJobs(), 0u);
            if (shots != nullptr) w->grab().save(QString::fromUtf8(shots) + "/paused-de.png");
            // What a crash now would leave: the paused downloads and the switch in the file.
            restarted = std::make_unique<test::CTestSettings>(m_tmp.File("config"));
            // Nothing runs: the window closes without a question.
            w->CloseProcedure();
            QVERIFY(w->Ended());
        }
        CSavedOptions& o = restarted->options;
        QVERIFY(o.m_downloadsPaused);
        const auto recorded = o.UnfinishedJobKeys();
        QCOMPARE(recorded.size(), std::size_t{1});
        const std::vector<std::string> subjects = o.m_unfinishedJobs.at(nzb);
        QVERIFY(!subjects.empty());
        // The segments that arrived before the pause, as the journals of the staged files vouch.
        const std::size_t staged = stagedNow();
        std::size_t missing = 0;
        for (const std::string& s : subjects)
            missing += articlesOf.at(s);
        QVERIFY2(staged > 0 && staged < missing, qPrintable(QString::number(staged)));
        missing -= staged;

        m_server.ClearRecords();
        m_server.SetFaults({});
        {
            QString told;
            test::AnswerNextMessageBox(QMessageBox::Yes, &told, 3000);
            o.m_firstStart = false;
            test::UseLanguage(1033);
            CQuivernDlg w(o, m_desktop, std::string());
            w.show();
            QTRY_COMPARE(w.TabCount(), 1);
            test::ForgetMessageBoxAnswers();
            QVERIFY2(told.isEmpty(), qPrintable(told));
            QVERIFY(w.PauseAll().On());
            QVERIFY(w.CurrentPage()->HasPausedDownloads());
            QCOMPARE(w.Progress().RunningJobs(), 0u);
            QTest::qWait(300);
            QCOMPARE(articlesAsked(), 0);
            if (shots != nullptr) w.grab().save(QString::fromUtf8(shots) + "/paused-en.png");
            // Resumed from the menu's command: only the missing articles are fetched.
            w.Commands().Run(res::kCmdPauseAll);
            QVERIFY(!w.PauseAll().On());
            QVERIFY(!o.m_downloadsPaused);
            QTRY_VERIFY_WITH_TIMEOUT(w.Progress().RunningJobs() == 0u && !w.CurrentPage()->HasRunningWork(),
                                     30000);
            for (const posting::PostedFile& f : m_post.files)
                QTRY_COMPARE(FileCrc32(m_tmp.File("downloads/Paused/" + f.name)), f.crc32);
            QCOMPARE(static_cast<std::size_t>(articlesAsked()), missing);
            QTRY_VERIFY(o.UnfinishedJobKeys().empty());
        }
    }

    // A disk that fills up during the download: the user is told once, with the folder and the
    // cause, and the files concerned are not marked stored.
    void aFullDiskIsToldWithTheFolderAndTheCause() {
        test::UseLanguage(1033);
        const std::string nzb = m_tmp.File("Full.nzb");
        fs::copy_file(m_post.nzbPath, nzb, fs::copy_options::overwrite_existing);
        const std::string folder = m_tmp.File("downloads/Full");
        fs::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0)
            QSKIP("cannot mount a small tmpfs here (needs root)");
        struct Unmount {
            std::string folder;
            ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
        } unmount{folder};
        auto w = NewWindow();
        QVERIFY(w->OpenNzbFile(nzb));
        CNzbListDlg* page = w->CurrentPage();
        // The room missing is told first; the user starts anyway.
        QString told;
        test::AnswerNextMessageBox(QMessageBox::Yes, &told);
        QVERIFY(page->Submit(true, false) > 0);
        QVERIFY(
            told.startsWith(ResFormat(res::kStrDiskSpaceShort, {folder}).section(QLatin1Char('"'), 0, 1)));
        told.clear();
        test::AnswerNextMessageBox(QMessageBox::Ok, &told, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!page->HasRunningWork(), 60000);
        QTRY_COMPARE(told, ResFormat(res::kStrFolderNotWritable, {folder, FromQt(Res(res::kStrWriteDiskFull)),
                                                                  FromQt(Res(res::kStrPathsPage))}));
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        for (const TNzbListEntryItem* row : page->Model().Rows())
            QVERIFY(!row->m_stored || fs::file_size(fs::path(folder) / row->m_storedName) > 0);
    }
};

QTEST_MAIN(UiMainWindowTest)
#include "ui_main_window_test.moc"
