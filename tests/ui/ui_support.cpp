/*
 * Helpers the window tests share: a settings store loaded from the test's own folder, NZB writing,
 * pointing the engine at a local news server, answering message boxes, screenshots and switching
 * language. Each pending message-box answer is a QTimer child of the application carrying one
 * object name. That lets ForgetMessageBoxAnswers find and drop them all. Each timer polls every 20
 * ms and deletes itself once it answers or its time runs out.
 */
#include "ui_support.h"

#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <fstream>

#include "nntp/engine_settings.h"
#include "nntp/manager.h"
#include "platform/resources.h"
#include "ui/common/qt_resources.h"

namespace quivern::test {

CTestSettings::CTestSettings(const std::string& configHome) {
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    RcPtr<CNntpCallback> servers(new CNntpCallback());
    options.Load(*servers, std::string(QUIVERN_BIN_DIR) + "/quivern");
    // A test that wants the first start's settings dialog says so.
    options.m_firstStart = false;
}

std::string WriteNzb(const std::string& path, int files, int articles, std::uint32_t bytes,
                     const std::string& subjectPrefix) {
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nzb "
           "xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
    for (int f = 1; f <= files; ++f) {
        // Each file gets its own date, 1700000000 plus its number, and a subject such as
        // "file2.bin (1/3)" for f = 2, articles = 3.
        out << "<file poster=\"Tester &lt;t@example.com&gt;\" date=\"" << 1700000000 + f << "\" subject=\""
            << subjectPrefix << f << ".bin (1/" << articles
            << ")\">\n<groups><group>alt.binaries.test</group>"
            << "<group>alt.test.other</group></groups>\n<segments>\n";
        for (int s = 1; s <= articles; ++s)
            out << "<segment bytes=\"" << bytes << "\" number=\"" << s << "\">f" << f << "s" << s
                << "@test</segment>\n";
        out << "</segments>\n</file>\n";
    }
    out << "</nzb>\n";
    return path;
}

bool UseLocalServer(CSavedOptions& options, int port, int channels, const std::string& downloads,
                    const std::string& temp, RcPtr<CNNTPManager>& engine) {
    options.m_savePathRoot = downloads;
    std::filesystem::create_directories(downloads);
    TEngineSettings settings;
    settings.maxChannels = channels;
    settings.savePathRoot = downloads;
    settings.tempPathRoot = temp;
    SetEngineSettings(settings);
    CServerEntry entry;
    // The settings above are applied even when this fails, that is, when no engine is had or the
    // address is refused.
    if (!GetNntpManager(engine) ||
        !entry.SetServer("127.0.0.1", static_cast<std::uint16_t>(port), false, "", ""))
        return false;
    engine->ReplaceServers({entry});
    return true;
}

namespace {
constexpr const char* kAnswerTimerName = "quivernTestBoxAnswer";
}

void AnswerNextMessageBox(QMessageBox::StandardButton button, QString* text, int timeoutMs, QString picture,
                          std::function<void()> then) {
    auto* timer = new QTimer(qApp);
    timer->setObjectName(kAnswerTimerName);
    timer->setInterval(20);
    QElapsedTimer waited;
    waited.start();
    // The lambda holds a copy of waited, so elapsed time counts from this call, not from each
    // tick.
    QObject::connect(timer, &QTimer::timeout, [timer, waited, button, text, timeoutMs, picture, then] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            // With no box by then, the timer ends quietly and nothing is answered.
            if (waited.elapsed() > timeoutMs) {
                timer->stop();
                timer->deleteLater();
            }
            return;
        }
        // Stopped before clicking, so no later tick answers this box again or a box opened by
        // `then`.
        timer->stop();
        timer->deleteLater();
        if (text != nullptr) *text = box->text();
        if (!picture.isEmpty()) box->grab().save(picture);
        if (QAbstractButton* b = box->button(button)) {
            b->click();
        } else {
            // When the box lacks that button, it is closed as rejected instead.
            box->reject();
        }
        if (then) then();
    });
    timer->start();
}

void ForgetMessageBoxAnswers() {
    // Only direct children with the marker name, so other application timers keep running.
    for (QTimer* timer : qApp->findChildren<QTimer*>(kAnswerTimerName, Qt::FindDirectChildrenOnly)) {
        timer->stop();
        timer->deleteLater();
    }
}

void Shot(QWidget& w, const std::string& name) {
    if (const char* dir = std::getenv("QUIVERN_SCREENSHOTS"))
        w.grab().save(QString::fromStdString(std::string(dir) + "/" + name));
}

void UseLanguage(std::uint16_t languageId) {
    // German uses the built-in resources (a null source); any other id loads the English library
    // beside the test programs.
    if (languageId == kLangGerman)
        SetResourceSource(nullptr);
    else
        SetResourceSource(CResourceLibrary::Open(std::string(QUIVERN_BIN_DIR) + "/quivern_enu.so"));
    // Qt's own texts follow, as at start-up.
    ui::UseLanguageInQt(CurrentResourceLanguage());
}

}  // namespace quivern::test
