// The settings dialog against the local news server (plain and TLS, with a connection limit)
// and a real SOCKS5 proxy: the page tree, the server list edited, reordered and written to
// Config.ini, refused input that stays, the channel probe, the paths and language pages, and
// the dialog and the network-usage window opened by their shortcuts.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QtTest>
#include <fstream>
#include <sstream>

#include "assembly/data_swap.h"
#include "newsserver/news_server.h"
#include "nntp/engine_settings.h"
#include "nntp/manager.h"
#include "nntp/rate_limit.h"
#include "nzb/nzb_media.h"
#include "platform/profile.h"
#include "resources/resource_ids.h"
#include "support/fixtures.h"
#include "ui/common/qt_resources.h"
#include "ui/main/main_commands.h"
#include "ui/main/main_window.h"
#include "ui/main/speed_limit_control.h"
#include "ui/monitor/network_monitor.h"
#include "ui/monitor/stat_monitor.h"
#include "ui/options/channels_page.h"
#include "ui/options/options_dialog.h"
#include "ui/options/paths_page.h"
#include "ui/options/servers_page.h"
#include "ui_support.h"

using namespace quivern;
using namespace quivern::ui;

// The engine, the settings and the news server are built once in initTestCase and shared by every
// slot. Each slot sets the engine's server list it needs through SetServers or ReplaceServers
// before it opens a dialog.
class UiOptionsTest : public QObject {
    Q_OBJECT

private:
    test::TempDir m_tmp;
    std::unique_ptr<test::CTestSettings> m_settings;
    std::unique_ptr<newsserver::NewsServer> m_server;  // plain and TLS, at most 5 connections
    // The engine reference comes from GetNntpManager; cleanupTestCase drops it before
    // ReleaseEngineAndStore.
    RcPtr<CNNTPManager> m_engine;

    // The context carries the options, the engine and the program path. The dialog is returned
    // only if Initialise succeeds and is shown right away; otherwise the result is nullptr, which
    // callers check with QVERIFY.
    std::unique_ptr<COptionsDlg> Dialog(bool withAssoc = false) {
        TOptionsContext context{m_settings->options, m_engine, std::string(QUIVERN_BIN_DIR) + "/quivern", {}};
        // Setting makeDefaultProgram, here to a no-op, adds one more top-level page. The tree test
        // shows four pages instead of three, with the extra one at position 2.
        if (withAssoc) context.makeDefaultProgram = [] {};
        auto dialog = std::make_unique<COptionsDlg>(context);
        if (!dialog->Initialise()) return nullptr;
        dialog->show();
        return dialog;
    }
    template <class Page>
    static Page* Show(COptionsDlg& dialog) {
        // Selects and returns the first page of the requested type, as if it had been chosen in
        // the tree; returns nullptr if the dialog has no such page.
        for (CPropPageBase* p : dialog.Pages()) {
            if (auto* page = dynamic_cast<Page*>(p)) {
                dialog.SelectPage(page);
                return page;
            }
        }
        return nullptr;
    }
    // QLineEdit::setText emits textChanged but not textEdited. The page therefore sees only what
    // it picks up from textChanged or reads from the field later, not a keystroke.
    static void Edit(QLineEdit* edit, const QString& text) { edit->setText(text); }
    // As a person does: a click on the line (the view makes the row current before it selects it).
    static void SelectRow(CPropPage_Servers* page, int row) {
        QListView* list = page->List();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualRect(page->Model()->index(row, 0)).center());
    }
    // Host, port and TLS are set on whichever row is current, so a row must be selected or newly
    // made first.
    static void Fill(CPropPage_Servers* page, const QString& host, int port, bool tls = false) {
        Edit(page->HostEdit(), host);
        Edit(page->PortEdit(), QString::number(port));
        page->TlsCheck()->setChecked(tls);
    }
    std::vector<CServerEntry> EngineServers() {
        // The vector is sized by GetServerCount and filled index by index, so it keeps the
        // engine's order, which several tests check.
        std::vector<CServerEntry> out(m_engine->GetServerCount());
        for (std::size_t i = 0; i < out.size(); ++i)
            m_engine->GetServer(i, out[i]);
        return out;
    }
    void SetServers(const std::vector<std::pair<std::string, int>>& servers) {
        std::vector<CServerEntry> entries;
        for (const auto& [host, port] : servers) {
            CServerEntry e;
            // The entries are plain servers: no TLS, and an empty user and password.
            QVERIFY(e.SetServer(host, static_cast<std::uint16_t>(port), false, "", ""));
            entries.push_back(e);
        }
        m_engine->ReplaceServers(entries);
    }
    std::string ConfigText() {
        // Reads the whole Config.ini as the last Save wrote it, so tests can search it for
        // substrings.
        std::ifstream in(m_settings->options.m_configPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private slots:
    void initTestCase() {
        m_settings = std::make_unique<test::CTestSettings>(m_tmp.File("config"));
        QVERIFY(test::MakeTestCertificates(m_tmp.Path()));
        newsserver::NewsServerOptions o;
        o.tls = true;
        o.certFile = m_tmp.File("server.pem");
        o.keyFile = m_tmp.File("server.key");
        // The limit of five connections is what the channel probe reports when a larger count is
        // typed.
        o.maxConnections = 5;
        m_server = std::make_unique<newsserver::NewsServer>(o);
        std::string error;
        QVERIFY2(m_server->Start(&error), error.c_str());
        QVERIFY(GetNntpManager(m_engine));
        // The options are loaded against this engine, so every dialog starts from the engine's
        // current state.
        m_settings->options.Load(*m_engine, std::string(QUIVERN_BIN_DIR) + "/quivern");
    }
    void cleanupTestCase() {
        // The test's own engine reference is dropped before ReleaseEngineAndStore; the news server
        // is stopped last.
        m_engine = RcPtr<CNNTPManager>();
        ReleaseEngineAndStore();
        m_server->Stop();
    }

    void treeShowsThePagesAndNoPageUntilOneIsChosen_data() {
        QTest::addColumn<int>("language");
        QTest::newRow("German") << 1031;
        QTest::newRow("English") << 1033;
    }
    void treeShowsThePagesAndNoPageUntilOneIsChosen() {
        QFETCH(int, language);
        test::UseLanguage(static_cast<std::uint16_t>(language));
        auto dialog = Dialog();
        QVERIFY(dialog);
        QTreeWidget* tree = dialog->Tree();
        // Without the program hook there are three top-level pages, and the first is expanded with
        // two children.
        QCOMPARE(tree->topLevelItemCount(), 3);
        QCOMPARE(tree->topLevelItem(0)->text(0), Res(126));
        QVERIFY(tree->topLevelItem(0)->isExpanded());
        QCOMPARE(tree->topLevelItem(0)->childCount(), 2);
        QCOMPARE(tree->topLevelItem(0)->child(0)->text(0), Res(120));
        QCOMPARE(tree->topLevelItem(0)->child(1)->text(0), Res(127));
        QCOMPARE(tree->topLevelItem(1)->text(0), Res(128));
        QCOMPARE(tree->topLevelItem(2)->text(0), Res(139));
        // No page is current until one is chosen, which is why the other slots go through Show.
        QVERIFY(dialog->CurrentPage() == nullptr);
        auto withAssoc = Dialog(true);
        QCOMPARE(withAssoc->Tree()->topLevelItemCount(), 4);
        QCOMPARE(withAssoc->Tree()->topLevelItem(2)->text(0), Res(133));
        // Screenshots of every page on request.
        if (const char* dir = std::getenv("QUIVERN_SCREENSHOTS")) {
            // For the screenshots, a plain server and an unresolved line give the servers page
            // both kinds of row, and row 0 is selected so its fields are filled. The unresolved
            // line is cleared afterwards so later slots start without it.
            SetServers({{"127.0.0.1", m_server->Port()}});
            auto shots = Dialog(true);
            m_settings->options.m_unresolvedServerLines = {"news.gone.invalid;119;;;0;0;;0;;"};
            shots = Dialog(true);
            shots->resize(shots->size());
            int n = 0;
            for (CPropPageBase* page : shots->Pages()) {
                shots->SelectPage(page);
                if (auto* servers = dynamic_cast<CPropPage_Servers*>(page)) SelectRow(servers, 0);
                QCoreApplication::processEvents();
                shots->grab().save(QStringLiteral("%1/options_%2_%3.png").arg(dir).arg(language).arg(n++));
            }
            m_settings->options.m_unresolvedServerLines.clear();
            shots->reject();
        }
    }

    // New, fill in, move up, Apply: the engine's list and Config.ini follow; editing the user of
    // a TLS server that accepts certificate problems keeps the flag and its proxy.
    void serversAreEditedReorderedAndSaved() {
        test::UseLanguage(1033);
        CServerEntry tlsEntry;
        QVERIFY(
            tlsEntry.SetServer("localhost", static_cast<std::uint16_t>(m_server->TlsPort()), true, "u", "p"));
        tlsEntry.SetAcceptCertProblems(true);
        // The engine gets one TLS entry with user "u" and password "p" that accepts certificate
        // problems. The unresolved line adds a second row in the dialog without being an engine
        // server.
        m_engine->ReplaceServers({tlsEntry});
        m_settings->options.m_unresolvedServerLines = {"news.gone.invalid;119;;;0;0;;0;;"};
        auto dialog = Dialog();
        auto* page = Show<CPropPage_Servers>(*dialog);
        QCOMPARE(page->Model()->rowCount(), 2);
        // The unresolved line is shown as host:port at the start of row 1's text.
        QVERIFY(page->Model()->index(1).data().toString().startsWith("news.gone.invalid:119"));

        SelectRow(page, 0);
        QVERIFY(page->TlsCheck()->isChecked() && page->AcceptCheck()->isChecked());
        // The user is edited on row 0 before New is pressed; the result after Apply shows the edit
        // is kept.
        Edit(page->UserEdit(), "other");
        page->NewButton()->click();
        QCOMPARE(page->Model()->rowCount(), 3);
        // The new row shows Res(125) until it is filled in.
        QCOMPARE(page->Model()->index(2).data().toString(), Res(125));
        Fill(page, "127.0.0.1", m_server->Port());
        page->UpButton()->click();
        // Two Up clicks move the new row from position 2 to position 0, ahead of the TLS server
        // and the unresolved line.
        page->UpButton()->click();
        dialog->ApplyButton()->click();
        QVERIFY(!dialog->isVisible());

        auto servers = EngineServers();
        // The engine has two servers; the unresolved line stays only in the options, still as one
        // entry.
        QCOMPARE(servers.size(), std::size_t(2));
        QCOMPARE(servers[0].Host(), std::string("127.0.0.1"));
        QCOMPARE(servers[1].User(), std::string("other"));
        QVERIFY(servers[1].UseTls() && servers[1].AcceptCertProblems());
        QCOMPARE(m_settings->options.m_unresolvedServerLines.size(), std::size_t(1));
        QVERIFY(m_settings->options.Save());
        const std::string text = ConfigText();
        const auto first = text.find("127.0.0.1;" + std::to_string(m_server->Port()));
        // The TLS server's saved line carries the new user "other" with the old password "p". The
        // find order proves the new server is written first.
        const auto second = text.find("localhost;" + std::to_string(m_server->TlsPort()) + ";other;p;2;");
        QVERIFY2(first != std::string::npos && second != std::string::npos && first < second, text.c_str());
        QVERIFY(text.find("news.gone.invalid;119") != std::string::npos);

        // Remove the unresolved line and the first server; Close after leaving the page keeps it.
        dialog = Dialog();
        page = Show<CPropPage_Servers>(*dialog);
        SelectRow(page, 2);
        page->RemoveButton()->click();
        SelectRow(page, 0);
        page->RemoveButton()->click();
        Show<CPropPageChannelsDlg>(*dialog);
        // Leaving for another page and then rejecting still changes the engine and the options, so
        // the removals took effect when the page was left.
        dialog->reject();
        servers = EngineServers();
        QCOMPARE(servers.size(), std::size_t(1));
        QCOMPARE(servers[0].Host(), std::string("localhost"));
        QVERIFY(m_settings->options.m_unresolvedServerLines.empty());
    }

    // A saved server is picked by a click or the arrow keys, edited, accepted with its
    // certificate problems, and removed; none of it is refused as incorrect input.
    void savedServerIsEditedAndRemoved() {
        test::UseLanguage(1033);
        SetServers({{"127.0.0.1", m_server->Port()}, {"localhost", m_server->Port()}});
        auto dialog = Dialog();
        auto* page = Show<CPropPage_Servers>(*dialog);
        // At the start nothing is selected, so the fields and Remove are disabled.
        QVERIFY(!page->HostEdit()->isEnabled() && !page->RemoveButton()->isEnabled());

        SelectRow(page, 1);
        QCOMPARE(page->HostEdit()->text(), QStringLiteral("localhost"));
        QVERIFY(page->HostEdit()->isEnabled() && page->TlsCheck()->isEnabled());
        QVERIFY(page->RemoveButton()->isEnabled() && page->UpButton()->isEnabled());
        // Row 1 is the last row, so Down is disabled while Up is enabled.
        QVERIFY(!page->DownButton()->isEnabled());
        page->List()->setFocus();
        // Key_Up makes row 0 current through the keyboard, and the fields follow the current row.
        QTest::keyClick(page->List(), Qt::Key_Up);
        QCOMPARE(page->HostEdit()->text(), QStringLiteral("127.0.0.1"));
        Edit(page->UserEdit(), "someone");
        // Moving back by key shows row 1's own empty user, while "someone", typed for row 0, is
        // kept; servers[0] has it after Apply.
        QTest::keyClick(page->List(), Qt::Key_Down);
        QCOMPARE(page->HostEdit()->text(), QStringLiteral("localhost"));
        QCOMPARE(page->UserEdit()->text(), QString());
        QVERIFY(page->Model()->index(0).data().toString().contains("127.0.0.1"));
        page->TlsCheck()->click();
        Edit(page->PortEdit(), QString::number(m_server->TlsPort()));
        // The accept box is enabled once TLS is checked. Row 1 thus becomes a TLS server on the
        // server's TLS port that accepts certificate problems.
        QVERIFY(page->AcceptCheck()->isEnabled());
        page->AcceptCheck()->click();
        dialog->ApplyButton()->click();
        QVERIFY(!dialog->isVisible());
        auto servers = EngineServers();
        QCOMPARE(servers.size(), std::size_t(2));
        QCOMPARE(servers[0].User(), std::string("someone"));
        QVERIFY(servers[1].UseTls() && servers[1].AcceptCertProblems());
        QCOMPARE(servers[1].ServerPort(), m_server->TlsPort());

        dialog = Dialog();
        page = Show<CPropPage_Servers>(*dialog);
        SelectRow(page, 0);
        QCOMPARE(page->UserEdit()->text(), QStringLiteral("someone"));
        page->RemoveButton()->click();
        QCOMPARE(page->Model()->rowCount(), 1);
        // After a removal nothing is selected, and the fields and Remove are disabled again.
        QVERIFY(!page->HostEdit()->isEnabled() && !page->RemoveButton()->isEnabled());
        page->NewButton()->click();
        QCOMPARE(page->Model()->rowCount(), 2);
        SelectRow(page, 0);  // the new line was left empty: nothing to refuse
        QCOMPARE(page->HostEdit()->text(), QStringLiteral("localhost"));
        dialog->ApplyButton()->click();
        QVERIFY(!dialog->isVisible());
        servers = EngineServers();
        // The empty new row is dropped at Apply, which leaves the one remaining server.
        QCOMPARE(servers.size(), std::size_t(1));
        QCOMPARE(servers[0].Host(), std::string("localhost"));
    }

    // Refused input names the field that is wrong and keeps the dialog open with the input in
    // place and the focus in that field; a refused proxy leaves the entry without one.
    void refusedServerInputNamesTheField_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<bool>("proxy");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("message");
        QTest::addColumn<bool>("portIsWrong");  // else the host is
        QTest::addColumn<bool>("namesHost");    // the message quotes the host name
        // Each language gets four rows; the three proxy rows run in English only.
        for (const int language : {1031, 1033}) {
            const QByteArray in = language == 1031 ? " (German)" : " (English)";
            QTest::newRow("empty host" + in) << language << false << ""
                                             << "119" << 30392 << false << false;
            QTest::newRow("port 0" + in) << language << false << "127.0.0.1"
                                         << "0" << 30393 << true << false;
            // Both bad ports, 0 and 70000, get the same message, 30393.
            QTest::newRow("port over 65535" + in) << language << false << "127.0.0.1"
                                                  << "70000" << 30393 << true << false;
            QTest::newRow("unknown name" + in) << language << false << "news.does-not-exist.invalid"
                                               << "119" << 30394 << false << true;
        }
        QTest::newRow("empty proxy host") << 1033 << true << ""
                                          << "1080" << 30395 << false << false;
        QTest::newRow("proxy port empty") << 1033 << true << "127.0.0.1"
                                          << "" << 30396 << true << false;
        QTest::newRow("unknown proxy") << 1033 << true << "proxy.does-not-exist.invalid"
                                       << "1080" << 30397 << false << true;
    }
    void refusedServerInputNamesTheField() {
        QFETCH(int, language);
        QFETCH(bool, proxy);
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(int, message);
        QFETCH(bool, portIsWrong);
        QFETCH(bool, namesHost);
        test::UseLanguage(static_cast<std::uint16_t>(language));
        SetServers({{"127.0.0.1", m_server->Port()}});
        auto dialog = Dialog();
        auto* page = Show<CPropPage_Servers>(*dialog);
        SelectRow(page, 0);
        // The field is chosen from the two flags: it is the one whose input is wrong, and it must
        // end up with the focus.
        QLineEdit* field = portIsWrong ? (proxy ? page->ProxyPortEdit() : page->PortEdit())
                                       : (proxy ? page->ProxyHostEdit() : page->HostEdit());
        if (proxy) {
            // The proxy is switched on and set to SOCKS5 before its host and port are typed.
            page->ProxyCheck()->click();
            page->Socks5Radio()->click();
            Edit(page->ProxyHostEdit(), host);
            Edit(page->ProxyPortEdit(), port);
        } else {
            Edit(page->HostEdit(), host);
            Edit(page->PortEdit(), port);
        }
        QString text;
        // The next message box is answered with Ok and its text captured, so Apply's refusal does
        // not block the test.
        test::AnswerNextMessageBox(QMessageBox::Ok, &text);
        dialog->ApplyButton()->click();
        const auto id = static_cast<std::uint32_t>(message);
        // Messages that name the host get the typed host formatted in; the others are plain
        // resource texts.
        QCOMPARE(text, namesHost ? ResFormat(id, {FromQt(host)}) : Res(id));
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->focusWidget(), field);
        QCOMPARE(field->text(), portIsWrong ? port : host);
        dialog->reject();
        // After reject, the engine's entry still has its old port and no proxy, so refused input
        // never reaches the engine.
        QCOMPARE(EngineServers()[0].ServerPort(), m_server->Port());
        QCOMPARE(EngineServers()[0].ProxyKind(), static_cast<std::int32_t>(ProxyNone));
        // English is put back after the German rows.
        test::UseLanguage(1033);
    }

    // A new server starts with the usual port, which follows "Use SSL" until another one is typed;
    // a new entry left as it came is no error and stays out of the list.
    void newServerStartsWithTheUsualPort() {
        test::UseLanguage(1033);
        SetServers({});
        auto dialog = Dialog();
        auto* page = Show<CPropPage_Servers>(*dialog);
        page->NewButton()->click();
        // A new entry starts on port 119 with TLS off. Checking TLS switches the port to 563, and
        // unchecking it switches back to 119. A typed 8119 stays through a TLS toggle.
        QCOMPARE(page->PortEdit()->text(), QStringLiteral("119"));
        QTest::mouseClick(page->TlsCheck(), Qt::LeftButton);
        QVERIFY(page->TlsCheck()->isChecked());
        QCOMPARE(page->PortEdit()->text(), QStringLiteral("563"));
        QTest::mouseClick(page->TlsCheck(), Qt::LeftButton);
        QCOMPARE(page->PortEdit()->text(), QStringLiteral("119"));
        Edit(page->PortEdit(), "8119");
        QTest::mouseClick(page->TlsCheck(), Qt::LeftButton);
        QCOMPARE(page->PortEdit()->text(), QStringLiteral("8119"));
        // After three clicks TLS is on again and the port is back at 119. Apply still shows no
        // message and adds no server.
        Edit(page->PortEdit(), "119");
        dialog->ApplyButton()->click();  // nothing typed but the port: no message
        QVERIFY(!dialog->isVisible());
        QCOMPARE(EngineServers().size(), std::size_t(0));
    }

    // A real SOCKS5 proxy: a host only the proxy resolves is taken, and the channel test runs
    // through the proxy the page configured.
    void proxiedServerIsUsedByTheEngine() {
        // Microsocks runs a real SOCKS5 proxy locally; its port comes from Port().
        test::Microsocks proxy;
        QVERIFY2(proxy.Running(), "microsocks did not start");
        SetServers({});
        auto dialog = Dialog();
        auto* page = Show<CPropPage_Servers>(*dialog);
        page->NewButton()->click();
        Fill(page, "only-the-proxy-knows.invalid", 119);
        page->ProxyCheck()->click();
        page->Socks5Radio()->click();
        // The DNS check turns the first entry into ProxySocks5RemoteDns. The second entry, without
        // it, becomes ProxySocks5, as checked below.
        page->DnsCheck()->setChecked(true);
        Edit(page->ProxyHostEdit(), "127.0.0.1");
        Edit(page->ProxyPortEdit(), QString::number(proxy.Port()));
        page->NewButton()->click();
        Fill(page, "localhost", m_server->Port());
        page->ProxyCheck()->click();
        page->Socks5Radio()->click();
        Edit(page->ProxyHostEdit(), "127.0.0.1");
        Edit(page->ProxyPortEdit(), QString::number(proxy.Port()));
        // Up moves the localhost entry ahead, so servers[0] is the proxied localhost and
        // servers[1] is the host only the proxy can resolve.
        page->UpButton()->click();
        dialog->ApplyButton()->click();
        QVERIFY(!dialog->isVisible());
        auto servers = EngineServers();
        QCOMPARE(servers.size(), std::size_t(2));
        QCOMPARE(servers[0].ProxyKind(), static_cast<std::int32_t>(ProxySocks5));
        QCOMPARE(servers[1].Host(), std::string("only-the-proxy-knows.invalid"));
        QCOMPARE(servers[1].ProxyKind(), static_cast<std::int32_t>(ProxySocks5RemoteDns));

        // Clearing the server's connection records means Connections() counts only the probe's
        // connections.
        m_server->ClearRecords();
        dialog = Dialog();
        auto* channels = Show<CPropPageChannelsDlg>(*dialog);
        Edit(channels->ChannelsEdit(), "2");
        // The probe with 2 channels keeps the field at 2, which is under the server's limit of
        // five.
        channels->TestButton()->click();
        QCOMPARE(channels->ChannelsEdit()->text(), QStringLiteral("2"));
        QCOMPARE(static_cast<int>(m_server->Connections().size()), 2);  // came through the proxy
        dialog->reject();
    }

    // The limit typed in the options and in the main window's control reaches the engine at once
    // (downloads under way included) and the file at the next save.
    void speedLimitAppliesAtOnceAndIsStored() {
        test::UseLanguage(1031);
        auto dialog = Dialog();
        auto* page = Show<CPropPageChannelsDlg>(*dialog);
        // Under the German language set above, "2,5" is read as 2.5, and the global limiter gets
        // 2.5 × 1,000,000 = 2,500,000.
        Edit(page->SpeedLimitEdit(), "2,5");
        dialog->ApplyButton()->click();
        QCOMPARE(m_settings->options.m_speedLimitMBps, 2.5);
        QCOMPARE(CRateLimiter::Global().Rate(), std::uint64_t(2'500'000));

        QWidget window;
        // The control starts from the current option value of 2.5 and is owned by window.
        auto* control = new CSpeedLimitControl(m_settings->options, &window);
        window.show();
        QCOMPARE(control->value(), 2.5);
        control->setFocus();
        control->selectAll();
        // The locale's own string for 0.75 makes the separator match the language, and Return
        // commits the value, giving 750,000 at the limiter.
        QTest::keyClicks(control, control->locale().toString(0.75));
        QTest::keyClick(control, Qt::Key_Return);
        QCOMPARE(CRateLimiter::Global().Rate(), std::uint64_t(750'000));
        QVERIFY(m_settings->options.Save());
        CProfileFile ini(m_settings->options.m_configPath);
        QVERIFY(ini.Load());
        // Config.ini stores the value with a dot even though the display is German.
        QCOMPARE(ini.GetString("General", "SpeedLimitMBps", "", 100), std::string("0.75"));
        // 0 is no limit, shown as such.
        control->setValue(0);
        QCOMPARE(CRateLimiter::Global().Rate(), std::uint64_t(0));
        QCOMPARE(control->text(), Res(res::kStrSpeedNoLimit));
    }

    void channelProbe_data() {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("test");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("message");
        // With the server's limit of five: "test" with 8 drops to 5 and shows 30008 formatted with
        // 5. "Test" with 3 stays silent. "Recognize" with 8 sets 5 silently. Both unreachable rows
        // leave 8 and show 30007.
        QTest::newRow("test 8 of 5") << true << true << "8"
                                     << "5" << 30008;
        QTest::newRow("test 3 of 5") << true << true << "3"
                                     << "3" << 0;
        QTest::newRow("recognize 5") << true << false << "8"
                                     << "5" << 0;
        QTest::newRow("test, unreachable") << false << true << "8"
                                           << "8" << 30007;
        QTest::newRow("recognize, unreachable") << false << false << "8"
                                                << "8" << 30007;
    }
    void channelProbe() {
        QFETCH(bool, reachable);
        QFETCH(bool, test);
        QFETCH(QString, typed);
        QFETCH(QString, field);
        QFETCH(int, message);
        test::UseLanguage(1033);
        // UnusedPort supplies a port nothing listens on, for the unreachable rows.
        SetServers({{"127.0.0.1", reachable ? m_server->Port() : test::UnusedPort()}});
        auto dialog = Dialog();
        auto* page = Show<CPropPageChannelsDlg>(*dialog);
        Edit(page->ChannelsEdit(), typed);
        QString text;
        // A message box is answered only for rows that expect one.
        if (message != 0) test::AnswerNextMessageBox(QMessageBox::Ok, &text);
        (test ? page->TestButton() : page->RecognizeButton())->click();
        QCOMPARE(page->ChannelsEdit()->text(), field);
        if (message == 30008) QCOMPARE(text, ResFormat(30008, {5}));
        if (message == 30007) QCOMPARE(text, Res(30007));
        // Waiting until the probe's connections have ended lets the next row start with all five
        // server slots free.
        QTRY_COMPARE(m_server->ActiveConnections(), 0);
        dialog->reject();
    }

    void channelCountBelowOneIsRefused() {
        auto dialog = Dialog();
        auto* page = Show<CPropPageChannelsDlg>(*dialog);
        // 0 is refused with 30077, the dialog stays open and the stored count stays at least 1.
        Edit(page->ChannelsEdit(), "0");
        QString text;
        test::AnswerNextMessageBox(QMessageBox::Ok, &text);
        dialog->ApplyButton()->click();
        QCOMPARE(text, Res(30077));
        QVERIFY(dialog->isVisible());
        QVERIFY(m_settings->options.m_maxChannels >= 1);
        dialog->reject();
    }

    // A count above the most the settings may hold would start that many threads at the next
    // start: it is cut to the most, and the field shows what is kept.
    void channelCountAboveTheMostIsCut() {
        // The previous count is saved and put back so later slots keep it.
        const std::int32_t before = m_settings->options.m_maxChannels;
        auto dialog = Dialog();
        auto* page = Show<CPropPageChannelsDlg>(*dialog);
        Edit(page->ChannelsEdit(), "100000");
        dialog->ApplyButton()->click();
        // kMaxChannels is both stored and shown in the field.
        QCOMPARE(m_settings->options.m_maxChannels, CSavedOptions::kMaxChannels);
        QCOMPARE(page->ChannelsEdit()->text(), QString::number(CSavedOptions::kMaxChannels));
        dialog->reject();
        m_settings->options.m_maxChannels = before;
    }

    // Paths and language: what Apply stores, Config.ini's language key at once, and the
    // restart note only for folder changes while the channels run (letter case counts).
    void pathsAndLanguage() {
        test::UseLanguage(1033);
        CSavedOptions& o = m_settings->options;
        // The stored values are set directly so the dialog opens from a known state: a save root,
        // file-manager mode and no command.
        o.m_savePathRoot = "/data/Downloads";
        o.m_tcUse = false;
        o.m_tcCommand.clear();
        auto dialog = Dialog();
        auto* paths = Show<CPropPage_PathDlg>(*dialog);
        QCOMPARE(paths->SaveEdit()->text(), QStringLiteral("/data/Downloads"));
        // The trailing slash is typed on purpose; the temp root is stored without it, as
        // "/data/tmp".
        Edit(paths->TempEdit(), "/data/tmp/");
        // The file manager, or a command of the user's; its "..." chooses a program.
        QVERIFY(paths->FileManagerRadio()->isChecked() && !paths->CommandEdit()->isEnabled());
        paths->CommandRadio()->click();
        QVERIFY(paths->CommandEdit()->isEnabled());
        // The replaced chooser opens no file dialog. It returns a program only when called with
        // the title Res(142), so only that button's chooser fills the command.
        paths->chooseProgram = [](QWidget*, const QString& title, const QString&) {
            return title == Res(142) ? QStringLiteral("/opt/my files/fm") : QString();
        };
        // Clicks the button whose controlId property is 1042.
        for (auto* button : paths->findChildren<QPushButton*>()) {
            if (button->property("controlId").toInt() == 1042) button->click();
        }
        // The chosen program is stored in quotes and followed by %f.
        QCOMPARE(paths->CommandEdit()->text(), QStringLiteral("\"/opt/my files/fm\" %f"));
        // Desktop notifications are on as stored; turned off here.
        QVERIFY(o.m_notifications && paths->NotifyCheck()->isChecked());
        paths->NotifyCheck()->click();
        // The language page is chosen on the same dialog, so one Apply takes both pages.
        auto* language = Show<CPropPage_Languages>(*dialog);
        QVERIFY(language->List()->count() >= 2);
        const int english = language->List()->findText(QStringLiteral("English"), Qt::MatchStartsWith);
        QVERIFY(english >= 0);
        language->List()->setCurrentIndex(english);
        dialog->ApplyButton()->click();  // channels not running: no note
        QVERIFY(!dialog->isVisible());
        QCOMPARE(o.m_tempPathRoot, std::string("/data/tmp"));
        // Choosing the command radio is stored as m_tcUse.
        QVERIFY(o.m_tcUse);
        QVERIFY(!o.m_notifications);
        // Notifications are switched back on for later slots.
        o.m_notifications = true;
        QCOMPARE(o.m_tcCommand, std::string("\"/opt/my files/fm\" %f"));
        // Apply writes the language key to Config.ini at once, without a Save.
        QCOMPARE(GetPrivateProfileInt("General", "Language", 0, o.m_configPath), 1033LL);
        // Apply also gives the engine settings the new temp root.
        QCOMPARE(GetEngineSettings().tempPathRoot, std::string("/data/tmp"));

        // Start the channels (an availability check), then change the folder only in case.
        SetServers({{"127.0.0.1", m_server->Port()}});
        const std::string nzb = test::WriteNzb(m_tmp.File("c.nzb"), 1, 1, 100);
        CNzbMedia* media = nullptr;
        QVERIFY(OpenNzbMedia(nzb, &media));
        RcPtr<CNzbMedia> held = RcPtr<CNzbMedia>::Adopt(media);
        CTestReceiver window;
        InsertCursor cursor;
        // Queuing a check job makes the channels run, which ChannelsStarted confirms; the
        // receiver's handle gets the engine's messages.
        QVERIFY(m_engine->QueueJobs(media, media->m_parts[0], nullptr, window.Handle(), nullptr, nullptr,
                                    ModeCheck, cursor));
        QVERIFY(m_engine->ChannelsStarted());
        const struct {
            const char* save;
            bool note;
        } cases[] = {{"/data/Downloads", false}, {"/data/downloads", true}};
        for (const auto& c : cases) {
            dialog = Dialog();
            paths = Show<CPropPage_PathDlg>(*dialog);
            Edit(paths->SaveEdit(), c.save);
            (paths->CommandRadio()->isChecked() ? paths->FileManagerRadio() : paths->CommandRadio())
                ->setChecked(true);
            QString text;
            if (c.note) test::AnswerNextMessageBox(QMessageBox::Ok, &text);
            dialog->ApplyButton()->click();
            QCOMPARE(text, c.note ? Res(114) : QString());
            QCOMPARE(o.m_savePathRoot, std::string(c.save));
        }
        // The loop drains the receiver's messages until Take returns false.
        while (window.Take(500)) {
        }
    }

    // The first start opens the settings before anything else; Ctrl+, opens them again and
    // Ctrl+M shows and hides the network-usage window, which Escape hides as well.
    void shortcutsAndFirstStart() {
        test::UseLanguage(1033);
        test::CRecordingDesktop desktop;
        // The first-start flag is set and the unfinished jobs are cleared before the window is
        // built.
        m_settings->options.m_firstStart = true;
        m_settings->options.m_unfinishedJobs.clear();
        bool sawOptions = false;
        // The timer is armed before the window exists, so it is already polling whenever the
        // options dialog opens. Every 20 ms it checks for a modal COptionsDlg, then rejects the
        // first one found and stops and deletes itself.
        auto closeOptions = [&sawOptions] {
            auto* timer = new QTimer(qApp);
            QObject::connect(timer, &QTimer::timeout, [timer, &sawOptions] {
                if (auto* d = qobject_cast<COptionsDlg*>(QApplication::activeModalWidget())) {
                    sawOptions = true;
                    timer->stop();
                    timer->deleteLater();
                    d->reject();
                }
            });
            timer->start(20);
        };
        closeOptions();
        CQuivernDlg window(m_settings->options, desktop, std::string());
        window.show();
        QTRY_VERIFY(sawOptions);
        sawOptions = false;
        closeOptions();
        // Ctrl+, opens the options again, and a fresh timer closes them.
        QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(sawOptions);

        CNetworkMonitor* monitor = window.Monitor();
        QVERIFY(monitor && !monitor->isVisible());
        QTest::keyClick(&window, Qt::Key_M, Qt::ControlModifier);
        // Ctrl+M shows the window and activates its graph; a second press hides the window and
        // deactivates the graph.
        QVERIFY(monitor->isVisible() && monitor->Graph()->Active());
        QTest::keyClick(&window, Qt::Key_M, Qt::ControlModifier);
        QVERIFY(!monitor->isVisible() && !monitor->Graph()->Active());
        // A third press shows the window again so the Escape handling has something to hide.
        QTest::keyClick(&window, Qt::Key_M, Qt::ControlModifier);
        window.CancelHandling();  // Escape
        QVERIFY(!monitor->isVisible());
        // Escape hides only the network-usage window; the main window stays visible.
        QVERIFY(window.isVisible());
    }
};

QTEST_MAIN(UiOptionsTest)
#include "ui_options_test.moc"
