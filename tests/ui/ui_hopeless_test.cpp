// A download that no repair can make whole stops early in the window: the page's jobs are
// cancelled, no recovery volume is fetched, the page says why with the figures and its tab is
// marked, and the desktop hears of one failure. A gap the recovery volumes can fill is fetched
// to its end and repaired. Against the local news server and a real posting with a PAR2 set.

#include <QLabel>
#include <QTabWidget>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <set>

#include "assembly/data_swap.h"
#include "newsserver/news_server.h"
#include "nntp/engine_settings.h"
#include "nntp/manager.h"
#include "nntp/rate_limit.h"
#include "nzb/nzb_media.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "posting.h"
#include "postproc/par2_volumes.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"
#include "ui/main/main_window.h"
#include "ui/views/held_downloads.h"
#include "ui/views/nzb_list_page.h"
#include "ui/views/postproc_dialog.h"
#include "ui_support.h"

using namespace quivern;
using namespace quivern::ui;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

QLabel* Notice(CNzbListDlg& page) {
    return page.findChild<QLabel*>(QStringLiteral("pageNotice"));
}

}  // namespace

class UiHopelessTest : public QObject {
    Q_OBJECT

private:
    test::TempDir m_tmp;
    std::unique_ptr<test::CTestSettings> m_settings;
    test::CRecordingDesktop m_desktop;
    newsserver::NewsServer m_server;
    posting::Posting m_post;
    RcPtr<CNNTPManager> m_engine;
    std::set<std::string> m_volumes;  // the recovery volumes' names

    const posting::PostedFile& File(const std::string& name) const {
        for (const auto& f : m_post.files)
            if (f.name == name) return f;
        throw std::runtime_error("no posted file " + name);
    }
    // The server answers that it has none of these articles.
    void Absent(const std::vector<std::string>& ids) {
        newsserver::NewsFaults faults;
        for (const std::string& id : ids)
            faults.statusForMessageId["<" + id + ">"] = 430;
        m_server.SetFaults(faults);
        m_server.ClearRecords();
    }
    // The articles of `name` asked for.
    std::size_t Requested(const std::string& name) const {
        std::set<std::string> ids;
        for (const auto& id : File(name).messageIds)
            ids.insert("ARTICLE <" + id + ">");
        std::size_t n = 0;
        for (const auto& c : m_server.Connections())
            for (const auto& line : c.commands)
                n += ids.count(line);
        return n;
    }
    std::unique_ptr<CQuivernDlg> NewWindow() {
        m_settings->options.m_unfinishedJobs.clear();
        m_settings->options.m_firstStart = false;
        auto w = std::make_unique<CQuivernDlg>(m_settings->options, m_desktop, std::string());
        w->resize(900, 420);
        w->show();
        QCoreApplication::processEvents();
        return w;
    }

private slots:
    void initTestCase() {
        m_settings = std::make_unique<test::CTestSettings>(m_tmp.File("config"));
        test::UseLanguage(std::getenv("QUIVERN_GERMAN") ? 1031 : 1033);
        // Four files of 500 blocks of 800 bytes in articles of 25 blocks; 200 recovery blocks in
        // four volumes.
        posting::PostingOptions o;
        o.folder = m_tmp.File("posting");
        o.files = 4;
        o.fileSize = 400000;
        o.segmentSize = 20000;
        o.par2 = true;
        o.recoveryFiles = 4;
        o.sfv = true;
        std::string error;
        QVERIFY2(posting::MakePosting(o, m_post, &error), error.c_str());
        for (const auto& f : m_post.files)
            if (ParseRecoveryVolumeName(f.name)) m_volumes.insert(f.name);
        QCOMPARE(m_volumes.size(), std::size_t{4});
        QVERIFY(m_server.LoadFolder(m_post.articleFolder, &error) >= 1);
        QVERIFY2(m_server.Start(&error), error.c_str());
        m_settings->options.m_autoDelete = false;
        QVERIFY(test::UseLocalServer(m_settings->options, m_server.Port(), 4, m_tmp.File("downloads"),
                                     m_tmp.Path(), m_engine));
    }
    void cleanupTestCase() {
        SetDownloadLimitMBps(0);
        m_engine = RcPtr<CNNTPManager>();
        ReleaseEngineAndStore();
        m_server.Stop();
    }

    // The ends that come before the index file is read count once it is: a file no server has,
    // or one short by more blocks than the set holds, makes the download hopeless; one short by
    // just as many, or whose articles failed for another reason, does not. An article fetched
    // again after a pause counts as it ended last.
    void endsBeforeTheIndexCountOnceItIsRead() {
        struct Case {
            const char* file;
            int absent;   // of its first articles, every server lacks them
            bool proven;  // the server said so (else the connection failed)
            bool paused;  // every article's first job was cancelled, and it was fetched again
            bool hopeless;
            const char* missing;
        };
        const Case cases[] = {
            {"sample.part03.bin", 20, true, false, true, "500"},
            {"sample.part02.bin", 8, true, false, false, ""},
            {"sample.part02.bin", 9, true, false, true, "225"},
            {"sample.part03.bin", 20, false, false, false, ""},
            {"sample.part03.bin", 20, true, true, true, "500"},
        };
        int n = 0;
        for (const Case& c : cases) {
            const std::string folder = m_tmp.File("replay" + std::to_string(++n));
            fs::create_directories(folder);
            CNzbMedia* media = nullptr;
            QVERIFY(OpenNzbMedia(m_post.nzbPath, &media));
            test::CFakeHost host(m_settings->options);
            auto page = std::make_unique<CNzbListDlg>(media, host, nullptr);
            media->Release();
            std::vector<CNzbPart*> parts = page->Media()->m_parts;
            page->Held().HoldBack(parts, true);
            QCOMPARE(page->Held().Indexes().size(), std::size_t{1});
            page->State().Outlook().Begin(page->Held().Indexes(), page->Held().Volumes(), folder);
            auto row = [&](const std::string& name) {
                for (TNzbListEntryItem* r : page->Model().Rows())
                    if (r->m_part->m_subject.find("\"" + name + "\"") != std::string::npos) return r;
                return static_cast<TNzbListEntryItem*>(nullptr);
            };
            TNzbListEntryItem* damaged = row(c.file);
            QVERIFY(damaged != nullptr);
            const auto& articles = damaged->m_part->m_articles;
            for (std::size_t i = 0; c.paused && i < articles.size(); ++i)
                page->HandleProgress(
                    test::JobEvent(&damaged->m_progress, articles[i], 0, StateCancelled, PhaseEnded, 0));
            for (std::size_t i = 0; i < articles.size(); ++i) {
                const bool gone = static_cast<int>(i) < c.absent;
                TJobProgress p = test::JobEvent(&damaged->m_progress, articles[i], 0,
                                                gone ? StateFailed : StateNormal, PhaseEnded, gone ? 1 : 0);
                p.absent = gone && c.proven;
                page->HandleProgress(p);
            }
            // What arrived is written end to end.
            const std::string source = ReadAll(JoinPath(m_post.sourceFolder, c.file));
            if (c.absent < static_cast<int>(articles.size())) {
                std::ofstream(JoinPath(folder, c.file), std::ios::binary)
                    << source.substr(static_cast<std::size_t>(c.absent) * 20000);
                page->HandleEvent(TJobFileWritten{RcPtr<CNzbMedia>(page->Media()),
                                                  RcPtr<CNzbPart>(damaged->m_part), c.file, 0});
            }
            QCOMPARE(host.hopeless, 0);
            fs::copy_file(JoinPath(m_post.sourceFolder, "sample.par2"), JoinPath(folder, "sample.par2"));
            TNzbListEntryItem* index = row("sample.par2");
            QVERIFY(index != nullptr);
            page->HandleEvent(TJobFileWritten{RcPtr<CNzbMedia>(page->Media()), RcPtr<CNzbPart>(index->m_part),
                                              "sample.par2", 0});
            QVERIFY2(host.hopeless == (c.hopeless ? 1 : 0), c.file);
            QCOMPARE(Notice(*page)->isVisibleTo(page.get()), c.hopeless);
            if (c.hopeless) {
                QCOMPARE(Notice(*page)->text(),
                         ResFormat(res::kStrHopelessStopped, {"sample.par2", c.missing, "200"}));
                QCOMPARE(page->HopelessTabText(), ResFormat(res::kStrHopelessTab, {c.missing, "200"}));
                // Held back no more: nothing is fetched for a repair that cannot succeed.
                QVERIFY(page->Held().Empty());
            }
        }
    }

    // The whole of one file is missing: the rest of the posting and its volumes are not fetched.
    void aHopelessDownloadStopsAndMarksItsTab() {
        Absent(File("sample.part01.bin").messageIds);
        // Slow enough that the files after it are not in before its articles have ended.
        m_settings->options.m_speedLimitMBps = 1;
        m_desktop.notices.clear();
        auto w = NewWindow();
        SetDownloadLimitMBps(1);
        TNzbTabItem* tab = w->OpenNzbFile(m_post.nzbPath);
        QVERIFY(tab != nullptr);
        CNzbListDlg* page = tab->m_page;
        page->Run(PageOperation::DownloadAllAndUnpack);
        QVERIFY(QTest::qWaitFor(
            [&] { return page->State().Outlook().Hopeless() != nullptr && !page->HasRunningWork(); }, 60000));
        m_settings->options.m_speedLimitMBps = 0;
        SetDownloadLimitMBps(0);
        // Whatever else was to follow has had its time.
        QTest::qWait(500);
        for (const std::string& v : m_volumes)
            QCOMPARE(Requested(v), std::size_t{0});
        // Of the files after it, at most what the connections had asked for ahead.
        std::size_t after = 0, there = 0;
        for (const char* name :
             {"sample.part02.bin", "sample.part03.bin", "sample.part04.bin", "sample.sfv"}) {
            after += Requested(name);
            there += File(name).messageIds.size();
        }
        qInfo("asked for %zu of the %zu articles after the missing file", after, there);
        QVERIFY2(after * 2 < there, (std::to_string(after) + " of " + std::to_string(there)).c_str());
        QCOMPARE(Notice(*page)->text(), ResFormat(res::kStrHopelessStopped, {"sample.par2", "500", "200"}));
        QVERIFY(Notice(*page)->isVisible());
        const int index = w->Tabs()->indexOf(page);
        QVERIFY(w->Tabs()->tabToolTip(index).contains(ResFormat(res::kStrHopelessTab, {"500", "200"})));
        QVERIFY(w->Tabs()->tabIcon(index).pixmap(16).toImage() ==
                ResIcon(res::kImgListFailed).pixmap(16).toImage());
        // One notice, of the failure; no post-processing.
        QCOMPARE(m_desktop.notices.size(), std::size_t{1});
        QVERIFY(m_desktop.notices[0].failure);
        QCOMPARE(m_desktop.notices[0].summary, Res(res::kStrDownloadFailed));
        QVERIFY(w->PostprocDialog() == nullptr);
        // What arrived stays.
        const std::string folder = StoreDownloadFolder(m_post.nzbPath);
        QVERIFY(QTest::qWaitFor([&] { return fs::exists(JoinPath(folder, "sample.par2")); }, 5000));
        QVERIFY(ReadAll(JoinPath(folder, "sample.par2")) ==
                ReadAll(JoinPath(m_post.sourceFolder, "sample.par2")));
        test::Shot(*w, std::getenv("QUIVERN_GERMAN") ? "hopeless_de.png" : "hopeless_en.png");
        // Downloaded anew (the file is back), the page and its tab no longer say so.
        Absent({});
        page->Run(PageOperation::DownloadAllAndUnpack);
        QVERIFY(!Notice(*page)->isVisible());
        QVERIFY(w->Tabs()->tabIcon(index).pixmap(16).toImage() ==
                ResIcon(res::kImgTabUnpack).pixmap(16).toImage());
        QVERIFY(QTest::qWaitFor(
            [&] {
                return !w->Tabs()->tabToolTip(index).contains(
                    ResFormat(res::kStrHopelessTab, {"500", "200"}));
            },
            5000));
        page->Run(PageOperation::StopAll);
        QVERIFY(QTest::qWaitFor([&] { return !page->HasRunningWork(); }, 10000));
    }

    // Eight articles of one file are gone: exactly the 200 blocks the volumes hold. The download
    // runs to its end and the repair makes it whole.
    void aRepairableGapIsNotStopped() {
        std::vector<std::string> ids(File("sample.part02.bin").messageIds.begin() + 4,
                                     File("sample.part02.bin").messageIds.begin() + 12);
        Absent(ids);
        m_desktop.notices.clear();
        auto w = NewWindow();
        const std::string folder = StoreDownloadFolder(m_post.nzbPath);
        fs::remove_all(folder);
        TNzbTabItem* tab = w->OpenNzbFile(m_post.nzbPath);
        QVERIFY(tab != nullptr);
        CNzbListDlg* page = tab->m_page;
        std::vector<bool> ends;
        page->Run(PageOperation::DownloadAllAndUnpack);
        QVERIFY(QTest::qWaitFor([&] { return w->PostprocDialog() != nullptr; }, 60000));
        connect(w->PostprocDialog(), &CAutoProgressDlg::jobEnded, this, [&](bool ok) { ends.push_back(ok); });
        QVERIFY(QTest::qWaitFor([&] { return !ends.empty() && ends.back(); }, 60000));
        QVERIFY(page->State().Outlook().Hopeless() == nullptr);
        QVERIFY(!Notice(*page)->isVisible());
        QVERIFY(page->HopelessTabText().isEmpty());
        for (const char* name :
             {"sample.part01.bin", "sample.part02.bin", "sample.part03.bin", "sample.part04.bin"})
            QVERIFY2(ReadAll(JoinPath(folder, name)) == ReadAll(JoinPath(m_post.sourceFolder, name)), name);
        std::size_t volumes = 0;
        for (const std::string& v : m_volumes)
            volumes += Requested(v) != 0;
        QVERIFY(volumes > 0);
    }
};

QTEST_MAIN(UiHopelessTest)
#include "ui_hopeless_test.moc"
