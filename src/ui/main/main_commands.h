#pragma once
// The commands of the main window: the menu bar, the shortcut table with its keyboard filter,
// the recent-files menu, the context-help mode with its F1 markers and help requests, and the
// small dialogs run from the menu (About, help summary). Page operations go to the current
// tab's page.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <cstdint>
#include <vector>

#include "app/registration.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

class QMenu;
class QToolButton;

namespace quivern::ui {

class CQuivernDlg;
class CUpdateCommand;

class CMainCommands final : public QObject {
    Q_OBJECT

public:
    explicit CMainCommands(CQuivernDlg& window);
    ~CMainCommands() override;

    // Runs a command of the menu bar or the shortcut table.
    void Run(std::uint32_t command);
    // The settings dialog, modal; also opened by the window at the very first start. With
    // `newServer` it opens on the servers page, with a new line to fill in when there is none.
    void OpenOptions(bool newServer = false);
    static constexpr std::uint32_t kSettingsCommand = res::kCmdSettings;
    static constexpr std::uint32_t kNetworkCommand = res::kCmdNetwork;
    // The key press as a shortcut when one is allowed now; true when it was one.
    bool TranslateShortcut(const QKeyEvent& event);

    bool HelpMode() const;
    void SetHelpMode(bool on);
    // A help request for a control or command id (asks to switch the mode on when it is off).
    void RequestHelp(std::uint32_t id);
    void ShowHelp(int topic);

    // Walks a menu before it opens: F1 markers, the help item's text, the Close item's text.
    void PrepareMenu(QMenu* menu);
    QMenu* FileMenu() const { return m_fileMenu; }
    QMenu* MenuOf(std::uint32_t command) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildMenus();
    void BuildRecentMenu();
    void RunModal(QDialog* dialog);
    // Tells the user what the file-association button did.
    void ReportDefaultProgram(const TDefaultProgramResult& result);
    std::uint32_t ControlIdAt(QWidget* widget) const;
    // Mouse events of any menu: a right-button release on an item is a help request in help mode.
    bool MenuMouseEvent(QMenu* menu, QEvent* event);

    CQuivernDlg& m_window;
    std::vector<TShortcut> m_shortcuts;
    QMenu* m_fileMenu = nullptr;
    std::vector<QMenu*> m_menus;
    QToolButton* m_helpButton = nullptr;
    CUpdateCommand* m_update = nullptr;  // child of the window
    bool m_helpPointer = false;          // the next click asks for help
    // The menu whose right-button release is a choice: pressed in it, or dragged into it.
    QPointer<QMenu> m_rightArmed;
    QPoint m_menuOpenedAt;  // the pointer when the last menu opened
};

}  // namespace quivern::ui
