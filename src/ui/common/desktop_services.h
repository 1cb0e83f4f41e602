#pragma once
// What the windows ask of the desktop, behind one small interface so that tests can watch the
// calls: the launcher's progress and attention state, a shut-down inhibitor while work runs,
// opening files and folders, and notifications. The system implementation speaks D-Bus (launcher entry on the
// session bus, logind on the system bus, the file manager's ShowItems) and starts programs with
// argument lists. Without a bus each service does nothing and says nothing.

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace quivern::ui {

class IDesktopServices {
public:
    virtual ~IDesktopServices() = default;

    // Progress 0..1 shown on the launcher, or none (hidden); urgent marks the error state. The
    // system implementation sends at most ten signals a second, and always the newest state.
    virtual void SetLauncherProgress(std::optional<double> progress, bool urgent) = 0;
    // Blocks shut-down and sleep with the given reason (replacing an earlier block), or lifts the
    // block (empty reason). Returns whether a block is held afterwards.
    virtual bool SetShutdownBlock(const QString& reason) = 0;
    // Opens a file or folder with the program the desktop associates with it.
    virtual bool OpenPath(const QString& path) = 0;
    // Shows a file selected in the file manager, else opens its folder.
    virtual bool ShowInFileManager(const QString& path) = 0;
    // Starts a program found on PATH (or given with its path) with an argument list; false when
    // it cannot be started.
    virtual bool StartProgram(const QString& program, const QStringList& arguments) = 0;
    // A desktop notification (org.freedesktop.Notifications); `failure` marks it critical. It is
    // sent in the background: the call returns at once, and without a notification service
    // nothing happens.
    virtual void Notify(const QString& summary, const QString& body, bool failure) = 0;
};

// The desktop file the launcher entry refers to.
inline constexpr const char* kDesktopFileName = "quivern.desktop";

std::unique_ptr<IDesktopServices> MakeSystemDesktopServices();

}  // namespace quivern::ui
