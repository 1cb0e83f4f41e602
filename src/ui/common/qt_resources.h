#pragma once
// The resource set in Qt terms: strings, dialog texts, menus, the shortcut table and images of
// the selected language. Every text a window shows comes from here, so a language library
// changes every text of every window. Layouts are the windows' own.

#include <QIcon>
#include <QKeySequence>
#include <QString>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "platform/format.h"
#include "platform/resources.h"

class QAction;
class QFontMetrics;
class QMenu;
class QMenuBar;
class QKeyEvent;

namespace quivern {
enum class BatchOutcome;
}

namespace quivern::ui {

// Qt's own texts (standard buttons, the line edits' menus, file dialogs) and its number and date
// formats in the language of the resource set `langId`: Qt's translations for it are loaded
// from Qt's translation folder in place of any loaded before. Without them Qt speaks English.
// Returns whether a translation was loaded.
bool UseLanguageInQt(std::uint16_t langId);

QString Res(std::uint32_t id);
// The percent field's text once a batch of downloads has ended: "ready", "stopped" or "failed".
QString BatchEndText(BatchOutcome outcome);
// The width the percent field needs for any of its texts ("100,0%", the three above, "paused").
int PercentFieldTextWidth(const QFontMetrics& fm);
// "2,4 MB/s · noch 0:03:12": the speed of running downloads and the time they still need at
// that speed ("–" while there is no speed); empty while the speed is unknown.
QString RateText(std::optional<double> bytesPerSecond, std::uint64_t bytesLeft);
// The width the rate field needs for the widest of its texts.
int RateFieldTextWidth(const QFontMetrics& fm);
// A numbered format filled in with the checked formatter.
QString ResFormat(std::uint32_t id, std::initializer_list<FormatArg> args);
QString ToQt(std::string_view utf8);
std::string FromQt(const QString& text);

// Text from an NZB file, a path or a server for a place that treats "&" as a mnemonic (menu
// items, tabs, buttons): every "&" doubled, so it shows as itself. Bidirectional controls are
// escaped as well.
QString PlainForMnemonic(std::string_view utf8);
// The same without the "&" rule, for labels and cells that show plain text.
QString PlainText(std::string_view utf8);

// Texts of a dialog template: its title, a control's text by id, or the n-th (0-based) control
// without id of a kind ("label", "group").
QString DialogTitle(std::uint32_t dialogId);
QString DialogText(std::uint32_t dialogId, int controlId);
QString DialogUnnamedText(std::uint32_t dialogId, const char* kind, int index);
// A key=value property of a control ("tooltip", "href"), or an empty text.
QString DialogProperty(std::uint32_t dialogId, int controlId, const char* key);

// Why a folder cannot be written, for an errno: the common causes in the language's own words,
// the system's text for the rest.
QString WriteProblemText(int error);

// Every size variant of an icon or bitmap resource; an empty icon when it does not exist.
QIcon ResIcon(std::uint32_t id);

// Fills `menu` with the items of a menu resource: commands become actions whose data() is the
// command id, popups become submenus; the text after a tab is shown as the shortcut column.
// `onCommand` runs when an action is triggered.
void FillMenu(QMenu* menu, const std::vector<MenuItem>& items,
              const std::function<void(std::uint32_t)>& onCommand);
// The menu bar of a menu resource (its top-level popups).
void FillMenuBar(QMenuBar* bar, std::uint32_t menuId, const std::function<void(std::uint32_t)>& onCommand);
// The first submenu of a menu resource as a pop-up menu owned by the caller.
QMenu* LoadPopupMenu(std::uint32_t menuId, QWidget* parent,
                     const std::function<void(std::uint32_t)>& onCommand);
// Depth-first search for the action of a command in a menu.
QAction* FindAction(QMenu* menu, std::uint32_t command);

// The shortcut table: key combinations with their commands, in table order.
struct TShortcut {
    QKeyCombination key;
    std::uint32_t command = 0;
};
std::vector<TShortcut> LoadShortcuts(std::uint32_t tableId);
// The key of a table entry ("F5", "Ctrl+,", "Alt+Shift+F5"); nothing for an unknown key name.
std::optional<QKeyCombination> ShortcutKey(const Accelerator& accel);
// The command of a key press, or nothing. Keypad and auto-repeat presses count like others.
std::optional<std::uint32_t> MatchShortcut(const std::vector<TShortcut>& table, const QKeyEvent& event);

}  // namespace quivern::ui
