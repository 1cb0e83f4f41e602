// The pieces every window builds on: the message bridge, resources in Qt, the overall progress,
// the connection-problem pop-up, the wait dialog and the help.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <thread>

#include "nntp/job.h"
#include "nzb/nzb_media.h"
#include "ui/common/message_bridge.h"
#include "ui/common/qt_resources.h"
#include "ui/main/help_summary.h"
#include "ui/main/overall_progress.h"
#include "ui/views/popup_error.h"
#include "ui/main/wait_dialog.h"
#include "ui_support.h"

using namespace quivern;
using namespace quivern::ui;

namespace {

// The AddRef/Release pair leaves the count as it was, and the value Release returns is read as the
// current count, so the test can compare counts before and after without holding a reference.
int RefCount(CNzbMedia* m) {
    m->AddRef();
    return m->Release();
}

}  // namespace

// QtTest runs each private slot as its own test case; slots that switch the language set it back
// to German at the end, because the German texts (such as "62,5%") are what the other slots
// expect.
class UiCommonTest : public QObject {
    Q_OBJECT

private:
    // Temporary folder for the files that the NZB and job tests write (one.nzb, file.bin).
    test::TempDir m_tmp;

private slots:
    // Progress folded where it is posted wakes the window at most once per interval, however many
    // messages come; a queued message finds everything summed before it already taken.
    void summingBridgeWakesTheWindowOncePerIntervalAndKeepsOrder() {
        // The poster sleeps 5 ms after every 1000 posts, 20 times in all, so posting lasts at
        // least 100 ms and spans several 50 ms intervals.
        constexpr int kSummed = 20000;
        // Atomic because sum runs on the poster thread while onSummed reads the value on the GUI
        // thread.
        std::atomic<int> summed{0};  // folded on the posting thread
        int taken = 0, takes = 0;
        std::vector<int> takenBeforeQueued;
        TSummer summer;
        // Returning true means the message was folded and is not queued; any other message returns
        // false and reaches the handler given to the bridge.
        summer.sum = [&](const PostedMessage& m) {
            if (m.message != WM_APP + 1) return false;
            summed.fetch_add(1);
            return true;
        };
        // Each take records how many messages had been folded so far.
        summer.onSummed = [&] {
            ++takes;
            taken = summed.load();
        };
        summer.intervalMs = 50;
        // The handler sees only the WM_APP + 2 message and stores the folded count taken at that
        // moment; the order rule needs this to be all 20000.
        CMessageBridge bridge([&](const PostedMessage&) { takenBeforeQueued.push_back(taken); }, nullptr,
                              nullptr, summer);
        QElapsedTimer clock;
        clock.start();
        std::thread poster([h = bridge.Handle()] {
            for (int i = 0; i < kSummed; ++i) {
                PostMessageTo(h, WM_APP + 1, 0, 0);
                if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            PostMessageTo(h, WM_APP + 2, 0, 0);
        });
        poster.join();
        // QTRY_COMPARE spins the event loop, which is where the bridge delivers to the GUI thread.
        QTRY_COMPARE(takenBeforeQueued.size(), std::size_t{1});
        QCOMPARE(takenBeforeQueued[0], kSummed);
        QCOMPARE(taken, kSummed);
        // One take per interval, and the one before the queued message.
        QVERIFY2(takes <= clock.elapsed() / 50 + 2, qPrintable(QString::number(takes)));
    }

    void bridgeDeliversOnTheGuiThreadInOrder() {
        std::vector<std::uintptr_t> got;
        Qt::HANDLE guiThread = QThread::currentThreadId();
        bool otherThread = false;
        CMessageBridge bridge(
            [&](const PostedMessage& m) {
                // The |= keeps the flag set once any delivery has arrived off the GUI thread.
                otherThread |= QThread::currentThreadId() != guiThread;
                got.push_back(m.wParam);
            },
            nullptr);
        std::thread poster([h = bridge.Handle()] {
            for (std::uintptr_t i = 0; i < 500; ++i)
                PostMessageTo(h, WM_APP + 7, i, 0);
        });
        poster.join();
        QTRY_COMPARE(got.size(), std::size_t{500});
        QVERIFY(!otherThread);
        // wParam carries the post index, so index i must hold i if order was kept.
        for (std::uintptr_t i = 0; i < 500; ++i)
            QCOMPARE(got[i], i);
    }

    void bridgeFreesPayloadsThatAreNeverHandled() {
        CNzbMedia* media = nullptr;
        QVERIFY(OpenNzbMedia(test::WriteNzb(m_tmp.File("one.nzb"), 1, 1, 1000), &media));
        CNzbPart* part = media->m_parts[0];
        CNzbArticle* article = part->m_articles[0];
        // Baseline taken before any job holds the media, so the final comparison shows that the
        // undelivered payloads gave their references back.
        const int mediaRefs = RefCount(media);

        auto round = [&] {
            // The handler is empty and is never reached, because the bridge is reset before the
            // event loop runs.
            auto bridge = MakeEventBridge<&TakeJobEvent>([](TJobEvent&&) {});
            auto* job = new CNNTPJobDownload(media, part, article, 1, bridge->Handle(), part, ModeDownload);
            job->AddRef();
            // The phase is set by hand so that the job counts as taken before it posts progress
            // and its end.
            job->m_phase = PhaseTaken;
            // 2500 undelivered progress records, enough to need several pool blocks.
            for (int i = 0; i < 2500; ++i)
                job->PostProgress(10);
            job->SetResult(m_tmp.File("file.bin"), 1234);
            job->Release();  // posts its end and the written file
            // The window goes away before any of it was handled.
            bridge.reset();
        };
        round();
        // The block count after one round; a second round that reused the freed records would not
        // add to it.
        const std::size_t blocks = ProgressPoolBlockCount();
        QVERIFY(blocks >= 3);
        round();
        // Had the records not gone back to the pool, the second round would have needed three
        // more blocks.
        QVERIFY(ProgressPoolBlockCount() <= blocks);
        QCOMPARE(RefCount(media), mediaRefs);
        // A bridge that leaves the table refuses further posts; the sender keeps its payload.
        CMessageBridge late([](const PostedMessage&) {}, &DropPayload<&TakeJobEvent>);
        const WindowHandle h = late.Handle();
        // Posting to the handle after Unregister must return false.
        late.Unregister();
        QVERIFY(!PostMessageTo(h, WM_APP + 1, 0, 0));
        // Gives back the reference that OpenNzbMedia handed out.
        media->Release();
    }

    // Qt's standard buttons speak the language in use, and the question about a multipart already
    // on disk names its buttons as they read.
    void qtsOwnTextsSpeakTheLanguageInUse() {
        const struct {
            std::uint16_t lang;
            const char* yes;
            const char* no;
        } cases[] = {{kLangGerman, "&Ja", "&Nein"}, {kLangEnglish, "&Yes", "&No"}};
        for (const auto& c : cases) {
            // The loop covers German, then English; the check is against Qt's own button texts in
            // each.
            test::UseLanguage(c.lang);
            QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Yes | QMessageBox::No);
            QCOMPARE(box.button(QMessageBox::Yes)->text(), QString::fromUtf8(c.yes));
            QCOMPARE(box.button(QMessageBox::No)->text(), QString::fromUtf8(c.no));
            QMessageBox stored(QMessageBox::Question, QString(), QString(),
                               QMessageBox::Retry | QMessageBox::Ignore | QMessageBox::Cancel);
            // Resource 134 is filled with a file name; its text must quote each button label
            // exactly as the box shows it.
            const QString question = ResFormat(134, {"film.mkv"});
            for (const auto button : {QMessageBox::Retry, QMessageBox::Ignore, QMessageBox::Cancel}) {
                // The '&' mnemonic markers are removed so that the label can be found in plain
                // text.
                const QString label = stored.button(button)->text().remove(QLatin1Char('&'));
                QVERIFY2(question.contains(QLatin1Char('"') + label + QLatin1Char('"')), qPrintable(label));
            }
        }
        test::UseLanguage(kLangGerman);
    }

    void menusAndShortcutsComeFromTheResourceSet() {
        for (const std::uint16_t lang : {kLangGerman, kLangEnglish}) {
            test::UseLanguage(lang);
            QMenuBar bar;
            std::vector<std::uint32_t> ran;
            // Builds the bar from menu resource 129; every triggered item reports its command id
            // to the lambda.
            FillMenuBar(&bar, 129, [&](std::uint32_t c) { ran.push_back(c); });
            QCOMPARE(bar.actions().size(), 4);
            QMenu* file = bar.actions()[0]->menu();
            QAction* open = FindAction(file, 32772);
            QVERIFY(open != nullptr);
            // The tab separates the item's label from the shortcut text shown beside it.
            QVERIFY(open->text().contains(QLatin1Char('\t')));
            open->trigger();
            QCOMPARE(ran, std::vector<std::uint32_t>{32772});
            // The action's text is the menu resource text after ToQt, in each language.
            QCOMPARE(open->text(), ToQt(LoadMenu(129)->FindCommand(32772)->text));
        }
        test::UseLanguage(kLangGerman);

        // One shortcut per entry of accelerator table 128, as the size check below confirms.
        const auto table = LoadShortcuts(128);
        QCOMPARE(table.size(), LoadAcceleratorTable(128)->entries.size());
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers mods;
            std::uint32_t command;
        } cases[] = {
            {Qt::Key_F5, Qt::NoModifier, 32778},
            {Qt::Key_F5, Qt::ControlModifier, 32780},
            {Qt::Key_F5, Qt::AltModifier | Qt::ShiftModifier, 32811},
            {Qt::Key_Comma, Qt::ControlModifier, 32782},
            {Qt::Key_Tab, Qt::NoModifier, 32857},
            {Qt::Key_Tab, Qt::ControlModifier, 32858},
            {Qt::Key_Escape, Qt::NoModifier, 2},
            {Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier, 32881},
        };
        // Ctrl+F5 and Ctrl+Shift+F5 lead to different commands, so the modifiers must match
        // exactly rather than merely include those of the entry.
        for (const auto& c : cases) {
            QKeyEvent press(QEvent::KeyPress, c.key, c.mods);
            const auto command = MatchShortcut(table, press);
            QVERIFY2(command.has_value(), qPrintable(QKeySequence(c.key | c.mods).toString()));
            QCOMPARE(*command, c.command);
        }
        // No entry uses Meta, so Meta+F5 must find nothing.
        QKeyEvent unknown(QEvent::KeyPress, Qt::Key_F5, Qt::MetaModifier);
        QVERIFY(!MatchShortcut(table, unknown).has_value());
    }

    void textsFromNzbFilesAreNeverMnemonicsOrMarkup() {
        // A single '&' is doubled, so a name from an NZB never turns a letter into a mnemonic.
        QCOMPARE(PlainForMnemonic("Tom & Jerry"), QStringLiteral("Tom && Jerry"));
        // Tags are left in place as literal text rather than being rendered.
        QCOMPARE(PlainText("<b>x</b>"), QStringLiteral("<b>x</b>"));
        // The invisible code point comes out written as its visible <U+...> name, as the expected
        // value shows.
        QCOMPARE(PlainText("a\xE2\x80\xAE"
                           "b"),
                 QStringLiteral("a<U+202E>b"));
    }

    void overallProgressSumsEveryJob() {
        QProgressBar bar;
        QLineEdit percent;
        test::CRecordingDesktop desktop;
        CShutdownBlock block(desktop);
        CSharedBatchProgress sum;
        // The display reads the shared sum on each Refresh and drives the bar, the percent field,
        // the launcher and the shutdown block.
        COverallProgress progress(sum, &bar, &percent, desktop, block);
        int ended = 0, allEnded = 0;
        progress.onJobEnded = [&] { ++ended; };
        progress.onAllEnded = [&] { ++allEnded; };
        CNzbArticle a, b, c;
        // Sizes of 1000, 3000 and 10 bytes; only a and b are queued at first, giving 4000 bytes in
        // all.
        for (auto [article, bytes] : {std::pair{&a, 1000u}, {&b, 3000u}, {&c, 10u}}) {
            article->m_bytes = bytes;
            article->m_valid = true;
        }
        // The pages fold their jobs into the sum on the engine's threads; the display follows it.
        auto event = [&](CNzbArticle* article, std::uint32_t bytes, std::int32_t state, std::int32_t phase,
                         std::int32_t result) {
            sum.Apply(test::JobEvent(nullptr, article, bytes, state, phase, result));
            progress.Refresh();
        };

        sum.Queued(&a);
        sum.Queued(&b);
        progress.Refresh();
        // While jobs are queued, reason 30046 blocks shutdown and is the text passed to the
        // desktop.
        QCOMPARE(block.Current(), 30046u);
        QCOMPARE(desktop.blocks.back(), Res(30046));
        event(&a, 1000, StateNormal, PhaseTaken, 0);
        event(&b, 1500, StateNormal, PhaseTaken, 0);
        // 1000 + 1500 of 4000 bytes is 0.625, and the bar's scale of 1000 (full at the end) gives
        // 625.
        QCOMPARE(bar.value(), 625);
        // German writes a decimal comma.
        QCOMPARE(percent.text(), QStringLiteral("62,5%"));
        QVERIFY(desktop.launcher.back().progress.has_value());
        QCOMPARE(*desktop.launcher.back().progress, 0.625);
        // In English the same display writes a decimal point.
        test::UseLanguage(kLangEnglish);
        // The bytes add to those before: 2500 + 500 = 3000 of 4000 gives 75.0 %.
        event(&b, 500, StateNormal, PhaseTaken, 0);
        test::UseLanguage(kLangGerman);
        QCOMPARE(percent.text(), QStringLiteral("75.0%"));

        // A failing job marks the error state; the bar goes on.
        event(&a, 0, StateFailed, PhaseEnded, 1);
        // After a's failure the display is in the error state.
        QVERIFY(progress.ErrorState());
        QCOMPARE(ended, 1);
        QCOMPARE(allEnded, 0);
        event(&b, 0, StateNormal, PhaseEnded, 0);
        QCOMPARE(allEnded, 1);
        QCOMPARE(progress.RunningJobs(), 0u);
        // At the end the bar is full and the field shows resource text 158 instead of a
        // percentage.
        QCOMPARE(bar.value(), 1000);
        QCOMPARE(percent.text(), Res(158));
        // The block is lifted, both in the block and on the desktop (as an empty reason).
        QCOMPARE(block.Current(), 0u);
        QVERIFY(desktop.blocks.back().isEmpty());
        // The launcher keeps the error state until a new batch begins.
        QVERIFY(!desktop.launcher.back().progress.has_value());
        QVERIFY(desktop.launcher.back().urgent);
        // Queuing c starts a new batch, which clears the error state and the launcher's urgent
        // flag.
        sum.Queued(&c);
        progress.Refresh();
        QVERIFY(!progress.ErrorState());
        QVERIFY(!desktop.launcher.back().urgent);
        // Jobs of a closed tab leave the count without reporting.
        progress.ForgetJobs(5);
        QCOMPARE(progress.RunningJobs(), 0u);
        QCOMPARE(allEnded, 2);
        // A batch that began and ended between two looks is still seen to begin and to end.
        sum.Queued(&a);
        sum.Apply(test::JobEvent(nullptr, &a, 0, StateNormal, PhaseEnded, 0));
        progress.Refresh();
        QCOMPARE(ended, 4);
        QCOMPARE(allEnded, 3);
        QCOMPARE(block.Current(), 0u);
    }

    void shutdownBlockShowsTheNewestActiveReason() {
        test::CRecordingDesktop desktop;
        CShutdownBlock block(desktop);
        block.Add(30046);
        block.Add(30047);
        // The reason added last is the one shown.
        QCOMPARE(desktop.blocks.back(), Res(30047));
        block.Remove(30046);  // not the shown one: nothing changes on the desktop
        // Two desktop changes so far, one for each Add.
        QCOMPARE(desktop.blocks.size(), std::size_t{2});
        block.Add(30046);
        block.Remove(30046);
        // 30046 was added again, became the newest and was removed; the display falls back to
        // 30047.
        QCOMPARE(desktop.blocks.back(), Res(30047));
        block.Remove(30047);
        // An empty reason releases the desktop block.
        QVERIFY(desktop.blocks.back().isEmpty());
    }

    void popUpExplainsTheLatestFailureAndCountsAll() {
        const struct {
            std::int32_t code;
            std::uint32_t cause;
        } table[] = {{-43, 30026}, {-36, 30026}, {-13, 30026}, {-23, 30023}, {-19, 30023}, {-2, 30023},
                     {-11, 30025}, {-10, 30024}, {-9, 30024},  {-24, 30028}, {-7, 30028},  {-1, 30028},
                     {0, 30028},   {-44, 30028}, {-35, 30027}, {-21, 30027}, {-17, 30027}, {-16, 30027},
                     {-28, 30110}, {-46, 30111}, {-49, 30115}};
        // Several codes share a cause; for example -1, 0 and -44 all give 30028.
        for (const auto& c : table)
            QCOMPARE(PopupCauseId(c.code), c.cause);
        QWidget page;
        CPopUpErrorMsg popup(QStringLiteral("a&b.nzb"), &page);
        // The ampersand of the NZB name stays as written in the title.
        QVERIFY(popup.windowTitle().endsWith(QStringLiteral(" [a&b.nzb]")));
        popup.Report(-9, 3);
        popup.Report(-1, 2);
        // The counts add up: 3 + 2 = 5.
        QCOMPARE(popup.Count(), 5);
        // Heading 30022 followed by the cause of the latest code: -1 maps to 30028 in the table
        // above.
        QCOMPARE(popup.Text(), Res(30022) + Res(30028));
        QVERIFY(popup.isVisible());
    }

    void waitDialogCountsStoppedJobs() {
        QWidget main;
        CWaitForCompleteDlg wait(&main);
        wait.Start(3);
        QCOMPARE(wait.Position(), 0);
        wait.JobStopped();
        // One of three stopped: 1000 / 3 truncated gives 333.
        QCOMPARE(wait.Position(), 333);
        wait.JobStopped();
        wait.JobStopped();
        wait.JobStopped();  // more than started: ignored
        QCOMPARE(wait.Stopped(), 3);
        // Three of three gives the full 1000, even after the extra call.
        QCOMPARE(wait.Position(), 1000);
        // Escape does not close it.
        QTest::keyClick(&wait, Qt::Key_Escape);
        QVERIFY(wait.isVisible());
    }

    void helpTopicsAndSummary() {
        QCOMPARE(HelpTopicOf(32890), 15);
        QCOMPARE(HelpTopicOf(32822), 9);
        QCOMPARE(HelpTopicOf(1001), 0);
        // Commands without a help topic, and 0, give kNoHelpTopic.
        QCOMPARE(HelpTopicOf(32776), kNoHelpTopic);
        QCOMPARE(HelpTopicOf(0), kNoHelpTopic);
        for (const std::uint16_t lang : {kLangGerman, kLangEnglish}) {
            test::UseLanguage(lang);
            // The dialog opens with topic 15 selected and shows its description.
            CHelpSummaryDlg help(15, nullptr);
            QCOMPARE(help.SelectedTopic(), 15);
            QCOMPARE(help.Description(), GetTopicText(15).description);
            QVERIFY(!help.Description().isEmpty());
            // Sorted by the titles of the current language.
            QStringList titles;
            for (int r = 0; r < help.List()->count(); ++r)
                titles << help.List()->item(r)->text();
            QStringList sorted = titles;
            // QStringList::sort is case-sensitive, so the list must follow that same order.
            sorted.sort();
            QCOMPARE(titles.size(), kHelpTopicCount);
            QCOMPARE(titles, sorted);
            CHelpSummaryDlg none(kNoHelpTopic, nullptr);
            // With no topic, nothing is selected (-1) and the description stays empty.
            QCOMPARE(none.SelectedTopic(), -1);
            QVERIFY(none.Description().isEmpty());
        }
        test::UseLanguage(kLangGerman);
    }
};

// QTEST_MAIN provides main, which runs every slot in turn; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(UiCommonTest)
#include "ui_common_test.moc"
