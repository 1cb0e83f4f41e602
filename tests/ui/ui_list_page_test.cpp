// The list page: rows, sorting, submitting to the engine, and the handling of the engine's
// messages replayed from recorded event words.

#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QtTest>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "assembly/data_swap.h"
#include "nntp/job.h"
#include "nntp/manager.h"
#include "nzb/nzb_media.h"
#include "platform/format.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"
#include "ui/views/nzb_list_page.h"
#include "ui/views/popup_error.h"
#include "ui_support.h"

using namespace quivern;
using namespace quivern::ui;

namespace {

// What a job of `article` in `row` reports.
TJobProgress Event(TNzbListEntryItem* row, CNzbArticle* article, std::uint32_t bytes, std::int32_t state,
                   std::int32_t phase, std::int32_t result, std::uint8_t mode = ModeDownload) {
    return test::JobEvent(&row->m_progress, article, bytes, state, phase, result, mode);
}

}  // namespace

class UiListPageTest : public QObject {
    Q_OBJECT

private:
    test::TempDir m_tmp;
    std::unique_ptr<test::CTestSettings> m_settings;
    RcPtr<CNNTPManager> m_engine;

    struct Page {
        CNzbMedia* media = nullptr;
        std::unique_ptr<test::CFakeHost> host;
        std::unique_ptr<CNzbListDlg> page;
        ~Page() {
            page.reset();
            if (media) media->Release();
        }
    };
    std::unique_ptr<Page> Open(const std::string& name, int files, int articles, std::uint32_t bytes) {
        auto p = std::make_unique<Page>();
        const std::string path = test::WriteNzb(m_tmp.File(name), files, articles, bytes);
        if (!OpenNzbMedia(path, &p->media)) return nullptr;
        p->host = std::make_unique<test::CFakeHost>(m_settings->options);
        p->page = std::make_unique<CNzbListDlg>(p->media, *p->host, nullptr);
        return p;
    }

private slots:
    void initTestCase() {
        m_settings = std::make_unique<test::CTestSettings>(m_tmp.File("config"));
        // A server that is never reached: jobs stay queued, and the test plays the engine's
        // part with recorded event words.
        QVERIFY(test::UseLocalServer(m_settings->options, 9, 2, m_tmp.File("downloads"), m_tmp.File("temp"),
                                     m_engine));
        m_engine->HoldChannelsForTest(true);
    }
    void cleanupTestCase() {
        m_engine->HoldChannelsForTest(false);
        m_engine = RcPtr<CNNTPManager>();
        ReleaseEngineAndStore();
    }

    void rowsShowEveryColumnAndSortLikeTheHeaderSays() {
        auto p = Open("cols.nzb", 3, 2, 600000);
        QVERIFY(p);
        CNzbListModel& model = p->page->Model();
        QCOMPARE(model.rowCount(), 3);
        const TNzbListEntryItem* row = model.Row(0);
        QCOMPARE(row->m_text[kColSize], ToQt(SizeText(1200000)));
        QCOMPARE(row->m_text[kColCount], QStringLiteral("2"));
        QCOMPARE(row->m_text[kColGroup], QStringLiteral("a.b.test"));
        QCOMPARE(row->m_text[kColPoster], QStringLiteral("Tester <t@example.com>"));
        QVERIFY(!row->m_text[kColDate].isEmpty());
        QCOMPARE(model.headerData(kColSubject, Qt::Horizontal, Qt::DisplayRole).toString(), Res(105));
        // Ascending by subject at first; the first click on Subject sorts descending.
        QVERIFY(model.Row(0)->m_text[0] < model.Row(2)->m_text[0]);
        QHeaderView* header = p->page->List()->horizontalHeader();
        emit header->sectionClicked(kColSubject);
        QVERIFY(model.Row(0)->m_text[0] > model.Row(2)->m_text[0]);
        // Date: ascending, then descending; the progress column leaves the order alone.
        emit header->sectionClicked(kColDate);
        QVERIFY(model.Row(0)->m_part->m_subject.find("file1") == 0);
        emit header->sectionClicked(kColDate);
        QVERIFY(model.Row(0)->m_part->m_subject.find("file3") == 0);
        emit header->sectionClicked(kColProgress);
        QVERIFY(model.Row(0)->m_part->m_subject.find("file3") == 0);
        // Every record knows its row after sorting.
        for (int r = 0; r < model.rowCount(); ++r)
            QCOMPARE(model.Row(r)->m_row, r);
    }

    void submittingQueuesEveryArticleAndRepliesCountOnce() {
        auto p = Open("submit.nzb", 2, 3, 1000);
        QVERIFY(p);
        const int queued = p->page->Submit(true, false);
        QCOMPARE(queued, 6);
        QCOMPARE(p->host->overall.Snapshot().pending, 6u);
        QCOMPARE(p->host->overall.Snapshot().total, std::uint64_t{6000});
        QCOMPARE(p->page->PendingArticles(), 6);
        QVERIFY(p->page->MarqueeShown());
        QCOMPARE(p->page->ProgressText(), QString());  // waiting for the first bytes
        for (const TNzbListEntryItem* row : p->page->Model().Rows())
            QCOMPARE(row->m_image, int{kImageQueued});
        // Rows already queued do not stop a run, and queue nothing again; the user is told.
        QString told;
        test::AnswerNextMessageBox(QMessageBox::Ok, &told);
        QCOMPARE(p->page->Submit(true, false), 0);
        QCOMPARE(told, Res(30056));
        QCOMPARE(p->page->PendingArticles(), 6);
        p->page->StopAll();
    }

    void eventWordsDriveRowsPageAndHost() {
        auto p = Open("events.nzb", 2, 2, 1000);
        QVERIFY(p);
        QCOMPARE(p->page->Submit(true, false), 4);
        TNzbListEntryItem* a = p->page->Model().Row(0);
        TNzbListEntryItem* b = p->page->Model().Row(1);
        CNzbArticle* a1 = a->m_part->m_articles[0];
        CNzbArticle* a2 = a->m_part->m_articles[1];
        CNzbArticle* b1 = b->m_part->m_articles[0];
        CNzbArticle* b2 = b->m_part->m_articles[1];

        p->page->HandleProgress(Event(a, a1, 500, StateNormal, PhaseTaken, 0));
        QCOMPARE(p->page->State().ArticleStates(a).at(a1), 500u);
        QCOMPARE(a->m_text[kColProgress], QStringLiteral("25%"));
        QVERIFY(!p->page->MarqueeShown());
        QCOMPARE(p->page->ProgressValue(), 125);
        QCOMPARE(p->page->ProgressText(), QStringLiteral("12,5%"));
        p->page->HandleProgress(Event(a, a1, 500, StateNormal, PhaseTaken, 0));
        p->page->HandleProgress(Event(a, a1, 0, StateNormal, PhaseEnded, 0));
        QCOMPARE(p->page->State().ArticleStates(a).at(a1), 0u);
        QCOMPARE(a->m_text[kColProgress], QString());
        QCOMPARE(a->m_image, int{kImageStored});  // the outcome so far
        // A job that reports a failed state while running shows the warning at once and keeps
        // the first result code for the row's final image.
        p->page->HandleProgress(Event(a, a2, 100, StateFailed, PhaseTaken, 0));
        QCOMPARE(a->m_image, int{kImageWarning});
        p->page->HandleProgress(Event(a, a2, 0, StateFailed, PhaseEnded, 1));
        QCOMPARE(a->m_image, int{kImageWarning});
        // Another result code gives the red cross.
        p->page->HandleProgress(Event(b, b1, 0, StateFailed, PhaseEnded, 5));
        QCOMPARE(b->m_image, int{kImageFailed});
        QCOMPARE(p->page->PendingArticles(), 1);
        QVERIFY(p->host->autoJobs == 0);
        // The last job of the page: "ready", the bar full, and the automatic unpacking asked.
        p->page->State().m_autoUnpack = true;
        p->page->HandleProgress(Event(b, b2, 1000, StateNormal, PhaseTaken, 0));
        p->page->HandleProgress(Event(b, b2, 0, StateNormal, PhaseEnded, 0));
        QCOMPARE(p->page->PendingArticles(), 0);
        QCOMPARE(p->page->ProgressValue(), 1000);
        QCOMPARE(p->host->autoJobs, 1);
        QCOMPARE(p->page->ProgressText(), QStringLiteral("-->"));
        // Every job and its failure reached the window's sum.
        const auto overall = p->host->overall.Snapshot();
        QCOMPARE(overall.endedJobs, std::uint64_t{4});
        QCOMPARE(overall.pending, 0u);
        QVERIFY(overall.error);
        QVERIFY(p->host->progressChanges > 0);
        // A notification for an article without an entry starts it at "queued".
        CNzbArticle stray;
        p->page->HandleProgress(Event(a, &stray, 0, StateNormal, PhaseTaken, 0));
        QCOMPARE(p->page->State().ArticleStates(a).at(&stray), kQueuedNoBytes);
        p->page->StopAll();
    }

    // The automatic job ran: the "-->" goes; a row whose file its set repaired shows success, a
    // renamed file is followed, and a row whose file it deleted is no longer stored.
    void rowsFollowWhatTheAutomaticJobDidToTheirFiles() {
        auto p = Open("processed.nzb", 2, 1, 1000);
        QVERIFY(p);
        p->page->State().m_autoUnpack = true;
        QCOMPARE(p->page->Submit(true, false), 2);
        TNzbListEntryItem* a = p->page->Model().Row(0);
        TNzbListEntryItem* b = p->page->Model().Row(1);
        // a is written short and its article failed; b arrives whole.
        p->page->MarkPartStored(a->m_part, "a.bin", 900);
        p->page->HandleProgress(Event(a, a->m_part->m_articles[0], 0, StateFailed, PhaseEnded, 1));
        QCOMPARE(a->m_image, int{kImageWarning});
        p->page->HandleProgress(Event(b, b->m_part->m_articles[0], 1000, StateNormal, PhaseTaken, 0));
        p->page->MarkPartStored(b->m_part, "b.bin", 1000);
        p->page->HandleProgress(Event(b, b->m_part->m_articles[0], 0, StateNormal, PhaseEnded, 0));
        QCOMPARE(p->page->ProgressText(), QStringLiteral("-->"));
        QCOMPARE(p->host->autoJobs, 1);

        const std::string folder = m_tmp.File("processed");
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/a.bin") << std::string(1000, 'a');
        std::ofstream(folder + "/real-b.bin") << std::string(1000, 'b');
        p->page->State().FilesProcessed(folder, {{folder + "/b.bin", folder + "/real-b.bin"}}, {"a.bin"});
        p->page->AutoJobRan();
        QCOMPARE(p->page->ProgressText(), Res(res::kStrReady));
        QCOMPARE(a->m_image, int{kImageStored});
        QCOMPARE(a->m_storedSize, std::uint64_t{1000});
        QCOMPARE(b->m_storedName, std::string("real-b.bin"));
        QCOMPARE(b->m_image, int{kImageStored});
        std::filesystem::remove(folder + "/a.bin");
        p->page->State().FilesProcessed(folder, {}, {});
        QVERIFY(!a->m_stored);
        QCOMPARE(a->m_image, int{kImageIdle});
        QVERIFY(b->m_stored);
        p->page->StopAll();
    }

    // A stopped batch and one whose every job failed keep the bar where they stopped and say so,
    // on the page and in the window's sum; "ready" and a full bar only for one that ran through.
    void aStoppedOrFailedBatchDoesNotLookDone() {
        const struct {
            const char* name;
            std::int32_t state, result;
            int permille;
            std::uint32_t text;
        } cases[] = {
            {"stopped", StateCancelled, 0, 250, res::kStrBatchStopped},
            {"failed", StateFailed, 1, 250, res::kStrBatchFailed},
            {"done", StateNormal, 0, 1000, res::kStrReady},
        };
        for (const auto& c : cases) {
            // A page of its own for each: the stopped jobs' late reports stay with their page.
            auto p = Open(std::string("outcome-") + c.name + ".nzb", 1, 2, 1000);
            QVERIFY(p);
            TNzbListEntryItem* a = p->page->Model().Row(0);
            CNzbArticle* a1 = a->m_part->m_articles[0];
            CNzbArticle* a2 = a->m_part->m_articles[1];
            QCOMPARE(p->page->Submit(true, false), 2);
            p->page->HandleProgress(Event(a, a1, 500, StateNormal, PhaseTaken, 0));
            p->page->HandleProgress(Event(a, a1, 0, c.state, PhaseEnded, c.result));
            p->page->HandleProgress(Event(a, a2, 0, c.state, PhaseEnded, c.result));
            QVERIFY2(p->page->ProgressValue() == c.permille, c.name);
            QVERIFY2(p->page->ProgressText() == Res(c.text), c.name);
            QVERIFY2(p->host->overall.Snapshot().permille == c.permille, c.name);
            p->page->StopAll();
        }
    }

    // The automatic unpacking waits for the files that ended whole: the notice that a file was
    // written comes after its last article ended (an archive finishing last was never unpacked).
    // A file with a failed article is not waited for, and a second notice starts nothing more.
    void automaticUnpackingWaitsForTheLastFileOnDisk() {
        auto p = Open("last.nzb", 3, 1, 1000);
        QVERIFY(p);
        p->page->State().m_autoUnpack = true;
        QCOMPARE(p->page->Submit(true, false), 3);
        TNzbListEntryItem* a = p->page->Model().Row(0);
        TNzbListEntryItem* b = p->page->Model().Row(1);
        TNzbListEntryItem* c = p->page->Model().Row(2);
        p->page->HandleProgress(Event(a, a->m_part->m_articles[0], 1000, StateNormal, PhaseTaken, 0));
        p->page->HandleProgress(Event(a, a->m_part->m_articles[0], 0, StateNormal, PhaseEnded, 0));
        p->page->MarkPartStored(a->m_part, "a.bin", 1000);
        p->page->HandleProgress(Event(b, b->m_part->m_articles[0], 0, StateFailed, PhaseEnded, 5));
        p->page->HandleProgress(Event(c, c->m_part->m_articles[0], 1000, StateNormal, PhaseTaken, 0));
        p->page->HandleProgress(Event(c, c->m_part->m_articles[0], 0, StateNormal, PhaseEnded, 0));
        QCOMPARE(p->page->PendingArticles(), 0);
        QCOMPARE(p->page->ProgressText(), QStringLiteral("-->"));
        QCOMPARE(p->host->autoJobs, 0);
        p->page->MarkPartStored(c->m_part, "c.rar", 1000);
        QCOMPARE(p->host->autoJobs, 1);
        p->page->MarkPartStored(c->m_part, "c.rar", 1000);
        QCOMPARE(p->host->autoJobs, 1);
        p->page->StopAll();
    }

    void checksShowAvailabilityAndCancelledRowsAreRecordedOnlyWhenClosing() {
        auto p = Open("check.nzb", 3, 1, 1000);
        QVERIFY(p);
        QCOMPARE(p->page->Submit(true, true), 3);
        TNzbListEntryItem* r0 = p->page->Model().Row(0);
        TNzbListEntryItem* r1 = p->page->Model().Row(1);
        TNzbListEntryItem* r2 = p->page->Model().Row(2);
        p->page->HandleProgress(
            Event(r0, r0->m_part->m_articles[0], 0, StateNormal, PhaseEnded, 0, ModeCheck));
        QCOMPARE(r0->m_image, int{kImageAvailable});
        p->page->HandleProgress(
            Event(r1, r1->m_part->m_articles[0], 0, StateNormal, PhaseEnded, 1, ModeCheck));
        QCOMPARE(r1->m_image, int{kImageMissing});
        p->page->HandleProgress(
            Event(r2, r2->m_part->m_articles[0], 0, StateCancelled, PhaseEnded, 0, ModeCheck));
        QCOMPARE(r2->m_image, int{kImageIdle});
        p->page->StopAll();

        // Running downloads are on record; one stopped leaves it, one cut off by the close
        // procedure stays, even after a first error.
        auto q = Open("close.nzb", 2, 1, 1000);
        QVERIFY(q);
        QCOMPARE(q->page->Submit(true, false), 2);
        TNzbListEntryItem* c0 = q->page->Model().Row(0);
        TNzbListEntryItem* c1 = q->page->Model().Row(1);
        const auto keys = m_settings->options.UnfinishedJobKeys();
        QVERIFY(std::find(keys.begin(), keys.end(), q->media->m_filePath) != keys.end());
        q->page->HandleProgress(Event(c0, c0->m_part->m_articles[0], 0, StateCancelled, PhaseEnded, 0));
        q->page->State().m_closing = true;
        q->page->HandleProgress(Event(c1, c1->m_part->m_articles[0], 10, StateFailed, PhaseTaken, 0));
        q->page->HandleProgress(Event(c1, c1->m_part->m_articles[0], 0, StateCancelled, PhaseEnded, 0));
        const auto recorded = m_settings->options.TakeUnfinishedJob(q->media->m_filePath);
        QVERIFY(recorded.has_value());
        QCOMPARE(recorded->size(), std::size_t{1});
        QCOMPARE(recorded->front(), c1->m_part->m_subject);
        q->page->StopAll();
    }

    void resumingKeepsTheRecordUntilSomethingIsQueued() {
        auto p = Open("resume.nzb", 3, 1, 1000);
        QVERIFY(p);
        const std::string subject = p->page->Model().Row(1)->m_part->m_subject;
        m_settings->options.AddUnfinishedItem(p->media->m_filePath, subject);
        m_settings->options.AddUnfinishedItem(p->media->m_filePath, "no such subject");
        p->page->ResumeUnfinished();
        QCOMPARE(p->page->PendingArticles(), 1);
        QCOMPARE(p->page->Model().Row(1)->m_image, int{kImageQueued});
        // On record again as a running download; the subject without a row is dropped.
        QCOMPARE(m_settings->options.TakeUnfinishedJob(p->media->m_filePath),
                 std::vector<std::string>{subject});
        // The same subjects again: their articles are queued already, nothing goes out, and the
        // record stays for the next start.
        m_settings->options.AddUnfinishedItem(p->media->m_filePath, subject);
        test::AnswerNextMessageBox(QMessageBox::Ok);
        p->page->ResumeUnfinished();
        const auto kept = m_settings->options.TakeUnfinishedJob(p->media->m_filePath);
        QVERIFY(kept.has_value());
        QCOMPARE(kept->front(), subject);
        p->page->StopAll();
    }

    // Nothing is queued that could only fail: without a server the settings are offered, and a
    // download folder that cannot be written is named with the cause.
    void noServerOrNoWritableFolderQueuesNothingAndSaysWhy() {
        test::UseLanguage(1033);
        auto p = Open("blocked.nzb", 2, 1, 1000);
        QVERIFY(p);
        m_engine->ReplaceServers({});
        QString told;
        test::AnswerNextMessageBox(QMessageBox::Ok, &told);
        QCOMPARE(p->page->Submit(true, false), 0);
        QCOMPARE(told, ResFormat(res::kStrNoServer, {FromQt(Res(res::kStrServersPage))}));
        QCOMPARE(p->host->serverOffers, 1);
        test::AnswerNextMessageBox(QMessageBox::Ok, &told);
        QCOMPARE(p->page->Submit(true, true), 0);  // a check needs a server too
        QCOMPARE(p->host->serverOffers, 2);
        QCOMPARE(p->host->Started(), std::uint64_t{0});
        QVERIFY(test::UseLocalServer(m_settings->options, 9, 2, m_tmp.File("downloads"), m_tmp.File("temp"),
                                     m_engine));

        // A file where the folder should be (the store's folder for this NZB file).
        const std::string folder = StoreDownloadFolder(p->media->m_filePath);
        std::filesystem::remove_all(m_tmp.File("downloads"));
        m_tmp.Write("downloads", "not a folder");
        test::AnswerNextMessageBox(QMessageBox::Ok, &told);
        QCOMPARE(p->page->Submit(true, false), 0);
        QCOMPARE(told, ResFormat(res::kStrFolderNotWritable, {folder, FromQt(Res(res::kStrWriteNotAFolder)),
                                                              FromQt(Res(res::kStrPathsPage))}));
        QCOMPARE(p->host->Started(), std::uint64_t{0});
        QCOMPARE(p->page->Submit(true, true), 2);  // checking writes nothing
        p->page->StopAll();
        std::filesystem::remove(m_tmp.File("downloads"));
        std::filesystem::create_directories(m_tmp.File("downloads"));
    }

    // A download that does not fit on the disk is told with both figures and starts only on a
    // yes; a check writes nothing and is not asked about.
    void aDownloadThatDoesNotFitStartsOnlyWhenTheUserSaysSo() {
        auto p = Open("large.nzb", 2, 2, 500000);
        QVERIFY(p);
        // The filesystem's answer is the one part faked: a full disk cannot be had on demand.
        qputenv("QUIVERN_TEST_FREE_BYTES", "300000");
        const std::string folder = StoreDownloadFolder(p->media->m_filePath);
        const QString pictures = qEnvironmentVariable("QUIVERN_SCREENSHOTS");
        for (const int language : {1031, 1033}) {
            test::UseLanguage(static_cast<std::uint16_t>(language));
            QString told;
            test::AnswerNextMessageBox(
                QMessageBox::No, &told, 10000,
                pictures.isEmpty() ? QString()
                                   : QStringLiteral("%1/disk_space_%2.png").arg(pictures).arg(language));
            QCOMPARE(p->page->Submit(true, false), 0);
            QCOMPARE(told, ResFormat(res::kStrDiskSpaceShort, {folder, SizeText(1940000), SizeText(300000)}) +
                               QStringLiteral("\n\n") + Res(res::kStrDiskSpaceAsk));
            QCOMPARE(p->host->Started(), std::uint64_t{0});
        }
        test::AnswerNextMessageBox(QMessageBox::Yes);
        QCOMPARE(p->page->Submit(true, false), 4);
        QCOMPARE(p->host->Started(), std::uint64_t{4});
        p->page->StopAll();
        auto check = Open("check.nzb", 2, 2, 500000);
        QVERIFY(check);
        QCOMPARE(check->page->Submit(true, true), 4);  // a check writes nothing: no question
        check->page->StopAll();
        qunsetenv("QUIVERN_TEST_FREE_BYTES");
        auto fits = Open("fits.nzb", 1, 1, 1000);
        QVERIFY(fits);
        QCOMPARE(fits->page->Submit(true, false), 1);  // no question: nothing waits for an answer
        fits->page->StopAll();
    }

    void fileWrittenAndConnectionProblemsArriveAsMessages() {
        auto p = Open("written.nzb", 2, 1, 1000);
        QVERIFY(p);
        CNzbPart* part = p->page->Model().Row(1)->m_part;
        auto* record = new TFileWrittenRecord;
        record->media = p->media;
        p->media->AddRef();
        record->fileName = "file2.bin";
        record->size = 1000;
        part->AddRef();
        QVERIFY(PostMessageTo(p->page->Handle(), WM_JOB_FILE_WRITTEN, reinterpret_cast<WParam>(record),
                              reinterpret_cast<LParam>(part)));
        QTRY_VERIFY(p->page->Model().Row(1)->m_stored);
        QCOMPARE(p->page->Model().Row(1)->m_storedName, std::string("file2.bin"));
        QCOMPARE(p->page->Model().Row(1)->m_image, int{kImageStored});

        QVERIFY(
            PostMessageTo(p->page->Handle(), WM_JOB_ERRORS, static_cast<WParam>(static_cast<LParam>(-9)), 3));
        QTRY_VERIFY(p->page->PopUp() != nullptr);
        QCOMPARE(p->page->PopUp()->Count(), 3);
        QCOMPARE(p->page->PopUp()->Text(), Res(30022) + Res(30024));
        QVERIFY(p->page->CloseOwnDialog());
        QVERIFY(!p->page->CloseOwnDialog());
    }

    void choosingAGroupSetsItOrTheFirstGroupOfEveryRow() {
        const std::string path = m_tmp.Write("groups.nzb", R"(<?xml version="1.0"?>
<nzb><file poster="p" date="1700000000" subject="one">
<groups><group>alt.binaries.x</group><group>alt.binaries.y</group></groups>
<segments><segment bytes="10" number="1">g1@test</segment></segments></file>
<file poster="p" date="1700000000" subject="two">
<groups><group>misc.z</group></groups>
<segments><segment bytes="10" number="1">g2@test</segment></segments></file></nzb>
)");
        CNzbMedia* media = nullptr;
        QVERIFY(OpenNzbMedia(path, &media));
        test::CFakeHost host(m_settings->options);
        {
            CNzbListDlg page(media, host, nullptr);
            page.List()->selectAll();
            page.SetActiveGroup("ALT.BINARIES.Y");
            const TNzbListEntryItem* one = page.Model().Row(0);
            const TNzbListEntryItem* two = page.Model().Row(1);
            QCOMPARE(one->m_text[kColGroup], QStringLiteral("a.b.y"));
            QCOMPARE(*one->m_part->m_articles[0]->Group(), std::string("alt.binaries.y"));
            QCOMPARE(*one->m_part->m_groups->ActiveGroup(), std::string("alt.binaries.y"));
            // The second file has no such group: its first group is taken.
            QCOMPARE(two->m_text[kColGroup], QStringLiteral("misc.z"));
            QCOMPARE(*two->m_part->m_articles[0]->Group(), std::string("misc.z"));
        }
        media->Release();
    }

    void tenThousandRowsStayCheapPerMessage() {
        auto p = Open("big.nzb", 10000, 1, 500000);
        QVERIFY(p);
        QCOMPARE(p->page->Model().rowCount(), 10000);
        QCOMPARE(p->page->Submit(true, false), 10000);
        QElapsedTimer timer;
        timer.start();
        int handled = 0;
        for (TNzbListEntryItem* row : p->page->Model().Rows()) {
            p->page->HandleProgress(
                Event(row, row->m_part->m_articles[0], 250000, StateNormal, PhaseTaken, 0));
            ++handled;
        }
        // Changed rows are repainted together, not one by one.
        QSignalSpy repaints(&p->page->Model(), &QAbstractItemModel::dataChanged);
        p->page->Model().FlushChanges();
        QCOMPARE(repaints.count(), 1);
        QCOMPARE(handled, 10000);
        qInfo("10,000 progress messages handled in %lld ms", static_cast<long long>(timer.elapsed()));
        p->page->StopAll();
    }
};

QTEST_MAIN(UiListPageTest)
#include "ui_list_page_test.moc"
