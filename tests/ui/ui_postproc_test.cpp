// After the download: the page's file actions, the post-processing window (real par2, real RAR
// volumes) with its password prompt and "Break process", the SFV result window, the on-disk check
// and batch processing, against the local news server and a real posting.

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <set>

#include "assembly/data_swap.h"
#include "decode/crc32.h"
#include "newsserver/news_server.h"
#include "nntp/engine_settings.h"
#include "nntp/manager.h"
#include "platform/paths.h"
#include "posting.h"
#include "postproc/messages.h"
#include "postproc/sfv.h"
#include "resources/resource_ids.h"
#include "ui/auxwin/batch_dialog.h"
#include "ui/common/qt_resources.h"
#include "ui/main/background_jobs.h"
#include "ui/main/main_commands.h"
#include "ui/main/main_window.h"
#include "ui/main/overall_progress.h"
#include "ui/views/file_actions.h"
#include "ui/views/nzb_list_page.h"
#include "ui/views/password_dialog.h"
#include "ui/views/postproc_dialog.h"
#include "ui/views/sfv_dialog.h"
#include "ui_support.h"

using namespace quivern;
using namespace quivern::ui;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// An NZB whose multiparts name the given files (one segment each).
std::string WriteNamedNzb(const std::string& path, const std::vector<std::string>& names) {
    std::string xml = "<?xml version=\"1.0\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
    int n = 0;
    for (const std::string& name : names) {
        ++n;
        xml += "<file poster=\"p@x\" date=\"1700000000\" subject=\"[" + std::to_string(n) + "/" +
               std::to_string(names.size()) + "] - &quot;" + name +
               "&quot; yEnc (1/1)\"><groups><group>alt.binaries.test</group></groups><segments>"
               "<segment bytes=\"100\" number=\"1\">n" +
               std::to_string(n) + "@x</segment></segments></file>\n";
    }
    WriteAll(path, xml + "</nzb>\n");
    return path;
}

// Answers the next password prompt of the window with `password`, or Cancel when it is empty.
void AnswerPrompt(CAutoProgressDlg& dlg, const QString& password, int* shown) {
    QObject::connect(&dlg, &CAutoProgressDlg::passwordPromptShown, &dlg, [password, shown](QDialog* prompt) {
        ++*shown;
        QTimer::singleShot(0, prompt, [prompt, password] {
            auto* p = static_cast<CPasswordDlg*>(prompt);
            if (password.isEmpty()) {
                p->reject();
            } else {
                p->Edit()->setText(password);
                p->accept();
            }
        });
    });
}

std::vector<std::string> RarVolumes() {
    std::vector<std::string> out;
    for (int i = 1; i <= 8; ++i)
        out.push_back("rar/libarchive/test_read_format_rar5_multiarchive.part0" + std::to_string(i) + ".rar");
    return out;
}

std::set<std::string> FolderNames(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

}  // namespace

class UiPostprocTest : public QObject {
    Q_OBJECT

private:
    test::TempDir m_tmp;
    std::unique_ptr<test::CTestSettings> m_settings;
    test::CRecordingDesktop m_desktop;
    newsserver::NewsServer m_server;
    posting::Posting m_post;
    RcPtr<CNNTPManager> m_engine;
    std::string m_downloads;

    std::unique_ptr<CQuivernDlg> NewWindow() {
        m_settings->options.m_unfinishedJobs.clear();
        auto w = std::make_unique<CQuivernDlg>(m_settings->options, m_desktop, std::string());
        w->show();
        QCoreApplication::processEvents();
        return w;
    }

    // The posting's files as a download of that name would leave them, and its NZB file beside.
    std::string DownloadedCopy(const std::string& name) {
        const std::string folder = JoinPath(m_downloads, name);
        fs::create_directories(folder);
        for (const auto& e : fs::directory_iterator(m_post.sourceFolder))
            fs::copy_file(e.path(), fs::path(folder) / e.path().filename(),
                          fs::copy_options::overwrite_existing);
        fs::create_directories(m_tmp.File("lists"));
        fs::copy_file(m_post.nzbPath, m_tmp.File("lists/" + name + ".nzb"),
                      fs::copy_options::overwrite_existing);
        return folder;
    }

private slots:
    void initTestCase() {
        m_settings = std::make_unique<test::CTestSettings>(m_tmp.File("config"));
        test::UseLanguage(std::getenv("QUIVERN_GERMAN") ? 1031 : 1033);
        // A posting of eight RAR volumes with a PAR2 set over them.
        posting::PostingOptions o;
        o.folder = m_tmp.File("posting");
        o.name = "archive";
        o.par2 = true;
        o.segmentSize = 4000;
        for (const std::string& v : RarVolumes())
            o.inputFiles.emplace_back(fs::path(v).filename().string(), ReadAll(test::TestData(v)));
        std::string error;
        QVERIFY2(posting::MakePosting(o, m_post, &error), error.c_str());
        QVERIFY(m_server.LoadFolder(m_post.articleFolder, &error) >= 1);
        QVERIFY2(m_server.Start(&error), error.c_str());
        m_downloads = m_tmp.File("downloads");
        m_settings->options.m_savePathRoot = m_downloads;
        m_settings->options.m_createSubfolders = true;
        m_settings->options.m_autoDelete = false;
        TEngineSettings settings;
        settings.maxChannels = 4;
        settings.savePathRoot = m_downloads;
        settings.createSubfolders = true;
        settings.tempPathRoot = m_tmp.Path();
        SetEngineSettings(settings);
        QVERIFY(GetNntpManager(m_engine));
        CServerEntry entry;
        QVERIFY(entry.SetServer("127.0.0.1", static_cast<std::uint16_t>(m_server.Port()), false, "", ""));
        m_engine->ReplaceServers({entry});
    }
    void cleanupTestCase() {
        m_engine = RcPtr<CNNTPManager>();
        ReleaseEngineAndStore();
        m_server.Stop();
    }

    // The whole road in the window: download with "download all and unpack automatically", the
    // pipeline verifies and unpacks; a damaged volume is repaired by "verify and unpack
    // automatically"; with AutoDelete the downloads go after a successful job.
    void downloadVerifyRepairUnpack() {
        auto w = NewWindow();
        TNzbTabItem* tab = w->OpenNzbFile(m_post.nzbPath);
        QVERIFY(tab != nullptr);
        CNzbListDlg* page = tab->m_page;
        const std::string folder = JoinPath(m_downloads, "archive");
        QElapsedTimer sinceLastArticle;
        page->Run(PageOperation::DownloadAllAndUnpack);
        QVERIFY(page->AutoUnpack());
        QVERIFY(!w->Tabs()->tabIcon(0).isNull());
        QVERIFY(QTest::qWaitFor([&] { return !page->HasRunningWork(); }, 60000));
        sinceLastArticle.start();
        QVERIFY(QTest::qWaitFor([&] { return w->PostprocDialog() != nullptr; }, 5000));
        CAutoProgressDlg* dlg = w->PostprocDialog();
        std::vector<bool> ends;
        connect(dlg, &CAutoProgressDlg::jobEnded, this, [&](bool ok) { ends.push_back(ok); });
        QVERIFY(QTest::qWaitFor([&] { return !ends.empty(); }, 60000));
        qInfo("last article to unpacked files: %lld ms", static_cast<long long>(sinceLastArticle.elapsed()));
        QCOMPARE(ends, std::vector<bool>{true});
        // The job the page's "-->" waited for has run.
        QCOMPARE(page->ProgressText(), Res(res::kStrReady));
        QCOMPARE(dlg->ErrorEdit()->text(), Res(kStrUnpacked));
        QCOMPARE(dlg->StatusLabel()->text(), Res(kStrAllDone));
        QCOMPARE(dlg->BreakButton()->text(), Res(149));
        QVERIFY(!dlg->ErrorsButton()->isVisible());
        QCOMPARE(dlg->windowTitle(), QStringLiteral("[archive.nzb]"));
        std::set<std::string> posted = FolderNames(m_post.sourceFolder);
        std::set<std::string> unpacked;
        for (const std::string& n : FolderNames(folder))
            if (!posted.count(n)) unpacked.insert(n);
        QVERIFY(!unpacked.empty());
        // The recovery volumes are held back: an intact posting needs none of them.
        const std::string smallVolume = "archive.vol128+067.par2", largeVolume = "archive.vol000+128.par2";
        for (const std::string& n : posted) {
            if (n == smallVolume || n == largeVolume)
                QVERIFY2(!fs::exists(JoinPath(folder, n)), n.c_str());
            else
                QVERIFY2(ReadAll(JoinPath(folder, n)) == ReadAll(JoinPath(m_post.sourceFolder, n)),
                         n.c_str());
        }

        // A damaged volume: the job lacks blocks, the smaller held volume that covers them is
        // fetched, and the job that follows repairs and unpacks. Its failure is taken back. The
        // settings now name another folder; the job still looks where the files were written.
        const std::string volume = JoinPath(folder, "test_read_format_rar5_multiarchive.part03.rar");
        std::string bytes = ReadAll(volume);
        for (std::size_t i = 100; i < 400 && i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
        WriteAll(volume, bytes);
        m_settings->options.m_savePathRoot = m_tmp.File("elsewhere");
        w->Commands().Run(32878);
        QVERIFY(QTest::qWaitFor([&] { return ends.size() == 2; }, 60000));
        QCOMPARE(ends.back(), false);
        QVERIFY(QTest::qWaitFor([&] { return ends.size() == 3; }, 60000));
        test::Shot(*dlg, "postproc_done.png");
        QCOMPARE(ends.back(), true);
        QCOMPARE(dlg->StatusLabel()->text(), Res(kStrAllDone));
        QVERIFY(!dlg->Blinking());
        QCOMPARE(ReadAll(volume),
                 ReadAll(JoinPath(m_post.sourceFolder, fs::path(volume).filename().string())));
        QVERIFY(fs::exists(JoinPath(folder, smallVolume)));
        QVERIFY(!fs::exists(JoinPath(folder, largeVolume)));
        posted.erase(largeVolume);
        // AutoDelete: the volumes and the recovery files are gone, the unpacked files stay.
        m_settings->options.m_autoDelete = true;
        w->Commands().Run(32878);
        QVERIFY(QTest::qWaitFor([&] { return ends.size() == 4; }, 60000));
        QCOMPARE(ends.back(), true);
        for (const std::string& n : posted)
            QVERIFY2(!fs::exists(JoinPath(folder, n)), n.c_str());
        for (const std::string& n : unpacked)
            QVERIFY2(fs::exists(JoinPath(folder, n)), n.c_str());
        // The rows of the deleted files are no longer marked stored.
        for (const TNzbListEntryItem* row : page->Model().Rows()) {
            QVERIFY2(!row->m_stored, row->m_part->m_subject.c_str());
            QCOMPARE(row->m_image, int{kImageIdle});
        }
        m_settings->options.m_savePathRoot = m_downloads;
        m_settings->options.m_autoDelete = false;
        // Nothing blocks shut-down once the work is done.
        QVERIFY(m_desktop.blocks.back().isEmpty());
    }

    // The prompt answered, cancelled and answered wrongly.
    void passwordPrompt_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("success");
        QTest::newRow("right") << QStringLiteral("password") << true;
        QTest::newRow("cancelled") << QString() << false;
        QTest::newRow("wrong") << QStringLiteral("guess") << false;
    }
    void passwordPrompt() {
        QFETCH(QString, answer);
        QFETCH(bool, success);
        test::TempDir dir;
        const std::string rar = dir.File("secret.rar");
        fs::copy_file(test::TestData("rar/rarfile/rar5-hpsw.rar"), rar);
        fs::permissions(rar, fs::perms::owner_read | fs::perms::owner_write);
        CShutdownBlock block(m_desktop);
        CAutoProgressDlg dlg(m_settings->options, block, nullptr);
        int prompts = 0;
        AnswerPrompt(dlg, answer, &prompts);
        std::vector<bool> ends;
        connect(&dlg, &CAutoProgressDlg::jobEnded, this, [&](bool ok) { ends.push_back(ok); });
        dlg.show();
        QVERIFY(dlg.AddJob(dir.File("secret.nzb"), "", rar));
        QCOMPARE(block.Current(), 30047u);
        QVERIFY(QTest::qWaitFor([&] { return !ends.empty(); }, 30000));
        QVERIFY2(ends.front() == success, qPrintable(dlg.FileEdit()->text()));
        QCOMPARE(prompts, 1);
        // A declined prompt and a wrong password are told apart, naming the archive.
        const QString expected =
            success ? Res(kStrUnpacked)
            : answer.isEmpty()
                ? Res(kStrArchiveNoPassword).replace(QStringLiteral("%s"), QStringLiteral("secret.rar"))
                : Res(kStrArchiveWrongPassword).replace(QStringLiteral("%s"), QStringLiteral("secret.rar"));
        QCOMPARE(dlg.ErrorEdit()->text(), expected);
        QCOMPARE(block.Current(), 0u);
        QCOMPARE(FolderNames(dir.Path()).size() > 1, success);
        if (!success) {
            // The failed job is listed under "View occurred errors >>", the status does not call it
            // completed, and the error icon blinks with nothing (never with the success icon).
            QVERIFY(dlg.ErrorsButton()->isVisible());
            QVERIFY(dlg.Blinking());
            QVERIFY(dlg.ErrorMessage("secret.nzb").contains(expected));
            QVERIFY2(dlg.StatusLabel()->text().startsWith(Res(kStrJobEndedWithErrors)),
                     qPrintable(dlg.StatusLabel()->text()));
            QTRY_COMPARE(dlg.IconShown(), 0u);
            QTRY_COMPARE(dlg.IconShown(), std::uint32_t{res::kImgListFailed});
            test::Shot(dlg, "postproc_failed_" + std::string(QTest::currentDataTag()) + ".png");
        } else {
            QCOMPARE(dlg.StatusLabel()->text(), Res(kStrAllDone));
            QCOMPARE(dlg.IconShown(), std::uint32_t{res::kImgStateDone});
        }
    }

    // "Break process" while par2 works: asked first, then the job ends as failed at once, the
    // window hides and nothing blocks shut-down.
    void breakDuringRepair() {
        test::TempDir dir;
        WriteAll(dir.File("set/data.bin"), std::string(300000, 'q'));
        QVERIFY(std::system(("cd '" + dir.File("set") +
                             "' && par2 create -q -q -r10 set.par2 data.bin >/dev/null 2>&1")
                                .c_str()) == 0);
        // A par2 that takes its time (fault injection): the step is under way when we break.
        const std::string slow = dir.Write("slowpar2", "#!/bin/sh\nsleep 30\nexec par2 \"$@\"\n");
        fs::permissions(slow, fs::perms::owner_all);
        CShutdownBlock block(m_desktop);
        CAutoProgressDlg dlg(m_settings->options, block, nullptr);
        dlg.Notify().m_parEngine.m_program = slow;
        std::vector<bool> ends;
        connect(&dlg, &CAutoProgressDlg::jobEnded, this, [&](bool ok) { ends.push_back(ok); });
        dlg.show();
        QVERIFY(dlg.AddJob(dir.File("set.nzb"), dir.File("set/set.par2"), ""));
        QVERIFY(dlg.AddJob(dir.File("second.nzb"), dir.File("set/set.par2"), ""));
        QVERIFY(QTest::qWaitFor([&] { return dlg.StatusLabel()->text() == Res(kStrVerify); }, 10000));
        QCOMPARE(dlg.QueueEdit()->text(), ResFormat(kStrQueueCount, {1}));
        test::Shot(dlg, "postproc_running.png");
        // "No" keeps the process.
        test::AnswerNextMessageBox(QMessageBox::No);
        QVERIFY(!dlg.BreakProcess());
        QVERIFY(dlg.HasWork());
        QString question;
        test::AnswerNextMessageBox(QMessageBox::Yes, &question);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(dlg.BreakProcess());
        QVERIFY(timer.elapsed() < 10000);
        QCOMPARE(question, Res(143));
        QVERIFY(!dlg.isVisible());
        QVERIFY(!dlg.HasWork());
        QCOMPARE(block.Current(), 0u);
        QVERIFY(QTest::qWaitFor([&] { return !ends.empty(); }, 5000));
        QCOMPARE(ends, std::vector<bool>{false});
    }

    // SFV results for good, damaged and missing files; Unpack and Repair; one window per list.
    void sfvWindow() {
        test::TempDir dir;
        const std::string good = std::string(5000, 'g');
        WriteAll(dir.File("ok/show.part01.rar"), good);
        WriteAll(dir.File("ok/show.part02.rar"), good + "2");
        auto crc = [](const std::string& s) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%08x", Crc32(s.data(), s.size()));
            return std::string(buf);
        };
        WriteAll(dir.File("ok/show.sfv"), "; made by hand\r\nshow.part02.rar " + crc(good + "2") +
                                              "\r\nshow.part01.rar " + crc(good) + "\r\n");
        WriteAll(dir.File("bad/set.sfv"),
                 "a.bin " + crc(good) + "\nb.bin " + crc(good) + "\nc.bin 12345678\n");
        WriteAll(dir.File("bad/a.bin"), good);
        WriteAll(dir.File("bad/b.bin"), good + "x");
        WriteAll(dir.File("bad/set.vol0+1.par2"), "p");
        WriteAll(dir.File("bad/set.par2"), "p");

        QWidget owner;
        std::vector<std::string> postprocessed;  // job|par|rar
        CBackgroundJobs jobs(&owner,
                             [&](const std::string& job, const std::string& par, const std::string& rar) {
                                 postprocessed.push_back(job + "|" + par + "|" + rar);
                             },
                             {});
        CCheckSFVDlg* okWindow = jobs.StartSfvJob(dir.File("ok/show.sfv"), dir.File("ok"));
        QVERIFY(okWindow != nullptr);
        QVERIFY(okWindow->Marquee() || okWindow->Finished());
        QVERIFY(QTest::qWaitFor([&] { return okWindow->Finished(); }, 10000));
        // The comment line is no file: both volumes are listed, and right.
        QCOMPARE(okWindow->Results().Results().size(), 2u);
        for (const auto& r : okWindow->Results().Results())
            QCOMPARE(r.m_code, static_cast<std::uint32_t>(SfvOk));
        QVERIFY(okWindow->UnpackButton()->isEnabled());

        CCheckSFVDlg* badWindow = jobs.StartSfvJob(dir.File("bad/set.sfv"), dir.File("bad"));
        QVERIFY(QTest::qWaitFor([&] { return badWindow->Finished(); }, 10000));
        std::vector<std::uint32_t> codes;
        for (const auto& r : badWindow->Results().Results())
            codes.push_back(r.m_code);
        QCOMPARE(codes, (std::vector<std::uint32_t>{SfvOk, SfvBadCrc, SfvMissing}));
        QCOMPARE(badWindow->Percent(), 100);
        QVERIFY(badWindow->RepairButton()->isEnabled());
        QVERIFY(!badWindow->UnpackButton()->isEnabled());
        QCOMPARE(badWindow->ParPath(), dir.File("bad/set.par2"));
        // Repair and Unpack run in the post-processing window.
        badWindow->RepairButton()->click();
        QCOMPARE(postprocessed,
                 std::vector<std::string>{dir.File("bad/set.sfv") + "|" + dir.File("bad/set.par2") + "|"});
        test::Shot(*badWindow, "sfv_window.png");
        // The same list again: the open window, no second one.
        QCOMPARE(jobs.StartSfvJob(dir.File("bad/SET.sfv"), dir.File("bad")), badWindow);
        QCOMPARE(jobs.SfvWindows().size(), 2u);

        // A list whose files are all right offers to unpack the first volume (here one without
        // comment and without a last line end).
        WriteAll(dir.File("ok/show.sfv"),
                 "show.part02.rar " + crc(good + "2") + "\r\nshow.part01.rar " + crc(good));
        okWindow->reject();
        QVERIFY(QTest::qWaitFor([&] { return jobs.SfvWindows().size() == 1; }, 5000));
        okWindow = jobs.StartSfvJob(dir.File("ok/show.sfv"), dir.File("ok"));
        QVERIFY(QTest::qWaitFor([&] { return okWindow->Finished(); }, 10000));
        QVERIFY(okWindow->UnpackButton()->isEnabled());
        QCOMPARE(okWindow->RarPath(), dir.File("ok/show.part01.rar"));
        okWindow->UnpackButton()->click();
        QCOMPARE(postprocessed.back(), dir.File("ok/show.sfv") + "||" + dir.File("ok/show.part01.rar"));
        QVERIFY(m_desktop.opened.empty());
        // Escape closes the windows one at a time.
        QVERIFY(jobs.CloseOneSfvWindow());
        QVERIFY(jobs.CloseOneSfvWindow());
        QVERIFY(!jobs.CloseOneSfvWindow());
    }

    // The user's command for showing a file: split as a shell would, the file or its folder put
    // in, the file added when the command names neither.
    void fileCommandLine() {
        const QString file = QStringLiteral("/dl/my film.mkv"), folder = QStringLiteral("/dl");
        const struct {
            const char* command;
            QStringList expected;
        } cases[] = {
            {"nautilus --select %f", {"nautilus", "--select", file}},
            {"\"/opt/two panels/dc\" -C -T -L %d", {"/opt/two panels/dc", "-C", "-T", "-L", folder}},
            {"dolphin", {"dolphin", file}},
            {"fm --at=%d/ 100%%", {"fm", "--at=/dl/", "100%"}},
            {"show \"say \"\"\"hi\"\"\"\" %f", {"show", "say \"hi\"", file}},
            {"   ", {}},
        };
        for (const auto& c : cases)
            QCOMPARE(CFileActions::FileCommandLine(QString::fromUtf8(c.command), file, folder), c.expected);
    }

    // The list page's file actions on stored rows, in document order whatever the sorting.
    void fileActions() {
        test::TempDir dir;
        const std::string nzb = WriteNamedNzb(
            dir.File("Film.nzb"),
            {"film.part2.rar", "film.vol00+01.par2", "film.part1.rar", "film.par2", "film.sfv"});
        CNzbMedia* media = nullptr;
        QVERIFY(OpenNzbMedia(nzb, &media));
        test::CFakeHost host(m_settings->options);
        CNzbListDlg page(media, host, nullptr);
        media->Release();
        const std::string folder = StoreDownloadFolder(nzb);
        QCOMPARE(folder, JoinPath(m_downloads, "Film"));
        auto store = [&](int index, std::uint64_t size) {
            const CNzbPart* part = page.Media()->m_parts[static_cast<std::size_t>(index)];
            const std::string subject = part->m_subject;
            const auto a = subject.find('"') + 1;
            page.MarkPartStored(part, subject.substr(a, subject.find('"', a) - a), size);
        };
        page.Model().Sort(kColSubject, true);  // part2 before part1, sfv first

        // Nothing stored: each command says what is missing.
        QString text;
        test::AnswerNextMessageBox(QMessageBox::Ok, &text);
        page.Run(PageOperation::VerifyPar);
        QCOMPARE(text, Res(30029));
        test::AnswerNextMessageBox(QMessageBox::Ok, &text);
        page.Run(PageOperation::Unpack);
        QCOMPARE(text, Res(30035));
        QString second;
        // The second box comes once the first is answered.
        test::AnswerNextMessageBox(QMessageBox::Ok, &text, 10000, QString(),
                                   [&] { test::AnswerNextMessageBox(QMessageBox::Ok, &second); });
        page.Run(PageOperation::VerifySfv);
        QCOMPARE(text, Res(30033));
        QCOMPARE(second, Res(30029));
        QVERIFY(host.postprocessJobs.empty());

        // Verify and Unpack go to the post-processing window: the smallest PAR2 file, the first
        // volume, named after the NZB file; nothing is handed to the desktop.
        store(0, 500), store(1, 200000), store(2, 500), store(3, 4000);
        page.Run(PageOperation::VerifyPar);
        page.Run(PageOperation::Unpack);
        QCOMPARE(host.postprocessJobs,
                 (std::vector<std::string>{nzb + "|" + JoinPath(folder, "film.par2") + "|",
                                           nzb + "||" + JoinPath(folder, "film.part1.rar")}));
        QVERIFY(host.desktop.opened.empty());

        store(4, 10);
        page.Run(PageOperation::VerifySfv);
        QCOMPARE(host.sfvJobs, std::vector<std::string>{JoinPath(folder, "film.sfv") + "|" + folder});

        // Show the file: the file manager, or the user's command with the file or its folder.
        page.List()->selectRow(page.Model().FindPart(page.Media()->m_parts[2])->m_row);
        page.Run(PageOperation::ShowFile);
        const std::string file = JoinPath(folder, "film.part1.rar");
        QCOMPARE(host.desktop.shown.back(), QString::fromStdString(file));
        CSavedOptions& o = m_settings->options;
        o.m_tcUse = true, o.m_tcCommand = "\"/opt/two panels/dc\" -C -R %d";
        page.Run(PageOperation::ShowFile);
        QCOMPARE(host.desktop.started.back(), QString::fromStdString("/opt/two panels/dc -C -R " + folder));
        host.desktop.launchWorks = false;
        test::AnswerNextMessageBox(QMessageBox::Ok, &text);
        page.Run(PageOperation::ShowFile);
        QVERIFY(text.contains(QStringLiteral("/opt/two panels/dc")));
        host.desktop.launchWorks = true;
        o.m_tcUse = false;

        // The archive password in advance, kept for the NZB file as given.
        auto* answer = new QTimer(this);
        connect(answer, &QTimer::timeout, answer, [answer] {
            if (auto* p = qobject_cast<CPasswordDlg*>(QApplication::activeModalWidget())) {
                p->Edit()->setText(QStringLiteral("s3cret"));
                answer->stop();
                answer->deleteLater();
                p->accept();
            }
        });
        answer->start(20);
        CFileActions(&page, *page.Media(), page.Model(), host).SetArchivePassword();
        QCOMPARE(QString::fromStdString(o.LookupArchivePassword(nzb).value_or("")), QStringLiteral("s3cret"));
        o.RemoveArchivePassword(nzb);

        // The automatic switch shows on the tab.
        page.Run(PageOperation::ToggleAutoUnpack);
        QVERIFY(page.AutoUnpack() && host.unpackIcon);
        page.Run(PageOperation::ToggleAutoUnpack);
        QVERIFY(!page.AutoUnpack() && !host.unpackIcon);
    }

    // Alt+V and Alt+P on a downloaded posting run the program's own engine in the post-processing
    // window: par2 repairs a damaged volume, then the archive is unpacked.
    void verifyAndUnpackCommands() {
        const std::string folder = DownloadedCopy("manual");
        const std::string volume = "test_read_format_rar5_multiarchive.part02.rar";
        std::string bytes = ReadAll(JoinPath(folder, volume));
        for (std::size_t i = 200; i < 300; ++i)
            bytes[i] = static_cast<char>(bytes[i] ^ 0x33);
        WriteAll(JoinPath(folder, volume), bytes);
        const std::string nzb = m_tmp.File("lists/manual.nzb");

        auto w = NewWindow();
        CNzbListDlg* page = w->OpenNzbFile(nzb)->m_page;
        QVERIFY(QTest::qWaitFor(
            [&] {
                return CFileActions(page, *page->Media(), page->Model(), *w).StoredFiles().size() ==
                       page->Media()->m_parts.size();
            },
            10000));
        const std::size_t opened = m_desktop.opened.size();
        w->Commands().Run(32861);  // Alt+V
        CAutoProgressDlg* dlg = w->PostprocDialog();
        QVERIFY(dlg != nullptr && dlg->isVisible());
        std::vector<bool> ends;
        connect(dlg, &CAutoProgressDlg::jobEnded, this, [&](bool ok) { ends.push_back(ok); });
        QVERIFY(QTest::qWaitFor([&] { return !ends.empty(); }, 60000));
        QCOMPARE(ends, std::vector<bool>{true});
        QCOMPARE(dlg->windowTitle(), QStringLiteral("[manual.nzb]"));
        QCOMPARE(ReadAll(JoinPath(folder, volume)), ReadAll(JoinPath(m_post.sourceFolder, volume)));
        const std::set<std::string> posted = FolderNames(m_post.sourceFolder);
        for (const std::string& n : FolderNames(folder))
            QVERIFY2(posted.count(n) || n.rfind(volume, 0) == 0, n.c_str());  // nothing unpacked

        w->Commands().Run(32871);  // Alt+P
        QVERIFY(QTest::qWaitFor([&] { return ends.size() == 2; }, 60000));
        QCOMPARE(ends.back(), true);
        QCOMPARE(dlg->ErrorEdit()->text(), Res(kStrUnpacked));
        std::size_t unpacked = 0;
        for (const std::string& n : FolderNames(folder))
            unpacked += posted.count(n) || n.rfind(volume, 0) == 0 ? 0 : 1;
        QVERIFY(unpacked > 0);
        QCOMPARE(m_desktop.opened.size(), opened);
    }

    // Opening a document marks the rows whose files are on disk; batch processing of a fully
    // stored document queues its job at once, and submits nothing.
    void onDiskCheckAndBatch() {
        const std::string folder = DownloadedCopy("stored");
        // A staging file and a stray name are never a download.
        WriteAll(JoinPath(folder, ".quivern-part-1-archive.par2"), "x");
        WriteAll(JoinPath(folder, "part01.rar"), "x");
        const std::string nzb = m_tmp.File("lists/stored.nzb");
        const std::string other = WriteNamedNzb(m_tmp.File("lists/other.nzb"), {"x.bin"});

        auto w = NewWindow();
        CNzbListDlg* page = w->OpenNzbFile(nzb)->m_page;
        QVERIFY(w->OpenNzbFile(other) != nullptr);
        const std::size_t files = page->Media()->m_parts.size();
        auto storedRows = [&] {
            std::size_t n = 0;
            for (const TNzbListEntryItem* row : page->Model().Rows())
                n += row->m_stored ? 1 : 0;
            return n;
        };
        QVERIFY(QTest::qWaitFor([&] { return storedRows() == files; }, 10000));
        for (const TNzbListEntryItem* row : page->Model().Rows()) {
            const std::string& subject = row->m_part->m_subject;
            QVERIFY2(subject.find("\"" + row->m_storedName + "\"") != std::string::npos, subject.c_str());
        }

        // Batch: the stored document only, with unpacking (answered once the dialog shows).
        int rows = 0, rowHeight = 0, lineHeight = 0;
        bool unpackChecked = false;
        auto* answer = new QTimer(this);
        connect(answer, &QTimer::timeout, answer, [&, answer] {
            auto* b = qobject_cast<CBatchProcessDlg*>(QApplication::activeModalWidget());
            if (b == nullptr) return;
            answer->stop();
            answer->deleteLater();
            rows = b->List()->model()->rowCount();
            rowHeight = b->List()->rowHeight(0);
            lineHeight = b->List()->fontMetrics().height();
            unpackChecked = b->UnpackBox()->isChecked();
            test::Shot(*b, "batch_dialog.png");
            b->Choose(0, true);
            b->accept();
        });
        answer->start(20);
        w->Commands().Run(32892);
        QCOMPARE(rows, 2);
        QVERIFY(unpackChecked);
        // Compact rows: one line of text each.
        QVERIFY2(rowHeight <= lineHeight + 8, qPrintable(QString::number(rowHeight)));
        QVERIFY(page->AutoUnpack());
        QCOMPARE(w->Progress().RunningJobs(), 0u);
        QVERIFY(w->PostprocDialog() != nullptr);
        std::vector<bool> ends;
        connect(w->PostprocDialog(), &CAutoProgressDlg::jobEnded, this, [&](bool ok) { ends.push_back(ok); });
        QVERIFY(QTest::qWaitFor([&] { return !ends.empty(); }, 60000));
        QCOMPARE(ends, std::vector<bool>{true});

        // One tab only: batch processing explains itself.
        w->CloseTab(1);
        QString text;
        test::AnswerNextMessageBox(QMessageBox::Ok, &text);
        w->Commands().Run(32892);
        QCOMPARE(text, Res(157));
    }
};

QTEST_MAIN(UiPostprocTest)
#include "ui_postproc_test.moc"
