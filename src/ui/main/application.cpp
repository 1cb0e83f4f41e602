#include "ui/main/application.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "app/language.h"
#include "app/registration.h"
#include "assembly/data_swap.h"
#include "config/saved_options.h"
#include "nntp/engine_settings.h"
#include "nntp/manager.h"
#include "nntp/watchdog.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/single_instance.h"
#include "platform/text.h"
#include "resources/resource_ids.h"
#include "ui/common/desktop_services.h"
#include "ui/common/qt_resources.h"
#include "ui/main/main_window.h"
#include "ui/options/options_dialog.h"

namespace quivern::ui {
namespace {

void ShowError(std::uint32_t id) {
    QMessageBox::critical(nullptr, DialogTitle(res::kDlgMain), Res(id));
}

bool HasDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// "/register" and "/unregister": the desktop entry of this program for this user (for everyone
// when run as root). Needs no window unless there is a failure to tell.
int RunCommandForm(int argc, char** argv, StartKind kind) {
    const std::string program = CurrentProgramPath();
    const std::optional<std::string> folder = RegistrationDataFolder();
    if (kind == StartKind::Unregister) {
        if (folder) UnregisterShellEntries(program, *folder);
        return 0;
    }
    const TRegistrationResult result = RegisterCurrentProgram();
    if (result.ok) return 0;
    // A folder this user may not write: registering as root (for everyone) is the way out.
    const bool denied = result.error == EACCES || result.error == EPERM || result.error == EROFS;
    const std::uint32_t message =
        denied && ::geteuid() != 0 ? res::kStrRegistrationDenied : res::kStrRegistrationFailed;
    const std::string text = result.unsafeForRoot ? FormatText(LoadString(res::kStrRegistrationUnsafeForRoot),
                                                               {DisplayName(result.detail)})
                                                  : LoadString(message);
    std::fprintf(stderr, "%s\n", text.c_str());
    if (HasDisplay()) {
        QApplication app(argc, argv);
        UseLanguageInQt(CurrentResourceLanguage());
        QMessageBox::critical(nullptr, DialogTitle(res::kDlgMain), ToQt(text));
    }
    return 1;
}

// A later start hands its file to the first instance. A file that cannot be handed over (missing,
// no NZB file, refused) or a first instance that does not answer is told, and the start fails.
int HandOffToFirstInstance(int argc, char** argv, const InstanceLocation& location,
                           const StartCommand& command) {
    if (command.kind != StartKind::Path) return 0;
    const StartPathCheck checked = CheckStartPath(command.path);
    std::string text;
    if (checked.messageId != 0) {
        text = DisplayName(command.path) + ": " + LoadString(static_cast<std::uint32_t>(checked.messageId));
    } else {
        const HandOffResult result = HandOff(location, checked.path);
        if (result == HandOffResult::Accepted) return 0;
        text = FormatText(
            LoadString(result == HandOffResult::Refused ? res::kStrHandOffRefused : res::kStrHandOffNoAnswer),
            {DisplayName(checked.path)});
    }
    std::fprintf(stderr, "quivern: %s\n", text.c_str());
    if (HasDisplay()) {
        QApplication app(argc, argv);
        UseLanguageInQt(CurrentResourceLanguage());
        QMessageBox::critical(nullptr, DialogTitle(res::kDlgMain), ToQt(text));
    }
    return 1;
}

// On the very first start, when this program's entry is registered: the offer to become the
// desktop's default NZB program. A desktop that cannot tell is not asked.
void OfferDefaultNzbProgram() {
    const std::string program = CurrentProgramPath();
    if (!IsRegistered(program)) return;
    const std::optional<std::string> current = QueryDefaultNzbHandler();
    if (!current || *current == DesktopEntryIdFor(program)) return;
    if (QMessageBox::question(nullptr, DialogTitle(res::kDlgMain), Res(res::kStrDefaultProgramQuestion),
                              QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
        MakeDefaultNzbHandler(program);
}

}  // namespace

int RunQuivern(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // TLS writes go through write(2): a server that hangs up must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    SelectUserInterfaceLanguage();

    // One first instance per user session; a later start hands its file over and ends, without
    // ever connecting to the display.
    const StartCommand command = ParseCommandLine(argc, argv);
    // The command form touches no instance state: it also works while a first instance runs.
    if (command.kind == StartKind::Register || command.kind == StartKind::Unregister)
        return RunCommandForm(argc, argv, command.kind);
    std::optional<CInstanceServer> instance;
    if (const auto location = InstanceLocationForCurrentProgram()) {
        instance.emplace(*location);
        if (!instance->Acquire()) return HandOffToFirstInstance(argc, argv, *location, command);
        instance->StartListening();
    }

    QApplication app(argc, argv);
    // Qt's own buttons and dialogs speak the language of the resource set in use.
    UseLanguageInQt(CurrentResourceLanguage());
    QApplication::setApplicationName(QStringLiteral("quivern"));
    QApplication::setDesktopFileName(QStringLiteral("quivern"));
    app.setWindowIcon(ResIcon(res::kImgApp));

    std::string startupPath;
    if (command.kind == StartKind::Path) {
        const StartPathCheck checked = CheckStartPath(command.path);
        if (checked.messageId != 0) ShowError(static_cast<std::uint32_t>(checked.messageId));
        startupPath = checked.path;
    }
    if (IsElevatedStartOnBehalfOfAnotherUser()) {
        if (QMessageBox::warning(nullptr, DialogTitle(res::kDlgMain), Res(res::kStrElevatedStart),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return 0;
    }

    RcPtr<CNNTPManager> engine;
    if (!GetNntpManager(engine)) {
        ShowError(res::kStrEngineMissing);
        return 1;
    }
    int exitCode = 0;
    {
        CSavedOptions options;
        if (!options.Load(*engine) || options.m_configPath.empty()) {
            const std::string text = options.LoadFailureText();
            std::fprintf(stderr, "quivern: %s\n", text.c_str());
            QMessageBox::critical(nullptr, DialogTitle(res::kDlgMain), ToQt(text));
            return 1;
        }
        // Values the settings could not use are named; the file keeps them as written.
        for (const auto& problem : options.m_loadProblems)
            std::fprintf(stderr, "quivern: %s\n", problem.c_str());
        if (options.m_maxChannelsInvalid)
            std::fprintf(stderr, "quivern: %d channels are used until the number is set in the options\n",
                         options.m_maxChannels);
        PushEngineSettings(options);
        if (options.m_firstStart) OfferDefaultNzbProgram();
        if (!CStalledReadWatchdog::Start()) return 1;

        auto desktop = MakeSystemDesktopServices();
        {
            CQuivernDlg window(options, *desktop, startupPath);
            QObject::connect(&window, &CQuivernDlg::ended, &app, [] { QApplication::quit(); });
            window.show();
            // Files handed over by later starts, also those that came while this one started.
            if (instance) instance->SetTargetWindow(window.Handle());
            exitCode = app.exec();
            if (instance) instance->SetTargetWindow(0);
        }
        if (instance) instance->Stop();
        CStalledReadWatchdog::Stop();
        // Every job has ended; the channels and the store let go of their last references.
        engine = RcPtr<CNNTPManager>();
        ReleaseEngineAndStore();
    }  // the settings are written here
    return exitCode;
}

}  // namespace quivern::ui
