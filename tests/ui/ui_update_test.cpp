// "Check for updates" in the window: the check runs off the GUI thread and its result comes
// back as the right message: up to date, an unreachable server (never "up to date"), an offer
// that hands a verified package to the updater, an offer to a program not updated from here, and
// a package that fails its check.

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QStandardPaths>
#include <QWidget>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/fixtures.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"
#include "ui/common/qt_resources.h"
#include "ui/main/update_command.h"
#include "ui_support.h"

using namespace quivern;
using namespace quivern::ui;
namespace fs = std::filesystem;

class UiUpdateTest : public QObject {
    Q_OBJECT

    test::TempDir dir;
    test::TestKey key;
    std::string root = dir.Path() + "/ftp";
    std::string updaterOut = dir.Path() + "/args.txt";
    std::string updater;

    TUpdateSettings Settings(const std::string& url) {
        TUpdateSettings s = DefaultUpdateSettings(dir.Path());
        s.serverUrl = url;
        s.user = "tester@127.0.0.1";
        s.password = "secret-pass1";
        s.publicKey = key.publicKey;
        s.updaterPath = updater;
        return s;
    }

    void Publish(const std::string& bytes, const test::TestKey& signer) {
        std::ofstream(root + "/Update/q.tar.gz", std::ios::binary) << bytes;
        TUpdateOffer offer;
        offer.version = TProgramVersion{{0, 0, 1, 131}};
        offer.path = "/Update/q.tar.gz";
        offer.sha256 = test::TestKey::Sha256(bytes);
        offer.size = std::to_string(bytes.size());
        std::ofstream(root + "/Update/Update.txt")
            << "Quivern;0.0.1.131;" << offer.path << ";" << offer.sha256 << ";" << offer.size << ";"
            << signer.Sign(UpdateSignedText(offer)) << "\n";
    }

    // Runs the command and answers its message boxes in turn, keeping their texts. One timer
    // answers them all: the second box may open before the test's own loop sees the first end.
    // With a picture file, the first box is saved there.
    void RunAnswering(CUpdateCommand& command, const std::vector<QMessageBox::StandardButton>& answers,
                      QStringList& texts, const QString& picture = QString()) {
        QSignalSpy done(&command, &CUpdateCommand::finished);
        texts.clear();
        QTimer answerer;
        answerer.setInterval(20);
        connect(&answerer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible() || box->property("answered").toBool()) return;
            box->setProperty("answered", true);
            if (texts.isEmpty() && !picture.isEmpty()) box->grab().save(picture);
            texts << box->text();
            const auto button = static_cast<std::size_t>(texts.size()) <= answers.size()
                                    ? answers[static_cast<std::size_t>(texts.size()) - 1]
                                    : QMessageBox::Cancel;
            if (QAbstractButton* b = box->button(button)) {
                b->click();
            } else {
                box->reject();
            }
        });
        answerer.start();
        command.Run();
        QVERIFY(command.Busy());
        command.Run();  // ignored while the first runs
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
        QVERIFY(!command.Busy());
        QCOMPARE(static_cast<std::size_t>(texts.size()), answers.size());
    }

    static QString Lead(std::uint32_t id) { return Res(id).section(QLatin1Char('%'), 0, 0); }

private slots:
    void initTestCase() {
        fs::create_directories(root + "/Update");
        std::ofstream(updater = dir.Path() + "/updater.sh")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << updaterOut << "'\n";
        ::chmod(updater.c_str(), 0755);
    }

    void upToDateAndUnreachable() {
        std::ofstream(root + "/Update/Update.txt") << "Quivern;0.0.1.130;/Update/q.tar.gz\n";
        test::FtpServer server(root, "tester@127.0.0.1", "secret-pass1");
        QVERIFY(server.Port() != 0);
        QWidget window;
        CUpdateCommand upToDate(window, [&] { return Settings(server.Url()); });
        QStringList told;
        RunAnswering(upToDate, {QMessageBox::Ok}, told);
        QCOMPARE(told, QStringList{Res(167)});

        const std::string closed = "ftp://127.0.0.1:" + std::to_string(test::UnusedPort());
        CUpdateCommand unreachable(window, [&] { return Settings(closed); });
        RunAnswering(unreachable, {QMessageBox::Ok}, told);
        QVERIFY2(told[0].startsWith(Lead(30080)), qPrintable(told[0]));
        QVERIFY(told[0] != Res(167));
    }

    void offerHandsTheVerifiedPackageToTheUpdater() {
        Publish("package bytes", key);
        test::FtpServer server(root, "tester@127.0.0.1", "secret-pass1");
        QVERIFY(server.Port() != 0);
        QWidget window;
        CUpdateCommand command(window, [&] { return Settings(server.Url()); });
        QStringList told;
        RunAnswering(command, {QMessageBox::Yes, QMessageBox::Ok}, told);
        QCOMPARE(told.size(), 2);
        QCOMPARE(told[0], ResFormat(166, {0, 0, 1, 131}));
        QCOMPARE(told[1], Res(168));
        const std::string stored = dir.Path() + "/Update Pool/q.tar.gz";
        QTRY_COMPARE(QString::fromStdString(test::ReadFile(updaterOut)),
                     QString::fromStdString(stored + "\n" + std::to_string(::getpid()) + "\n"));
        fs::remove(updaterOut);
        fs::remove(stored);
    }

    // A program this user does not update from here is told so in the offer itself, and nothing
    // is downloaded: one the package manager installed (par2, a program of a Debian package), and
    // one in a folder of the package manager that no package knows. In both languages.
    void aProgramNotUpdatedFromHereIsToldSoInTheOffer() {
        Publish("package bytes", key);
        test::FtpServer server(root, "tester@127.0.0.1", "secret-pass1");
        QVERIFY(server.Port() != 0);
        QWidget window;
        const std::string par2 = QStandardPaths::findExecutable(QStringLiteral("par2")).toStdString();
        QVERIFY2(!par2.empty(), "par2 is missing (scripts/install-deps.sh)");
        const struct {
            std::string program;
            std::uint32_t message;
        } cases[] = {{par2, 30405}, {"/usr/bin/quivern-not-installed", 30406}};
        const char* shots = std::getenv("QUIVERN_SCREENSHOTS");
        for (const std::uint16_t language : {1031, 1033}) {
            test::UseLanguage(language);
            for (const auto& c : cases) {
                CUpdateCommand command(window, [&] {
                    TUpdateSettings s = Settings(server.Url());
                    s.programPath = c.program;
                    return s;
                });
                QStringList told;
                RunAnswering(
                    command, {QMessageBox::Ok}, told,
                    shots ? QStringLiteral("%1/update_%2_%3.png").arg(shots).arg(language).arg(c.message)
                          : QString());
                QCOMPARE(told, QStringList{ResFormat(c.message, {0, 0, 1, 131})});
                QVERIFY(!fs::exists(dir.Path() + "/Update Pool/q.tar.gz"));
                QVERIFY(!fs::exists(updaterOut));
            }
        }
    }

    void anOfferSignedByAStrangerIsNotMadeButSaidSo() {
        const test::TestKey stranger;
        Publish("package bytes", stranger);
        test::FtpServer server(root, "tester@127.0.0.1", "secret-pass1");
        QWidget window;
        CUpdateCommand command(window, [&] { return Settings(server.Url()); });
        QStringList told;
        RunAnswering(command, {QMessageBox::Ok}, told);
        QCOMPARE(told.size(), 1);
        QCOMPARE(told[0], ResFormat(30340, {"0.0.1.131", Res(30391).toStdString()}));
        QVERIFY(!fs::exists(dir.Path() + "/Update Pool/q.tar.gz"));
        QVERIFY(!fs::exists(updaterOut));
    }
};

QTEST_MAIN(UiUpdateTest)
#include "ui_update_test.moc"
