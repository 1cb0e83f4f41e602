// The desktop services on a session bus of the test's own (started with dbus-run-session): the
// launcher entry's Update signal carries the progress and the error state, also as dbus-monitor
// sees it while the main window downloads from the local news server; without the system bus's
// logind the shut-down block says no and nothing else happens.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include "assembly/data_swap.h"
#include "newsserver/news_server.h"
#include "nntp/engine_settings.h"
#include "nntp/manager.h"
#include "posting.h"
#include "resources/resource_ids.h"
#include "ui/common/desktop_services.h"
#include "ui/common/qt_resources.h"
#include "ui/main/main_window.h"
#include "ui/views/nzb_list_page.h"
#include "ui/views/postproc_dialog.h"
#include "ui_support.h"

using namespace quivern;
using namespace quivern::ui;

class LauncherListener : public QObject {
    Q_OBJECT

public slots:
    void Update(const QString& app, const QVariantMap& props) {
        apps << app;
        updates << props;
    }

public:
    QStringList apps;
    QList<QVariantMap> updates;
};

class UiDesktopTest : public QObject {
    Q_OBJECT

private slots:
    void launcherProgressGoesOutAsTheUpdateSignal() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) QSKIP("no session bus (run the test with dbus-run-session)");
        LauncherListener listener;
        QVERIFY(bus.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &listener,
                            SLOT(Update(QString, QVariantMap))));
        auto desktop = MakeSystemDesktopServices();
        // The bus applies the listener's match rule in its own time: a new probe value goes out
        // until one has arrived.
        int probe = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                desktop->SetLauncherProgress(++probe / 1000.0, false);
                return !listener.updates.isEmpty();
            }(),
            10000);
        QCOMPARE(listener.apps[0], QStringLiteral("application://quivern.desktop"));
        QCOMPARE(listener.updates[0].value("progress-visible").toBool(), true);
        QCOMPARE(listener.updates[0].value("urgent").toBool(), false);
        QTRY_VERIFY(listener.updates.last().value("progress").toDouble() == probe / 1000.0);

        // A burst of progress as a download gives it, then the end: the launcher gets a handful of
        // signals, the last one the final state.
        listener.updates.clear();
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i <= 200; ++i)
            desktop->SetLauncherProgress(0.25 + i / 400.0, false);
        desktop->SetLauncherProgress(std::nullopt, true);
        QTRY_VERIFY(!listener.updates.isEmpty() && listener.updates.last().value("urgent").toBool());
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(listener.updates.last().value("progress-visible").toBool(), false);
        // One at once, then at most one per tenth of a second.
        QVERIFY2(listener.updates.size() <= 2 + elapsed / 100,
                 qPrintable(QStringLiteral("%1 signals in %2 ms").arg(listener.updates.size()).arg(elapsed)));
        for (int i = 0; i + 1 < listener.updates.size(); ++i)
            QVERIFY(listener.updates[i].value("progress-visible").toBool());
    }

    // dbus-monitor on the private bus watches the launcher while the window downloads: the
    // progress shows, rises, and is hidden again when the downloads have ended.
    void launcherProgressDuringADownloadAsDbusMonitorSeesIt() {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus (run the test with dbus-run-session)");
        test::TempDir tmp;
        test::CTestSettings settings(tmp.File("config"));
        posting::PostingOptions o;
        o.folder = tmp.File("posting");
        o.files = 2;
        o.fileSize = 1500000;
        o.segmentSize = 250000;
        posting::Posting post;
        std::string error;
        QVERIFY2(posting::MakePosting(o, post, &error), error.c_str());
        newsserver::NewsServer server;
        QVERIFY(server.LoadFolder(post.articleFolder, &error) >= 1);
        // Half a second or so of download, so that the launcher's progress has time to rise.
        newsserver::NewsFaults slow;
        slow.dripBytes = 64 * 1024;
        slow.dripIntervalMs = 20;
        server.SetFaults(slow);
        QVERIFY2(server.Start(&error), error.c_str());
        settings.options.m_savePathRoot = tmp.File("downloads");
        TEngineSettings engineSettings;
        engineSettings.maxChannels = 2;
        engineSettings.savePathRoot = settings.options.m_savePathRoot;
        engineSettings.tempPathRoot = tmp.Path();
        SetEngineSettings(engineSettings);
        {
            RcPtr<CNNTPManager> engine;
            QVERIFY(GetNntpManager(engine));
            CServerEntry entry;
            QVERIFY(entry.SetServer("127.0.0.1", static_cast<std::uint16_t>(server.Port()), false, "", ""));
            engine->ReplaceServers({entry});
        }

        QProcess monitor;
        monitor.start("dbus-monitor",
                      {"--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"});
        QVERIFY2(monitor.waitForStarted(5000), "dbus-monitor is missing (package dbus)");
        auto desktop = MakeSystemDesktopServices();
        // A probe marks the moment the monitor listens: an urgent state no download gives. The
        // window's signals go out through the same throttle after every copy of the probe, so
        // what follows the last copy is the window's alone.
        QString seen;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                desktop->SetLauncherProgress(0.125, true);
                seen += QString::fromUtf8(monitor.readAllStandardOutput());
                return seen.contains("double 0.125");
            }(),
            10000);

        {
            settings.options.m_unfinishedJobs.clear();
            CQuivernDlg window(settings.options, *desktop, std::string());
            window.show();
            QVERIFY(window.OpenNzbFile(post.nzbPath));
            CNzbListDlg* page = window.CurrentPage();
            QVERIFY(page->Submit(true, false) > 0);
            QTRY_VERIFY_WITH_TIMEOUT(!page->HasRunningWork(), 30000);
        }
        // Each Update: the app's URI and a dict; read the progress, its visibility and the error
        // state in order, after the last copy of the probe.
        const QRegularExpression progress(
            "string \"progress\"\\s+variant\\s+double ([0-9.e+-]+).*?string "
            "\"progress-visible\"\\s+variant\\s+boolean (true|false).*?string \"urgent\"\\s+variant\\s+"
            "boolean (true|false)",
            QRegularExpression::DotMatchesEverythingOption);
        QList<std::pair<double, bool>> updates;
        const auto readUpdates = [&] {
            seen += QString::fromUtf8(monitor.readAllStandardOutput());
            updates.clear();
            for (auto it = progress.globalMatch(seen); it.hasNext();) {
                const auto m = it.next();
                if (m.captured(3) == "true")
                    updates.clear();  // a copy of the probe
                else
                    updates.append({m.captured(1).toDouble(), m.captured(2) == "true"});
            }
            return updates;
        };
        // The downloads have ended: the hidden state is on its way (the throttle sends the newest
        // state at the end of its interval).
        QTRY_VERIFY_WITH_TIMEOUT(!readUpdates().isEmpty() && !readUpdates().last().second, 10000);
        monitor.terminate();
        monitor.waitForFinished(5000);
        readUpdates();
        QVERIFY(seen.contains("string \"application://quivern.desktop\""));
        QVERIFY2(updates.size() >= 3, qPrintable(seen.right(2000)));
        QVERIFY(updates.first().second);  // shown as the downloads start
        QVERIFY(std::any_of(updates.begin(), updates.end(),
                            [](const auto& u) { return u.second && u.first > 0.0 && u.first <= 1.0; }));
        for (int i = 1; i < updates.size() - 1; ++i)
            QVERIFY(updates[i].first >= updates[i - 1].first);
        QCOMPARE(updates.last().second, false);  // hidden when nothing runs

        ReleaseEngineAndStore();
        server.Stop();
    }

    // With the notification service of the tests (it records each call) on the private bus: the
    // end of a tab's downloads is told once, with the NZB's name and the result; with the
    // automatic post-processing, once after it (when the repair with fetched volumes has run),
    // not at the end of each batch of downloads before.
    void theEndOfATabsDownloadsIsToldOnce() {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus (run the test with dbus-run-session)");
        test::TempDir tmp;
        QProcess service;
        service.start("/usr/bin/python3",
                      {QUIVERN_FAKE_NOTIFICATIONS, QString::fromStdString(tmp.File("calls.jsonl"))});
        QVERIFY(service.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                     QStringLiteral("org.freedesktop.Notifications")),
                                 10000);
        const auto calls = [&] {
            QList<QJsonObject> out;
            QFile file(QString::fromStdString(tmp.File("calls.jsonl")));
            if (file.open(QIODevice::ReadOnly))
                for (const QByteArray& line : file.readAll().split('\n'))
                    if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object();
            return out;
        };

        test::CTestSettings settings(tmp.File("config"));
        posting::PostingOptions o;
        o.folder = tmp.File("posting");
        o.name = "holiday";
        o.files = 2;
        o.fileSize = 300000;
        o.segmentSize = 20000;  // one article missing is less than the 10 % of recovery data
        o.par2 = true;
        posting::Posting post;
        std::string error;
        QVERIFY2(posting::MakePosting(o, post, &error), error.c_str());
        newsserver::NewsServer server;
        QVERIFY(server.LoadFolder(post.articleFolder, &error) >= 1);
        // One article is gone: without a repair the download failed, with it the data is whole.
        newsserver::NewsFaults faults;
        const auto data = std::find_if(post.files.begin(), post.files.end(),
                                       [](const posting::PostedFile& f) { return f.messageIds.size() > 1; });
        QVERIFY(data != post.files.end());
        faults.statusForMessageId["<" + data->messageIds[1] + ">"] = 430;
        server.SetFaults(faults);
        QVERIFY2(server.Start(&error), error.c_str());
        RcPtr<CNNTPManager> engine;
        QVERIFY(test::UseLocalServer(settings.options, server.Port(), 2, tmp.File("downloads"), tmp.Path(),
                                     engine));
        settings.options.m_createSubfolders = true;
        settings.options.m_unfinishedJobs.clear();
        settings.options.m_firstStart = false;
        auto desktop = MakeSystemDesktopServices();
        CQuivernDlg window(settings.options, *desktop, std::string());
        window.show();

        const std::string plain = tmp.File("Holiday Pictures.nzb");
        std::filesystem::copy_file(post.nzbPath, plain);
        QVERIFY(window.OpenNzbFile(plain));
        CNzbListDlg* page = window.CurrentPage();
        QVERIFY(page->Submit(true, false) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, 30000);
        QCOMPARE(calls()[0].value("summary").toString(), Res(res::kStrDownloadFailed));
        QCOMPARE(calls()[0].value("body").toString(),
                 ResFormat(res::kStrDownloadFailedBody, {"Holiday Pictures.nzb"}));
        QCOMPARE(calls()[0].value("urgency").toInt(), 2);

        const std::string repaired = tmp.File("Holiday Repaired.nzb");
        std::filesystem::copy_file(post.nzbPath, repaired);
        QVERIFY(window.OpenNzbFile(repaired));
        page = window.CurrentPage();
        page->Run(PageOperation::DownloadAllAndUnpack);
        QVERIFY(QTest::qWaitFor([&] { return window.PostprocDialog() != nullptr; }, 30000));
        std::vector<bool> jobs;
        connect(window.PostprocDialog(), &CAutoProgressDlg::jobEnded, this,
                [&](bool ok) { jobs.push_back(ok); });
        // The first job lacks blocks and fetches a volume; the second repairs.
        QTRY_COMPARE_WITH_TIMEOUT(jobs.size(), std::size_t{2}, 60000);
        QCOMPARE(jobs, (std::vector<bool>{false, true}));
        QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 2, 10000);
        QCOMPARE(calls()[1].value("summary").toString(), Res(res::kStrDownloadComplete));
        QCOMPARE(calls()[1].value("body").toString(),
                 ResFormat(res::kStrDownloadCompleteBody, {"Holiday Repaired.nzb"}));
        QCOMPARE(calls()[1].value("urgency").toInt(), 1);
        // Nothing more follows.
        QTest::qWait(500);
        QCOMPARE(calls().size(), 2);

        service.terminate();
        service.waitForFinished(5000);
        engine = RcPtr<CNNTPManager>();
        ReleaseEngineAndStore();
        server.Stop();
    }

    void shutdownBlockWithoutLogindHoldsNothing() {
        if (QDBusConnection::systemBus().isConnected())
            QSKIP("a system bus is there; logind may grant the block");
        auto desktop = MakeSystemDesktopServices();
        QVERIFY(!desktop->SetShutdownBlock(QStringLiteral("downloads")));
        QVERIFY(!desktop->SetShutdownBlock(QString()));
    }
};

QTEST_MAIN(UiDesktopTest)
#include "ui_desktop_test.moc"
