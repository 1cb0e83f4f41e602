#include "ui/common/desktop_services.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include "app/desktop_notify.h"

namespace quivern::ui {
namespace {

constexpr const char* kLauncherPath = "/org/quivern/LauncherEntry";

// What the launcher shows: progress (or none) and the error state.
struct TLauncherState {
    std::optional<double> progress;
    bool urgent = false;
};

class CSystemDesktopServices final : public IDesktopServices {
public:
    CSystemDesktopServices() {
        m_throttle.setInterval(kLauncherIntervalMs);
        QObject::connect(&m_throttle, &QTimer::timeout, &m_throttle, [this] {
            if (m_pending)
                SendPending();
            else
                m_throttle.stop();
        });
    }
    ~CSystemDesktopServices() override {
        // The last state always goes out, also when the program ends within the interval.
        if (m_pending) SendPending();
    }

    // Progress arrives with every finished article, dozens of times a second; the launcher gets
    // at most one signal per interval: a change after a quiet interval at once, later changes
    // gathered and the newest sent when the interval ends.
    void SetLauncherProgress(std::optional<double> progress, bool urgent) override {
        m_pending = TLauncherState{progress, urgent};
        if (m_throttle.isActive()) return;
        SendPending();
        m_throttle.start();
    }

    bool SetShutdownBlock(const QString& reason) override {
        // A new reason takes a new inhibitor; the old one goes once the new one is held.
        QDBusUnixFileDescriptor previous = m_inhibitor;
        m_inhibitor = QDBusUnixFileDescriptor();
        if (!reason.isEmpty()) {
            QDBusConnection bus = QDBusConnection::systemBus();
            if (bus.isConnected()) {
                QDBusMessage call =
                    QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                   "org.freedesktop.login1.Manager", "Inhibit");
                call << QString("shutdown:sleep") << QString("Quivern") << reason << QString("block");
                QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 2000);
                if (reply.isValid()) m_inhibitor = reply.value();
            }
        }
        // Dropping the last copy of the descriptor closes it, which lifts that block.
        previous = QDBusUnixFileDescriptor();
        return m_inhibitor.isValid();
    }

    bool OpenPath(const QString& path) override { return QProcess::startDetached("xdg-open", {path}); }

    bool ShowInFileManager(const QString& path) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected() && bus.interface() != nullptr &&
            bus.interface()->isServiceRegistered("org.freedesktop.FileManager1")) {
            QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                               "/org/freedesktop/FileManager1",
                                                               "org.freedesktop.FileManager1", "ShowItems");
            call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
            const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
            if (reply.type() == QDBusMessage::ReplyMessage) return true;
        }
        const QFileInfo info(path);
        return OpenPath(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
    }

    bool StartProgram(const QString& program, const QStringList& arguments) override {
        return QProcess::startDetached(program, arguments);
    }

    void Notify(const QString& summary, const QString& body, bool failure) override {
        // Sent from a thread of its own, with a bounded wait: the interface never waits for it.
        CDesktopNotifier::System().Notify(summary.toStdString(), body.toStdString(), failure);
    }

private:
    static constexpr int kLauncherIntervalMs = 100;

    void SendPending() {
        const TLauncherState state = *m_pending;
        m_pending.reset();
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        QDBusMessage signal =
            QDBusMessage::createSignal(kLauncherPath, "com.canonical.Unity.LauncherEntry", "Update");
        QVariantMap props;
        props.insert("progress", state.progress.value_or(0.0));
        props.insert("progress-visible", state.progress.has_value());
        props.insert("urgent", state.urgent);
        signal << QString("application://") + kDesktopFileName << props;
        bus.send(signal);
    }

    QDBusUnixFileDescriptor m_inhibitor;
    QTimer m_throttle;
    std::optional<TLauncherState> m_pending;
};

}  // namespace

std::unique_ptr<IDesktopServices> MakeSystemDesktopServices() {
    return std::make_unique<CSystemDesktopServices>();
}

}  // namespace quivern::ui
