/*
 * Turns the resource set (strings, dialog templates, menus, accelerator tables, images) into Qt
 * strings, icons, menus and key combinations, converting UTF-8 to QString at every boundary
 * through ToQt and FromQt. Menu building recurses through popups and stores each command id in its
 * action's data, which FindAction reads back later. Shortcuts take two steps: LoadShortcuts parses
 * a table once with ShortcutKey, and MatchShortcut compares each key press against that parsed
 * list. UseLanguageInQt keeps the one installed Qt translator in a function-local static, so each
 * call replaces it rather than adding another.
 */
#include "ui/common/qt_resources.h"

#include <QAction>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QTranslator>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/language.h"
#include "nntp/job_progress.h"
#include "nntp/transfer_rate.h"
#include "platform/text.h"
#include "resources/resource_ids.h"

namespace quivern::ui {

QString ToQt(std::string_view utf8) {
    // The explicit size reads exactly the view's bytes, so views that are not NUL-terminated and
    // embedded NUL bytes come through unchanged.
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string FromQt(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

bool UseLanguageInQt(std::uint16_t langId) {
    // Replaced, never stacked: a switch of language leaves no texts of the previous one.
    static std::unique_ptr<QTranslator> installed;
    if (installed) {
        QCoreApplication::removeTranslator(installed.get());
        installed.reset();
    }
    const std::string name = LocaleNameOf(langId);
    // An empty locale name selects the C locale; the default is set before any early return, so
    // even a failed load leaves Qt's number and date formats in the new language.
    const QLocale locale = name.empty() ? QLocale::c() : QLocale(ToQt(name));
    QLocale::setDefault(locale);
    // No name means no translation to look for; the previous translator is already gone, so Qt
    // falls back to its built-in English.
    if (name.empty()) return false;
    auto translator = std::make_unique<QTranslator>();
    // Qt looks in its translation folder for a qtbase file named with "_" and the locale's
    // languages (such as qtbase_de.qm); on failure the unique_ptr frees the unused translator.
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    QCoreApplication::installTranslator(translator.get());
    // Ownership moves to the static only after installation, so `installed` always names the
    // translator Qt is using, or nothing.
    installed = std::move(translator);
    return true;
}

QString Res(std::uint32_t id) {
    return ToQt(LoadString(id));
}

QString BatchEndText(BatchOutcome outcome) {
    // Done, and any value this switch does not list, ends at the ready text below.
    switch (outcome) {
        case BatchOutcome::Stopped:
            return Res(res::kStrBatchStopped);
        case BatchOutcome::Failed:
            return Res(res::kStrBatchFailed);
        case BatchOutcome::Done:
            break;
    }
    return Res(res::kStrReady);
}

int PercentFieldTextWidth(const QFontMetrics& fm) {
    // Starts from a sample percentage text and takes the widest of every text the field can show,
    // so the field keeps one width across all states.
    int width = fm.horizontalAdvance(QStringLiteral("100,0%--"));
    for (const BatchOutcome outcome : {BatchOutcome::Done, BatchOutcome::Stopped, BatchOutcome::Failed})
        width = std::max(width, fm.horizontalAdvance(BatchEndText(outcome)));
    return std::max(width, fm.horizontalAdvance(Res(res::kStrPaused)));
}

QString RateText(std::optional<double> bytesPerSecond, std::uint64_t bytesLeft) {
    // No rate gives no text at all; the cast drops the fraction of the rate before SizeText
    // formats it.
    if (!bytesPerSecond) return {};
    return ResFormat(res::kStrRateLine, {SizeText(static_cast<std::uint64_t>(*bytesPerSecond)),
                                         DurationText(SecondsLeft(bytesLeft, bytesPerSecond))});
}

int RateFieldTextWidth(const QFontMetrics& fm) {
    // Measured with a fixed sample size and "00:00:00" as the duration, formatted through the same
    // line as RateText, so the width follows the language's wording of that line.
    return fm.horizontalAdvance(ResFormat(res::kStrRateLine, {SizeText(1023ull << 20), "00:00:00"}));
}

QString ResFormat(std::uint32_t id, std::initializer_list<FormatArg> args) {
    return ToQt(FormatText(LoadString(id), args));
}

QString PlainText(std::string_view utf8) {
    return ToQt(DisplayName(utf8));
}

QString PlainForMnemonic(std::string_view utf8) {
    QString text = PlainText(utf8);
    // Doubling runs after DisplayName, so "A&B" becomes "A&&B", which a menu shows as "A&B"
    // instead of underlining B.
    text.replace(QLatin1Char('&'), QLatin1String("&&"));
    return text;
}

QString DialogTitle(std::uint32_t dialogId) {
    const auto dlg = LoadDialogTemplate(dialogId);
    return dlg ? ToQt(dlg->title) : QString();
}

QString DialogText(std::uint32_t dialogId, int controlId) {
    const auto dlg = LoadDialogTemplate(dialogId);
    if (!dlg) return {};
    const DialogControl* c = dlg->Find(controlId);
    return c ? ToQt(c->text) : QString();
}

QString DialogUnnamedText(std::uint32_t dialogId, const char* kind, int index) {
    const auto dlg = LoadDialogTemplate(dialogId);
    if (!dlg) return {};
    int n = 0;
    for (const DialogControl& c : dlg->controls) {
        // Only controls with id -1 and the asked kind are counted; index 1 of "label" is the
        // second such label, whatever lies between. A negative or too large index finds nothing
        // and gives an empty text.
        if (c.id != -1 || c.kind != kind) continue;
        if (n++ == index) return ToQt(c.text);
    }
    return {};
}

QString DialogProperty(std::uint32_t dialogId, int controlId, const char* key) {
    const auto dlg = LoadDialogTemplate(dialogId);
    if (!dlg) return {};
    const DialogControl* c = dlg->Find(controlId);
    if (c == nullptr) return {};
    const auto value = c->Property(key);
    return value ? ToQt(*value) : QString();
}

QString WriteProblemText(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return Res(res::kStrWriteNoPermission);
        case ENOTDIR:
        case EEXIST:
            return Res(res::kStrWriteNotAFolder);
        case EROFS:
            return Res(res::kStrWriteReadOnly);
        case ENOSPC:
        case EDQUOT:
            return Res(res::kStrWriteDiskFull);
        case ENAMETOOLONG:
            return Res(res::kStrWritePathTooLong);
        case ENOENT:
            return Res(res::kStrWriteNoFolder);
        default:
            // Any other errno gets the C library's message, decoded from the local 8-bit encoding.
            return QString::fromLocal8Bit(std::strerror(error));
    }
}

QIcon ResIcon(std::uint32_t id) {
    QIcon icon;
    const auto image = LoadImageResource(id);
    if (!image) return icon;
    for (const ImageVariant& v : image->variants) {
        const QByteArray bytes(v.bytes.data(), static_cast<qsizetype>(v.bytes.size()));
        // SVG variants are rendered here at their declared size; other formats are left to Qt's
        // image readers. A variant that fails either way is skipped, and the rest are still added.
        if (v.format == "svg") {
            QSvgRenderer renderer(bytes);
            if (!renderer.isValid()) continue;
            // Each size drawn from the drawing, and twice as large for high-density screens.
            for (const int scale : {1, 2}) {
                // A variant of size 16 gives a 16×16 and a 32×32 pixmap; the ratio of 2 tells Qt
                // the larger one covers the same 16 logical pixels.
                QPixmap pixmap(v.size * scale, v.size * scale);
                // Filled transparent first, because a new QPixmap's contents are uninitialized.
                pixmap.fill(Qt::transparent);
                QPainter painter(&pixmap);
                renderer.render(&painter);
                // The painter is ended before the pixmap is changed and handed on, so all drawing
                // is finished in it.
                painter.end();
                pixmap.setDevicePixelRatio(scale);
                icon.addPixmap(pixmap);
            }
        } else {
            QPixmap pixmap;
            if (pixmap.loadFromData(bytes)) icon.addPixmap(pixmap);
        }
    }
    return icon;
}

namespace {

// Builds items in resource order, recursing once per popup level; each command's lambda holds its
// own copy of `onCommand`, so the caller's function may go away after this returns.
void AddItems(QMenu* menu, const std::vector<MenuItem>& items,
              const std::function<void(std::uint32_t)>& onCommand) {
    for (const MenuItem& item : items) {
        switch (item.kind) {
            case MenuItem::Kind::Separator:
                menu->addSeparator();
                break;
            case MenuItem::Kind::Popup: {
                QMenu* sub = menu->addMenu(ToQt(item.text));
                AddItems(sub, item.children, onCommand);
                break;
            }
            case MenuItem::Kind::Command: {
                QAction* action = menu->addAction(ToQt(item.text));
                const std::uint32_t id = item.id;
                action->setData(static_cast<uint>(id));
                // The menu is the connection's context, so the connection ends with the menu; an
                // empty `onCommand` makes triggering do nothing.
                QObject::connect(action, &QAction::triggered, menu, [onCommand, id] {
                    if (onCommand) onCommand(id);
                });
                break;
            }
        }
    }
}

}  // namespace

void FillMenu(QMenu* menu, const std::vector<MenuItem>& items,
              const std::function<void(std::uint32_t)>& onCommand) {
    AddItems(menu, items, onCommand);
}

void FillMenuBar(QMenuBar* bar, std::uint32_t menuId, const std::function<void(std::uint32_t)>& onCommand) {
    const auto menu = LoadMenu(menuId);
    if (!menu) return;
    for (const MenuItem& item : menu->items) {
        // Only top-level popups become menus of the bar; top-level commands and separators are
        // ignored.
        if (item.kind != MenuItem::Kind::Popup) continue;
        QMenu* sub = bar->addMenu(ToQt(item.text));
        AddItems(sub, item.children, onCommand);
    }
}

QMenu* LoadPopupMenu(std::uint32_t menuId, QWidget* parent,
                     const std::function<void(std::uint32_t)>& onCommand) {
    // The menu is created before the resource is loaded, so the caller always gets a menu to own,
    // empty when the resource is missing or has no popup.
    auto* popup = new QMenu(parent);
    const auto menu = LoadMenu(menuId);
    if (!menu) return popup;
    for (const MenuItem& item : menu->items) {
        if (item.kind != MenuItem::Kind::Popup) continue;
        AddItems(popup, item.children, onCommand);
        // Only the first popup is used; later ones are ignored.
        break;
    }
    return popup;
}

QAction* FindAction(QMenu* menu, std::uint32_t command) {
    for (QAction* a : menu->actions()) {
        // Submenu actions are searched inside rather than compared, and separators are skipped
        // because their empty data reads as 0 and would match command 0.
        if (a->menu() != nullptr) {
            if (QAction* found = FindAction(a->menu(), command)) return found;
        } else if (!a->isSeparator() && a->data().toUInt() == command) {
            return a;
        }
    }
    return nullptr;
}

std::optional<QKeyCombination> ShortcutKey(const Accelerator& accel) {
    Qt::KeyboardModifiers mods;
    if (accel.modifiers & kAccelCtrl) mods |= Qt::ControlModifier;
    if (accel.modifiers & kAccelAlt) mods |= Qt::AltModifier;
    if (accel.modifiers & kAccelShift) mods |= Qt::ShiftModifier;
    const std::string& k = accel.key;
    Qt::Key key;
    // Single upper-case letters and digits map directly, since Qt's key codes for them equal their
    // ASCII codes; lower-case letters are refused. A lone "F" lands here as the letter F, before
    // the function-key case.
    if (k.size() == 1 && ((k[0] >= 'A' && k[0] <= 'Z') || (k[0] >= '0' && k[0] <= '9'))) {
        key = static_cast<Qt::Key>(k[0]);
    } else if (k == ",") {
        key = Qt::Key_Comma;
    } else if (k == "Tab") {
        key = Qt::Key_Tab;
    } else if (k == "Esc") {
        key = Qt::Key_Escape;
    } else if (k.size() >= 2 && k.size() <= 3 && k[0] == 'F') {
        // "F5" parses to 5 and gives Key_F1 + 4; "F0", "F99" and "Fx" (atoi gives 0) fall outside
        // 1 to 24 and yield nothing.
        const int n = std::atoi(k.c_str() + 1);
        if (n < 1 || n > 24) return std::nullopt;
        key = static_cast<Qt::Key>(Qt::Key_F1 + n - 1);
    } else {
        return std::nullopt;
    }
    return QKeyCombination(mods, key);
}

std::vector<TShortcut> LoadShortcuts(std::uint32_t tableId) {
    std::vector<TShortcut> out;
    const auto table = LoadAcceleratorTable(tableId);
    if (!table) return out;
    for (const Accelerator& a : table->entries) {
        // Entries whose key name ShortcutKey does not know are dropped silently; the rest keep
        // table order.
        if (const auto key = ShortcutKey(a)) out.push_back({*key, a.command});
    }
    return out;
}

std::optional<std::uint32_t> MatchShortcut(const std::vector<TShortcut>& table, const QKeyEvent& event) {
    // The table has no keys with the logo key; those belong to the desktop.
    if (event.modifiers() & Qt::MetaModifier) return std::nullopt;
    int key = event.key();
    // Only Ctrl, Alt and Shift are kept, so the keypad flag and other modifier bits don't stop a
    // match.
    Qt::KeyboardModifiers mods =
        event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    // Shift+Tab arrives as Backtab; Ctrl+Shift+Tab likewise.
    if (key == Qt::Key_Backtab) {
        key = Qt::Key_Tab;
        mods |= Qt::ShiftModifier;
    }
    // The first entry with the same key and exactly the same modifiers wins, so among duplicates
    // table order decides.
    for (const TShortcut& s : table) {
        if (s.key.key() == key && s.key.keyboardModifiers() == mods) return s.command;
    }
    return std::nullopt;
}

}  // namespace quivern::ui
