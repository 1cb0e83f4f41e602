/*
 * Routes the main window's commands (menu items, recent files, keyboard shortcuts) to the window,
 * the current page or dialogs, and runs the context-help mode. The constructor loads the shortcut
 * table, builds the menus and installs this object as the application-wide event filter.
 * eventFilter then turns F1, help-pointer clicks and right-button releases in menus into help
 * requests, and matched keys into Run calls. Help mode lives in the saved options, so PrepareMenu
 * rewrites item texts whenever a menu opens. Modal dialogs go through RunModal so the window knows
 * its modal child.
 */
#include "ui/main/main_commands.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QToolButton>
#include <cstring>

#include "app/registration.h"
#include "config/saved_options.h"
#include "nntp/manager.h"
#include "platform/paths.h"
#include "resources/resource_ids.h"
#include "ui/main/about_dialog.h"
#include "ui/main/help_summary.h"
#include "ui/main/main_window.h"
#include "ui/main/pause_all.h"
#include "ui/main/speed_limit_control.h"
#include "ui/main/update_command.h"
#include "ui/monitor/network_monitor.h"
#include "ui/options/options_dialog.h"
#include "ui/views/nzb_list_page.h"

namespace quivern::ui {
namespace {

// The items of the recent-files menu get commands of their own from here on.
constexpr std::uint32_t kFirstRecent = 32793;
constexpr std::size_t kRecentMenuEntries = 15;

}  // namespace

CMainCommands::CMainCommands(CQuivernDlg& window) : QObject(&window), m_window(window) {
    m_shortcuts = LoadShortcuts(res::kAccelMain);
    // The update settings live in the config file's folder, or else in the settings folder
    // (created if need be), or else in the temp folder.
    m_update = new CUpdateCommand(m_window, [this] {
        // The pool lies in the folder of Config.ini.
        const std::string& config = m_window.Options().m_configPath;
        return DefaultUpdateSettings(config.empty() ? EnsureSettingsFolder().value_or(TempFolder())
                                                    : FolderOf(config));
    });
    BuildMenus();
    // Must follow BuildMenus, because SetHelpMode shows m_helpButton, which is created there.
    if (m_window.Options().m_contextHelp) SetHelpMode(true);
    // Application-wide, so events of every widget pass eventFilter first; the destructor removes
    // it.
    qApp->installEventFilter(this);
}

CMainCommands::~CMainCommands() {
    qApp->removeEventFilter(this);
}

void CMainCommands::BuildMenus() {
    QMenuBar* bar = m_window.menuBar();
    FillMenuBar(bar, res::kMenuMain, [this](std::uint32_t c) { Run(c); });
    for (QAction* top : bar->actions()) {
        QMenu* menu = top->menu();
        if (menu == nullptr) continue;
        m_menus.push_back(menu);
        // The first top-level menu is kept as m_fileMenu.
        if (m_fileMenu == nullptr) m_fileMenu = menu;
        // Item texts depend on help mode, pause state and the current tab, so each menu is
        // refreshed right before it shows.
        connect(menu, &QMenu::aboutToShow, this, [this, menu] { PrepareMenu(menu); });
        menu->installEventFilter(this);
        for (QAction* a : menu->actions()) {
            // Only menus one level down get the filter as well.
            if (a->menu() != nullptr) a->menu()->installEventFilter(this);
        }
    }
    BuildRecentMenu();
    // The help pointer of the help mode sits at the right end of the menu bar.
    m_helpButton = new QToolButton(bar);
    m_helpButton->setIcon(ResIcon(res::kImgHelpOn));
    m_helpButton->setAutoRaise(true);
    m_helpButton->setText(QStringLiteral("?"));
    m_helpButton->setToolTip(Res(res::kStrHelpOff).remove(QLatin1Char('&')));
    connect(m_helpButton, &QToolButton::clicked, this, [this] {
        // Arms the pointer: the next press in the window asks for that control's help.
        m_helpPointer = true;
        QApplication::setOverrideCursor(Qt::WhatsThisCursor);
    });
    bar->setCornerWidget(m_helpButton, Qt::TopRightCorner);
    m_helpButton->hide();
}

void CMainCommands::BuildRecentMenu() {
    QAction* placeholder = nullptr;
    QMenu* recent = nullptr;
    for (QMenu* menu : m_menus) {
        for (QAction* a : menu->actions()) {
            if (a->menu() == nullptr) continue;
            // If several submenus hold the placeholder, the last one wins.
            if (QAction* p = FindAction(a->menu(), res::kCmdRecentPlaceholder)) {
                placeholder = p;
                recent = a->menu();
            }
        }
    }
    if (recent == nullptr) return;
    const std::vector<std::string>& files = m_window.RecentMenuFiles();
    if (files.empty()) {
        // With no recent files, the whole submenu is hidden.
        recent->menuAction()->setVisible(false);
        return;
    }
    for (std::size_t pos = 0; pos < files.size() && pos < kRecentMenuEntries; ++pos) {
        // Missing files are skipped but keep their index, so files[3] always gets command
        // kFirstRecent + 3, which Run maps back to index 3.
        if (!QFileInfo::exists(ToQt(files[pos]))) continue;
        const auto id = static_cast<std::uint32_t>(kFirstRecent + pos);
        QAction* item = new QAction(PlainForMnemonic(files[pos]), recent);
        item->setData(static_cast<uint>(id));
        connect(item, &QAction::triggered, this, [this, id] { Run(id); });
        // Each item is inserted before the placeholder, so items keep the list's order; the
        // placeholder is removed after the loop.
        recent->insertAction(placeholder, item);
    }
    recent->removeAction(placeholder);
    delete placeholder;
}

QMenu* CMainCommands::MenuOf(std::uint32_t command) const {
    for (QMenu* menu : m_menus) {
        if (FindAction(menu, command) != nullptr) return menu;
    }
    return nullptr;
}

void CMainCommands::Run(std::uint32_t command) {
    // Page operations go to the current page and do nothing when there is none.
    if (const auto operation = PageOperationOf(command)) {
        if (CNzbListDlg* page = m_window.CurrentPage()) page->Run(*operation);
        return;
    }
    if (command >= kFirstRecent && command < kFirstRecent + kRecentMenuEntries) {
        const std::size_t pos = command - kFirstRecent;
        // The index is checked against the current list before a file is opened.
        if (pos < m_window.RecentMenuFiles().size()) m_window.OpenNzbFile(m_window.RecentMenuFiles()[pos]);
        return;
    }
    CNzbListDlg* page = m_window.CurrentPage();
    switch (command) {
        case res::kCmdOpen: {
            QString filter = Res(res::kStrOpenFilter);
            const QStringList parts = filter.split(QLatin1Char('|'), Qt::SkipEmptyParts);
            // Example: "NZB files|*.nzb" becomes "NZB files (*.nzb *.NZB)" so both letter cases
            // match; a resource without '|' is used as it stands.
            if (parts.size() >= 2)
                filter = parts[0] + QStringLiteral(" (") + parts[1] + QLatin1Char(' ') + parts[1].toUpper() +
                         QLatin1Char(')');
            const QString path = QFileDialog::getOpenFileName(
                &m_window, Res(res::kStrOpenTitle), ToQt(m_window.Options().m_lastBrowseDir), filter);
            if (path.isEmpty()) return;
            // The folder is remembered before opening, so the next dialog starts there even if the
            // open fails.
            m_window.Options().SetLastBrowseDir(FromQt(path));
            m_window.OpenNzbFile(FromQt(path));
            break;
        }
        case res::kCmdClose:
            m_window.CloseCurrentTab();
            break;
        case res::kCmdExit:
            m_window.CloseProcedure();
            break;
        case res::kCmdSearch:
            if (page) page->OpenSearch();
            break;
        case res::kCmdDownload:
            if (page) page->DownloadCommand();
            break;
        case res::kCmdDownloadAll:
            // Every file held back or on disk: the automatic job is not waiting for a download.
            if (page && page->Submit(true, false) == 0 && page->AutoUnpack() && !page->HasRunningWork())
                m_window.AutoPostprocess(page);
            break;
        case res::kCmdContinue:
            m_window.OfferUnfinishedJobs(false);
            break;
        case res::kCmdPauseAll:
            // A plain toggle; PrepareMenu refreshes the menu's check mark.
            m_window.PauseAll().Set(!m_window.PauseAll().On());
            break;
        case res::kCmdAutoVerify:
        case res::kCmdAutoUnpack:
            if (page) m_window.QueuePostprocess(page, command == res::kCmdAutoUnpack, true);
            break;
        case res::kCmdBatch:
            m_window.BatchProcessing();
            break;
        case res::kCmdHelpMode:
            SetHelpMode(!HelpMode());
            break;
        case res::kCmdUpdate:
            m_update->Run();
            break;
        case res::kCmdReset:
            // No is the default button, so pressing Enter does not reset.
            if (QMessageBox::question(&m_window, DialogTitle(res::kDlgMain), Res(res::kStrResetQuestion),
                                      QMessageBox::Yes | QMessageBox::No,
                                      QMessageBox::No) == QMessageBox::Yes) {
                m_window.Options().ResetSettings();
                QMessageBox::information(&m_window, DialogTitle(res::kDlgMain), Res(res::kStrRestartNeeded));
            }
            break;
        case res::kCmdSettings:
            OpenOptions();
            break;
        case res::kCmdNetwork:
            if (CNetworkMonitor* monitor = m_window.Monitor()) monitor->Toggle();
            break;
        case res::kCmdAbout: {
            CAboutDlg about(&m_window);
            RunModal(&about);
            break;
        }
        case res::kCmdNextTab:
            m_window.NextTab(true);
            break;
        case res::kCmdPrevTab:
            m_window.NextTab(false);
            break;
        case res::kCmdCancel:
            m_window.CancelHandling();
            break;
        default:
            break;
    }
}

void CMainCommands::OpenOptions(bool newServer) {
    RcPtr<CNNTPManager> engine;
    // The options dialog needs the engine; without it only an error box appears.
    if (!GetNntpManager(engine)) {
        QMessageBox::critical(&m_window, DialogTitle(res::kDlgMain), Res(res::kStrEngineMissing));
        return;
    }
    // The association page: registered with the desktop if need be, then the default NZB program;
    // the user is told what was done.
    TOptionsContext context{m_window.Options(), engine, CurrentProgramPath(),
                            [this] { ReportDefaultProgram(MakeProgramTheDefault(CurrentProgramPath())); }};
    COptionsDlg dialog(context, &m_window);
    // A failed Initialise opens no dialog.
    if (!dialog.Initialise()) return;
    if (newServer) dialog.StartNewServer();
    RunModal(&dialog);
    // The speed limit may have changed in the dialog, so the limit control reloads it.
    if (auto* limit = m_window.findChild<CSpeedLimitControl*>()) limit->Reload();
}

void CMainCommands::ReportDefaultProgram(const TDefaultProgramResult& result) {
    using Outcome = TDefaultProgramResult::Outcome;
    QString text;
    bool failed = false;
    switch (result.outcome) {
        case Outcome::AlreadyDefault:
            text = Res(res::kStrAlreadyDefault);
            break;
        case Outcome::MadeDefault:
            text = result.registeredIn.empty()
                       ? Res(res::kStrMadeDefault)
                       : ResFormat(res::kStrRegisteredAndMadeDefault, {result.registeredIn});
            break;
        case Outcome::RegisterFailed:
            failed = true;
            // The error number is shown as text through strerror, followed by the detail.
            text = ResFormat(res::kStrRegisterFailed, {std::strerror(result.error), result.detail});
            break;
        case Outcome::NoXdgMime:
            failed = true;
            text = Res(res::kStrNoXdgMime);
            break;
        case Outcome::XdgMimeFailed:
            failed = true;
            text = Res(res::kStrXdgMimeFailed);
            if (!result.detail.empty()) text += QStringLiteral("\n\n") + PlainText(result.detail);
            break;
    }
    // Parented to the active modal widget, the options dialog when called from it, so the box
    // stays above it. Plain text keeps paths and tool output from being read as markup.
    QMessageBox box(failed ? QMessageBox::Critical : QMessageBox::Information, DialogTitle(res::kDlgMain),
                    text, QMessageBox::Ok,
                    QApplication::activeModalWidget() ? QApplication::activeModalWidget() : &m_window);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void CMainCommands::RunModal(QDialog* dialog) {
    // The window knows its open modal dialog for the whole exec and forgets it afterwards.
    m_window.SetModalChild(dialog);
    dialog->exec();
    m_window.SetModalChild(nullptr);
}

bool CMainCommands::TranslateShortcut(const QKeyEvent& event) {
    // Return and Enter are never taken, so they reach the focused widget.
    if (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter) return false;
    if (!m_window.ShortcutsAllowed()) return false;
    const auto command = MatchShortcut(m_shortcuts, event);
    if (!command) return false;
    Run(*command);
    return true;
}

bool CMainCommands::HelpMode() const {
    return m_window.Options().m_contextHelp;
}

void CMainCommands::SetHelpMode(bool on) {
    CSavedOptions& options = m_window.Options();
    if (on) {
        // The explanation flag is read and then cleared on both paths, so the information box
        // appears at most once. A call made while the window is hidden clears the flag without
        // showing the box.
        const bool explain = options.m_ctxHelpTurn;
        options.m_contextHelp = true;
        options.m_ctxHelpTurn = false;
        m_helpButton->show();
        if (explain && m_window.isVisible())
            QMessageBox::information(&m_window, DialogTitle(res::kDlgMain), Res(res::kStrHelpModeInfo));
    } else {
        options.m_contextHelp = false;
        options.m_ctxHelpTurn = false;
        m_helpButton->hide();
    }
}

void CMainCommands::PrepareMenu(QMenu* menu) {
    const bool on = HelpMode();
    for (QAction* a : menu->actions()) {
        if (a->menu() != nullptr) {
            // Submenus are prepared recursively and their own item text is left as it is.
            PrepareMenu(a->menu());
            continue;
        }
        if (a->isSeparator()) continue;
        // Each action's data holds its command id.
        const std::uint32_t id = a->data().toUInt();
        if (id == res::kCmdHelpMode) {
            a->setText(Res(on ? res::kStrHelpOff : res::kStrHelpOn));
            continue;
        }
        if (id == res::kCmdPauseAll) {
            a->setCheckable(true);
            a->setChecked(m_window.PauseAll().On());
        }
        if (id == res::kCmdClose) {
            const CNzbListDlg* page = m_window.CurrentPage();
            const TNzbTabItem* tab = m_window.Tab(m_window.CurrentTab());
            // When both a page and a tab exist, the item names the tab, cut to 260 characters.
            a->setText(page && tab
                           ? ResFormat(res::kStrCloseNamedTab,
                                       {FromQt(m_window.Tabs()->tabText(m_window.CurrentTab()).left(260))})
                           : Res(res::kStrCloseTab));
        }
        if (!HasHelpTopic(id)) continue;
        QString text = a->text();
        const bool marked = text.endsWith(QStringLiteral("; F1")) || text.endsWith(QStringLiteral("\tF1"));
        if (on && !marked) {
            // Example: "Download\tCtrl+D" becomes "Download\tCtrl+D; F1" and "Batch" becomes
            // "Batch\tF1"; turning help off chops those 4 or 3 characters back off.
            text += text.indexOf(QLatin1Char('\t'), 1) > 0 ? QStringLiteral("; F1") : QStringLiteral("\tF1");
        } else if (!on && marked) {
            text.chop(text.endsWith(QStringLiteral("; F1")) ? 4 : 3);
        }
        a->setText(text);
    }
}

void CMainCommands::RequestHelp(std::uint32_t id) {
    // Outside help mode the user is asked first, and answering No drops the request.
    if (!HelpMode()) {
        if (QMessageBox::question(&m_window, DialogTitle(res::kDlgMain), Res(res::kStrHelpModeQuestion),
                                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        SetHelpMode(true);
    }
    // The topic, which may be kNoHelpTopic, is posted to the window rather than shown here.
    PostHelpTopic(m_window.Handle(), HelpTopicOf(id));
}

void CMainCommands::ShowHelp(int topic) {
    // Any open menu or popup is closed first so the dialog does not sit under it.
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    CHelpSummaryDlg help(topic, &m_window);
    RunModal(&help);
}

std::uint32_t CMainCommands::ControlIdAt(QWidget* widget) const {
    // Walks up from the widget, stopping below the window, and returns the first nonzero
    // "controlId" property; 0 when there is none.
    for (QWidget* w = widget; w != nullptr && w != &m_window; w = w->parentWidget()) {
        const QVariant id = w->property("controlId");
        if (id.isValid() && id.toInt() != 0) return static_cast<std::uint32_t>(id.toInt());
    }
    return 0;
}

bool CMainCommands::MenuMouseEvent(QMenu* menu, QEvent* event) {
    // A context menu opens on the right button's press, under the pointer: the release of that
    // same click lands on the menu and is no choice of an item, neither for the menu nor as a help
    // request. Only a press in the menu, or a drag into it with the button held, makes the release
    // count.
    switch (event->type()) {
        case QEvent::Show:
            // Each opening of a menu clears the arming and records where the pointer was.
            m_rightArmed = nullptr;
            m_menuOpenedAt = QCursor::pos();
            return false;
        case QEvent::MouseButtonPress:
            if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) m_rightArmed = menu;
            return false;
        case QEvent::MouseMove: {
            const auto* move = static_cast<QMouseEvent*>(event);
            if ((move->buttons() & Qt::RightButton) &&
                (move->globalPosition().toPoint() - m_menuOpenedAt).manhattanLength() >=
                    QApplication::startDragDistance())
                m_rightArmed = menu;
            return false;
        }
        case QEvent::MouseButtonRelease: {
            const auto* release = static_cast<QMouseEvent*>(event);
            if (release->button() != Qt::RightButton) return false;
            const bool armed = m_rightArmed == menu;
            m_rightArmed = nullptr;
            // Outside help mode the release is the menu's own business (it picks the item).
            if (!armed || !HelpMode()) return false;
            // Only a plain command item counts, not a submenu or separator; consuming the release
            // keeps the item's command from running.
            if (QAction* a = menu->actionAt(release->position().toPoint());
                a != nullptr && a->menu() == nullptr && !a->isSeparator()) {
                RequestHelp(a->data().toUInt());
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

bool CMainCommands::eventFilter(QObject* watched, QEvent* event) {
    // Help requests in menus: F1 on the highlighted item, or a right-button release on an item.
    if (auto* menu = qobject_cast<QMenu*>(watched)) {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
            // F1 on a highlighted command item asks for its help and is consumed; on a submenu
            // item it passes on.
            if (QAction* a = menu->activeAction(); a != nullptr && a->menu() == nullptr) {
                RequestHelp(a->data().toUInt());
                return true;
            }
        }
        return MenuMouseEvent(menu, event);
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    // Apart from menus, only widgets of the main window are handled, so dialogs and other
    // top-level windows keep their keys.
    if (widget == nullptr || widget->window() != &m_window) return false;
    if (m_helpPointer && event->type() == QEvent::MouseButtonPress) {
        m_helpPointer = false;
        QApplication::restoreOverrideCursor();
        // A press on the help button itself only disarms the pointer.
        if (widget == m_helpButton) return true;
        // The armed press is consumed, so the clicked control never sees it.
        RequestHelp(ControlIdAt(widget));
        return true;
    }
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (m_helpPointer && key->key() == Qt::Key_Escape) {
            m_helpPointer = false;
            QApplication::restoreOverrideCursor();
            return true;
        }
        // F1 without modifiers asks for help on the control under the mouse, not the focused one;
        // its ShortcutOverride is consumed as well.
        if (key->key() == Qt::Key_F1 && key->modifiers() == Qt::NoModifier) {
            if (event->type() == QEvent::KeyPress)
                RequestHelp(ControlIdAt(QApplication::widgetAt(QCursor::pos())));
            return true;
        }
        // Key presses that match the table run their command and are consumed; others pass on.
        if (event->type() == QEvent::KeyPress) return TranslateShortcut(*key);
        // Keys of the table are ours before any widget's own shortcut sees them.
        if (m_window.ShortcutsAllowed() && MatchShortcut(m_shortcuts, *key)) {
            // Accepting the override makes Qt deliver the key as a KeyPress, which the branch
            // above then translates.
            event->accept();
            return true;
        }
    }
    return false;
}

}  // namespace quivern::ui
