// The network-usage window and its graph: counts, totals and certificate texts from real TLS
// connections to the local news server with the test certificates, the reset when the last
// connection leaves, and the graph painted into an image.

#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QtTest>
#include <cstdlib>

#include "newsserver/news_server.h"
#include "nntp/net_monitor.h"
#include "support/fixtures.h"
#include "ui/common/qt_resources.h"
#include "ui/monitor/network_monitor.h"
#include "ui/monitor/stat_monitor.h"
#include "ui_support.h"

using namespace quivern;
using namespace quivern::ui;

class UiMonitorTest : public QObject {
    Q_OBJECT

private:
    test::TempDir m_tmp;
    // 200,000 'x' plus CRLF makes a 200,002-byte body for the one article every server holds, so
    // each fetch moves a large number of bytes through the monitor's totals.
    std::string m_body = std::string(200000, 'x') + "\r\n";

    // Starts a TLS-enabled server from "<cert>.pem" and "<cert>.key" in the temporary folder,
    // holding the one test article. A failed Start is only logged and the server is still
    // returned, so the failure shows up later when Connect returns an empty pointer.
    std::unique_ptr<newsserver::NewsServer> Server(const std::string& cert) {
        newsserver::NewsServerOptions o;
        o.tls = true;
        o.certFile = m_tmp.File(cert + ".pem");
        o.keyFile = m_tmp.File(cert + ".key");
        auto server = std::make_unique<newsserver::NewsServer>(o);
        server->AddArticle("<m1@test>", {"alt.test"}, "Subject: monitor", m_body);
        std::string error;
        if (!server->Start(&error)) qWarning("%s", error.c_str());
        return server;
    }
    // An open connection that fetched the article once.
    static RcPtr<CNntpSocket> Connect(int port, bool tls, bool acceptProblems = false) {
        CServerEntry entry;
        // Each of the three steps (SetServer, Open, FetchArticle) returns an empty pointer on
        // failure, which the tests check with QVERIFY. With acceptProblems false, a certificate
        // that fails verification makes the connection fail, as certificateProblemTexts expects.
        if (!entry.SetServer("localhost", static_cast<std::uint16_t>(port), tls, "", "")) return {};
        entry.SetAcceptCertProblems(acceptProblems);
        RcPtr<CNntpCallback> owner(new CNntpCallback());
        owner->InsertServer(entry, -1);
        RcPtr<CNntpSocket> socket(new CNntpSocket(owner.get()));
        if (!socket->Open()) return {};
        std::string_view article;
        if (!socket->FetchArticle("alt.test", "m1@test", nullptr, &article)) return {};
        return socket;
    }

    // Sums bytesSent over every connection the server has recorded; with tlsOnly set, only TLS
    // connections count. The sums, passed through SizeText, are what the two total labels must
    // show.
    static std::uint64_t Sent(const newsserver::NewsServer& server, bool tlsOnly) {
        std::uint64_t sent = 0;
        for (const auto& c : server.Connections()) {
            if (!tlsOnly || c.tls) sent += c.bytesSent;
        }
        return sent;
    }
    // Whether a pixel of `colour` lies in the rectangle.
    static bool Within(const QImage& image, const QRect& area, QRgb colour) {
        // QRect's right() and bottom() are inclusive, so for w = 395 the rectangle QRect(w - 3, 1,
        // 3, 6) scans columns 392 to 394 and rows 1 to 6.
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (image.pixel(x, y) == colour) return true;
            }
        }
        return false;
    }

private slots:
    void initTestCase() {
        // The certificates are made once for all slots, and the environment variable makes ca.pem
        // the trusted CA for every later connection, so the "server" certificate verifies.
        QVERIFY(test::MakeTestCertificates(m_tmp.Path()));
        ::setenv("QUIVERN_CA_FILE", m_tmp.File("ca.pem").c_str(), 1);
    }

    void countsTotalsAndCertificateOfTheFirstTlsConnection_data() {
        QTest::addColumn<int>("language");
        QTest::newRow("German") << 1031;
        QTest::newRow("English") << 1033;
    }
    void countsTotalsAndCertificateOfTheFirstTlsConnection() {
        QFETCH(int, language);
        test::UseLanguage(static_cast<std::uint16_t>(language));
        auto server = Server("server");
        CNetMonitorList list;
        CNetworkMonitor monitor(nullptr, &list);
        // Before any connection the cipher field shows Res(169), the same text that Reset puts
        // back later.
        QCOMPARE(monitor.CipherEdit()->text(), Res(169));
        // Clearing the tally first means the emptiness check at the end covers only this slot's
        // connections.
        CNntpSocket::ClearCertificateErrorTally();

        RcPtr<CNntpSocket> plain = Connect(server->Port(), false);
        RcPtr<CNntpSocket> tlsA = Connect(server->TlsPort(), true);
        RcPtr<CNntpSocket> tlsB = Connect(server->TlsPort(), true);
        QVERIFY(plain && tlsA && tlsB);
        list.AddConnection(plain.get());
        list.AddConnection(tlsA.get());
        list.AddConnection(tlsB.get());
        // tlsA is added twice; the count of 3 after the next Tick shows that the list ignores the
        // repeat.
        list.AddConnection(tlsA.get());  // no duplicates
        // Labels and edits change only on Tick, so every group of checks follows one.
        monitor.Tick();
        QCOMPARE(monitor.ConnectionsLabel()->text(), QStringLiteral("3"));
        QCOMPARE(monitor.TlsConnectionsLabel()->text(), QStringLiteral("2"));
        QCOMPARE(monitor.IssuerEdit()->text(), QStringLiteral("Quivern Test CA [DE] (Quivern Test)"));
        QCOMPARE(monitor.SubjectEdit()->text(), QStringLiteral("localhost [DE] (Quivern Test)"));
        const QString cipher = monitor.CipherEdit()->text();
        QVERIFY(!cipher.isEmpty() && cipher != Res(169));
        QCOMPARE(monitor.CertificateEdit()->toPlainText(), Res(30049));
        // Every byte the server sent arrived and was counted once (the server notes its sends
        // a moment after the client has them).
        QTRY_COMPARE(monitor.TotalLabel()->text(), ToQt(SizeText(Sent(*server, false))));
        // The TLS total counts only the bytes of tlsA and tlsB, not those of the plain connection.
        QTRY_COMPARE(monitor.TlsTotalLabel()->text(), ToQt(SizeText(Sent(*server, true))));
        const std::uint64_t sent = Sent(*server, false);
        QVERIFY(!monitor.windowTitle().contains(QStringLiteral("[0 ")));

        // Copy puts the four TLS texts on the clipboard; Reset clears them, not the totals.
        monitor.Copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), monitor.CipherEdit()->text() + "\n" +
                                                           monitor.IssuerEdit()->text() + "\n" +
                                                           monitor.SubjectEdit()->text() + "\n" + Res(30049));
        monitor.Reset();
        QCOMPARE(monitor.IssuerEdit()->text(), Res(169));
        QCOMPARE(monitor.TotalLabel()->text(), ToQt(SizeText(sent)));

        // When the last connection has left (the window hears it through its handle), the
        // certificate it showed stays in view, its server marked as ended.
        const QString tlsServer = QStringLiteral("localhost:%1").arg(server->TlsPort());
        // The sockets are closed first and then removed from the list. Removing plain and tlsB
        // leaves tlsA, so the server edit still names the TLS port.
        for (auto* s : {plain.get(), tlsA.get(), tlsB.get()})
            s->Close();
        list.RemoveConnection(tlsB.get());
        list.RemoveConnection(plain.get());
        monitor.Tick();
        QCOMPARE(monitor.ConnectionsLabel()->text(), QStringLiteral("1"));
        QCOMPARE(monitor.ServerEdit()->text(), tlsServer);
        // Overwriting the cipher means the QTRY below can only pass if removing the last
        // connection rewrites the field by itself, without a Tick.
        monitor.CipherEdit()->setText(QStringLiteral("stale"));
        list.RemoveConnection(tlsA.get());
        QTRY_COMPARE(monitor.CipherEdit()->text(), cipher);
        monitor.Tick();
        QCOMPARE(monitor.ConnectionsLabel()->text(), QStringLiteral("0"));
        QCOMPARE(monitor.ServerEdit()->text(), ResFormat(30398, {FromQt(tlsServer)}));
        QCOMPARE(monitor.IssuerEdit()->text(), QStringLiteral("Quivern Test CA [DE] (Quivern Test)"));
        QCOMPARE(monitor.CertificateEdit()->toPlainText(), Res(30049));
        QTRY_COMPARE(monitor.TotalLabel()->text(), ToQt(SizeText(Sent(*server, false))));
        // The tally stays empty because ca.pem verifies the server certificate on every connection
        // made here.
        QVERIFY(CNntpSocket::CertificateErrorTally().empty());
        // Reset forgets it.
        monitor.Reset();
        // After Reset, a Tick with no connections leaves both the cipher and the server field at
        // the empty-state text.
        monitor.Tick();
        QCOMPARE(monitor.CipherEdit()->text(), Res(169));
        QCOMPARE(monitor.ServerEdit()->text(), Res(169));

        // A connection that opens, downloads and ends between two ticks is seen all the same.
        RcPtr<CNntpSocket> quick = Connect(server->TlsPort(), true);
        QVERIFY(quick);
        list.AddConnection(quick.get());
        quick->Close();
        // The connection is removed before any Tick, yet the following Tick still shows its
        // server, subject and cipher.
        list.RemoveConnection(quick.get());
        monitor.Tick();
        QCOMPARE(monitor.ServerEdit()->text(), ResFormat(30398, {FromQt(tlsServer)}));
        QCOMPARE(monitor.SubjectEdit()->text(), QStringLiteral("localhost [DE] (Quivern Test)"));
        QCOMPARE(monitor.CipherEdit()->text(), cipher);
    }

    // The verification problems of the test certificates each have their own text.
    void certificateProblemTexts_data() {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<int>("text");
        QTest::newRow("self-signed") << "selfsigned" << 30074;
        QTest::newRow("expired") << "expired" << 30051;
        QTest::newRow("other host") << "wronghost" << 30073;
        QTest::newRow("unknown issuer") << "server" << 30072;
    }
    void certificateProblemTexts() {
        QFETCH(QString, cert);
        QFETCH(int, text);
        test::UseLanguage(1033);
        // For the "server" row only, the CA file points at selfsigned.pem, so the otherwise valid
        // server certificate has an issuer the client does not know. ca.pem is put back right
        // after both connects.
        if (text == 30072) ::setenv("QUIVERN_CA_FILE", m_tmp.File("selfsigned.pem").c_str(), 1);
        auto server = Server(cert.toStdString());
        CNetMonitorList list;
        CNetworkMonitor monitor(nullptr, &list);
        CNntpSocket::ClearCertificateErrorTally();
        // Without the accept flag, each of the four certificates must make Connect fail; the
        // second Connect accepts the problem so the texts can be read.
        QVERIFY(!Connect(server->TlsPort(), true, false));  // refused without the accept flag
        RcPtr<CNntpSocket> accepted = Connect(server->TlsPort(), true, true);
        ::setenv("QUIVERN_CA_FILE", m_tmp.File("ca.pem").c_str(), 1);
        QVERIFY(accepted);
        list.AddConnection(accepted.get());
        monitor.Tick();
        // The certificate edit is split into lines so the expected text must match a whole line,
        // and Res(30055) must not appear as any line.
        const QStringList lines = monitor.CertificateEdit()->toPlainText().split('\n');
        QVERIFY2(lines.contains(Res(static_cast<std::uint32_t>(text))), qPrintable(lines.join(" | ")));
        QVERIFY(!lines.contains(Res(30055)));
        accepted->Close();
        list.RemoveConnection(accepted.get());
    }

    void graphPaintsAsDrawn() {
        CStatMonitor graph;
        graph.resize(395, 97);
        graph.InitGraph();
        // For a 395-by-97 widget, InitGraph sets the capacity to 80 samples.
        QCOMPARE(graph.Capacity(), 80);
        const int w = 395, h = 97;
        // render draws into a fresh RGB32 image of the widget's size, so single pixels can be read
        // back and compared.
        auto render = [&] {
            QImage image(w, h, QImage::Format_RGB32);
            QPainter p(&image);
            graph.Render(p, w, h);
            return image;
        };
        for (int i = 0; i < 100; ++i)
            graph.AddSample(i % 7 == 0 ? 0 : 5000);
        QCOMPARE(static_cast<int>(graph.Samples().size()), 80);
        // Inactive: black only.
        const QImage black = render();
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x)
                QCOMPARE(black.pixel(x, y), qRgb(0, 0, 0));
        }

        graph.SetActive(true);
        // Once active and cleared, the next three samples are the only ones drawn.
        graph.ClearSamples();
        QCOMPARE(graph.AddSample(0), 0u);
        QCOMPARE(graph.AddSample(0), 0u);
        // The average of the non-zero samples: 128,000 bytes are 1000 kbps, not 500.
        QCOMPARE(graph.AddSample(128000), 1000u);
        QImage image = render();
        const QRgb curve = qRgb(0, 255, 0);
        // 128,000 is the largest sample, so the curve's newest point reaches the top rows at the
        // right edge.
        QVERIFY(Within(image, QRect(w - 3, 1, 3, 6), curve));  // the newest, the maximum, from the top
        QCOMPARE(image.pixel(w - 8, h - 1), curve);            // zeros on the bottom line
        QCOMPARE(image.pixel(w - 10, h - 1), curve);
        // QRect(0, h - 1, w - 12, 1) covers columns 0 to 382 of the bottom row; with only three
        // samples, no curve pixel may lie there.
        QVERIFY(!Within(image, QRect(0, h - 1, w - 12, 1), curve));  // nothing older
        // With one non-zero sample the average equals the maximum: h - 128000 * h / 128000 = 0,
        // the top row.
        QCOMPARE(image.pixel(220, 0), qRgb(255, 255, 0));            // average line at the top
        QCOMPARE(image.pixel(220, h - 1), qRgb(0, 128, 0));          // grid only
        QCOMPARE(image.pixel(220, h - 5), qRgb(0, 0, 0));
        QCOMPARE(image.pixel(10, 10), qRgb(0, 198, 0));              // the "Max" label's field
        QCOMPARE(image.pixel(w - 140, h / 2 - 6), qRgb(198, 0, 0));  // the "In" label's field

        // 64,000 and 128,000: the average 96,000 lies at h - 96000 * h / 128000.
        graph.AddSample(64000);
        image = render();
        // Integer arithmetic gives 96000 * 97 / 128000 = 72, so averageY = 97 - 72 = 25. The two
        // neighbour checks show the average line is one pixel thick.
        const int averageY = h - static_cast<int>(96000LL * h / 128000);
        QCOMPARE(image.pixel(220, averageY), qRgb(255, 255, 0));
        QVERIFY(image.pixel(220, averageY - 1) != qRgb(255, 255, 0));
        QVERIFY(image.pixel(220, averageY + 1) != qRgb(255, 255, 0));
    }

    // Pictures of the window in both languages, on request (QUIVERN_SCREENSHOTS=folder).
    void screenshots() {
        const char* dir = std::getenv("QUIVERN_SCREENSHOTS");
        // The variable names the output folder; without it the slot is skipped.
        if (dir == nullptr) QSKIP("QUIVERN_SCREENSHOTS not set");
        auto server = Server("server");
        for (const int language : {1031, 1033}) {
            test::UseLanguage(static_cast<std::uint16_t>(language));
            CNetMonitorList list;
            CNetworkMonitor monitor(nullptr, &list);
            RcPtr<CNntpSocket> tls = Connect(server->TlsPort(), true);
            QVERIFY(tls);
            list.AddConnection(tls.get());
            monitor.ShowMonitor();
            for (int i = 0; i < 30; ++i) {
                // 40,000 + (i * 7919) % 90000 gives 30 varied samples between 40,000 and 129,999,
                // so the picture shows an uneven curve.
                monitor.Graph()->AddSample(static_cast<std::uint64_t>(40000 + (i * 7919) % 90000));
            }
            monitor.Tick();
            // processEvents lets the window lay out and paint what Tick set before grab copies it.
            QCoreApplication::processEvents();
            QVERIFY(!monitor.windowTitle().contains(QStringLiteral("[0 ")));
            monitor.grab().save(QStringLiteral("%1/monitor_%2.png").arg(dir).arg(language));
            tls->Close();
            list.RemoveConnection(tls.get());
            // After the connection: the kept certificate, marked as ended.
            monitor.Tick();
            QCoreApplication::processEvents();
            monitor.grab().save(QStringLiteral("%1/monitor_%2_ended.png").arg(dir).arg(language));
        }
    }
};

QTEST_MAIN(UiMonitorTest)
#include "ui_monitor_test.moc"
