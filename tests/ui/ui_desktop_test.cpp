// The desktop services on a session bus of the test's own (started with dbus-run-session): the
// launcher entry's Update signal carries the progress and the error state; without the system
// bus's logind the shut-down block says no and nothing else happens.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QtTest>

#include "ui/common/desktop_services.h"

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
        desktop->SetLauncherProgress(0.25, false);
        desktop->SetLauncherProgress(std::nullopt, true);
        QTRY_COMPARE(listener.updates.size(), 2);
        QCOMPARE(listener.apps[0], QStringLiteral("application://quivern.desktop"));
        QCOMPARE(listener.updates[0].value("progress").toDouble(), 0.25);
        QCOMPARE(listener.updates[0].value("progress-visible").toBool(), true);
        QCOMPARE(listener.updates[0].value("urgent").toBool(), false);
        QCOMPARE(listener.updates[1].value("progress-visible").toBool(), false);
        QCOMPARE(listener.updates[1].value("urgent").toBool(), true);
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
