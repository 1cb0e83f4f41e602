/*
 * Provides three small settings pages. The paths page fills its fields from the options in
 * LoadPage and remembers the two folders and the subfolder flag as loaded. Its Apply checks only
 * the folders that were changed for writability, writes all fields back, and gives the restart
 * note when one of those three values differs from what was loaded. The folder and program
 * choosers are replaceable members that default to QFileDialog. The language page reads the
 * Language key from the config file, lists the language modules found beside the program sorted by
 * name, and writes the choice into the file on Apply. The association page is a single button that
 * calls the context's makeDefaultProgram.
 */
#include "ui/options/paths_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/language.h"
#include "config/saved_options.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {
namespace {

constexpr std::uint32_t kPathsId = res::kDlgPathsPage;
constexpr std::uint32_t kLanguageId = res::kDlgLanguagePage;
constexpr std::uint32_t kAssocId = res::kDlgAssociationPage;

QPushButton* BrowseButton(QWidget* parent, int id) {
    auto* b = new QPushButton(DialogText(kPathsId, id), parent);
    b->setProperty("controlId", id);
    b->setAutoDefault(false);
    // The width is that of four dots plus 20 pixels, which keeps the "..." buttons narrow.
    b->setFixedWidth(b->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 20);
    return b;
}

QLabel* WrappedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

CPropPage_PathDlg::CPropPage_PathDlg(TOptionsContext& context, QWidget* parent)
    : CPropPageBase(context, parent) {
    setObjectName("pathsPage");
    auto edit = [this](int id) {
        auto* e = new QLineEdit(this);
        e->setProperty("controlId", id);
        return e;
    };
    auto check = [this](int id) {
        auto* c = new QCheckBox(DialogText(kPathsId, id), this);
        c->setProperty("controlId", id);
        return c;
    };
    m_save = edit(res::kCtlPathsPageSave);
    m_temp = edit(res::kCtlPathsPageTemp);
    m_command = edit(res::kCtlPathsPageCommand);
    m_subfolders = check(res::kCtlPathsPageSubfolders);
    m_autoDelete = check(res::kCtlPathsPageAutoDelete);
    m_notify = check(res::kCtlPathsPageNotify);
    auto radio = [this](int id) {
        auto* r = new QRadioButton(DialogText(kPathsId, id), this);
        r->setProperty("controlId", id);
        return r;
    };
    m_fileManager = radio(res::kCtlPathsPageFileManager);
    m_useCommand = radio(res::kCtlPathsPageUseCommand);
    auto* showWith = new QButtonGroup(this);
    showWith->addButton(m_fileManager);
    showWith->addButton(m_useCommand);
    QPushButton* browseSave = BrowseButton(this, res::kCtlPathsPageBrowseSave);
    QPushButton* browseTemp = BrowseButton(this, res::kCtlPathsPageBrowseTemp);
    QPushButton* browseProgram = BrowseButton(this, res::kCtlPathsPageBrowseProgram);
    connect(browseSave, &QPushButton::clicked, this, [this] { Browse(m_save, res::kStrBrowseSave); });
    connect(browseTemp, &QPushButton::clicked, this, [this] { Browse(m_temp, res::kStrBrowseTemp); });
    connect(browseProgram, &QPushButton::clicked, this, &CPropPage_PathDlg::BrowseProgram);
    // The command field and its browse button follow the command radio. LoadPage's setChecked
    // emits toggled, so they start in the right state.
    connect(m_useCommand, &QRadioButton::toggled, this, [this, browseProgram](bool on) {
        m_command->setEnabled(on);
        browseProgram->setEnabled(on);
    });
    // Both start disabled because neither radio is checked until LoadPage runs.
    m_command->setEnabled(false);
    browseProgram->setEnabled(false);
    // The defaults open the standard dialogs; an empty return means the user cancelled.
    chooseFolder = [](QWidget* owner, const QString& title, const QString& initial) {
        return QFileDialog::getExistingDirectory(owner, title, initial);
    };
    chooseProgram = [](QWidget* owner, const QString& title, const QString& initial) {
        return QFileDialog::getOpenFileName(owner, title, initial);
    };

    auto* grid = new QGridLayout;
    int row = 0;
    // Row layout: the save label, the save folder with its button, three checkboxes, a gap, the
    // temp label and folder, a gap, the two radios, then the command with its button and a hint.
    grid->addWidget(WrappedLabel(DialogUnnamedText(kPathsId, "label", 0), this), row++, 0, 1, 2);
    grid->addWidget(m_save, row, 0);
    grid->addWidget(browseSave, row++, 1);
    grid->addWidget(m_subfolders, row++, 0, 1, 2);
    grid->addWidget(m_autoDelete, row++, 0, 1, 2);
    grid->addWidget(m_notify, row++, 0, 1, 2);
    grid->setRowMinimumHeight(row++, 8);
    grid->addWidget(WrappedLabel(DialogUnnamedText(kPathsId, "label", 1), this), row++, 0, 1, 2);
    grid->addWidget(m_temp, row, 0);
    grid->addWidget(browseTemp, row++, 1);
    grid->setRowMinimumHeight(row++, 8);
    grid->addWidget(m_fileManager, row++, 0, 1, 2);
    grid->addWidget(m_useCommand, row++, 0, 1, 2);
    grid->addWidget(m_command, row, 0);
    grid->addWidget(browseProgram, row++, 1);
    QLabel* hint = WrappedLabel(DialogUnnamedText(kPathsId, "label", 2), this);
    // Plain text keeps the hint's characters from being read as rich-text markup.
    hint->setTextFormat(Qt::PlainText);
    grid->addWidget(hint, row++, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(grid);
    layout->addStretch(1);
}

QString CPropPage_PathDlg::Title() const {
    return Res(res::kStrPathsPage);
}

bool CPropPage_PathDlg::LoadPage() {
    const CSavedOptions& o = m_context.options;
    // These snapshots are what Apply compares against, both for the writability check and for the
    // restart note.
    m_loadedSave = o.m_savePathRoot;
    m_loadedTemp = o.m_tempPathRoot;
    m_loadedSubfolders = o.m_createSubfolders;
    m_save->setText(ToQt(o.m_savePathRoot));
    m_temp->setText(ToQt(o.m_tempPathRoot));
    m_subfolders->setChecked(o.m_createSubfolders);
    m_command->setText(ToQt(o.m_tcCommand));
    (o.m_tcUse ? m_useCommand : m_fileManager)->setChecked(true);
    m_autoDelete->setChecked(o.m_autoDelete);
    m_notify->setChecked(o.m_notifications);
    return true;
}

bool CPropPage_PathDlg::Apply() {
    CSavedOptions& o = m_context.options;
    // A folder that was changed is checked now, not at the first download that needs it; one
    // left as it was is not held against the other settings.
    for (QLineEdit* edit : {m_save, m_temp}) {
        // The typed path is trimmed and passed through StripTrailingSeparator before the
        // comparison, so trailing blanks alone do not count as a change. An empty field skips the
        // check.
        const std::string path = StripTrailingSeparator(FromQt(edit->text().trimmed()));
        const std::string& loaded = edit == m_save ? m_loadedSave : m_loadedTemp;
        if (path.empty() || path == loaded) continue;
        // A nonzero problem code refuses the page: the message names the path and the problem
        // text, and the field is focused and selected so the user can correct it.
        if (const int problem = FolderWriteProblem(path); problem != 0) {
            QMessageBox box(
                QMessageBox::Critical, DialogTitle(res::kDlgMain),
                ResFormat(res::kStrChosenFolderNotWritable, {path, FromQt(WriteProblemText(problem))}),
                QMessageBox::Ok, this);
            box.setTextFormat(Qt::PlainText);
            box.exec();
            edit->setFocus();
            edit->selectAll();
            return false;
        }
    }
    // The stored paths are the trimmed field texts, handed to SetWorkingPaths together with the
    // subfolder flag.
    o.SetWorkingPaths(FromQt(m_save->text().trimmed()), FromQt(m_temp->text().trimmed()),
                      m_subfolders->isChecked());
    o.m_tcCommand = FromQt(m_command->text().trimmed());
    // A command left empty shows files in the file manager.
    o.m_tcUse = m_useCommand->isChecked() && !o.m_tcCommand.empty();
    o.m_autoDelete = m_autoDelete->isChecked();
    o.m_notifications = m_notify->isChecked();
    // File names are case-sensitive here: a change of letter case is a different folder.
    if (o.m_savePathRoot != m_loadedSave || o.m_tempPathRoot != m_loadedTemp ||
        o.m_createSubfolders != m_loadedSubfolders) {
        TellRestartIfStarted();
        // Updating the snapshots means a second Apply in the same dialog does not repeat the note.
        // This happens, for example, when OK is pressed again after another page refused.
        m_loadedSave = o.m_savePathRoot;
        m_loadedTemp = o.m_tempPathRoot;
        m_loadedSubfolders = o.m_createSubfolders;
    }
    return true;
}

void CPropPage_PathDlg::Browse(QLineEdit* edit, std::uint32_t titleId) {
    const QString chosen = chooseFolder(this, Res(titleId), edit->text());
    // An empty choice (the dialog was cancelled) leaves the field as it was.
    if (!chosen.isEmpty()) edit->setText(chosen);
}

void CPropPage_PathDlg::BrowseProgram() {
    // The command is split into tokens, and the first token is taken as the current program so the
    // chooser starts there.
    const QStringList current = QProcess::splitCommand(m_command->text());
    const QString chosen =
        chooseProgram(this, Res(res::kStrBrowseProgram), current.isEmpty() ? QString() : current.front());
    if (chosen.isEmpty()) return;
    // The program quoted as the command is read, with the file it is to show.
    QString quoted = chosen;
    // A quote in the path becomes three quotes and a percent sign becomes two. For example, a
    // chosen a%b.exe gives the command "a%%b.exe" %f.
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\"\""));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    m_command->setText(QLatin1Char('"') + quoted + QStringLiteral("\" %f"));
}

CPropPage_Languages::CPropPage_Languages(TOptionsContext& context, QWidget* parent)
    : CPropPageBase(context, parent) {
    setObjectName("languagePage");
    m_list = new QComboBox(this);
    m_list->setProperty("controlId", res::kCtlLanguagePageList);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(WrappedLabel(DialogUnnamedText(kLanguageId, "label", 0), this));
    layout->addWidget(m_list);
    layout->addSpacing(8);
    layout->addWidget(WrappedLabel(DialogUnnamedText(kLanguageId, "label", 1), this));
    layout->addStretch(1);
}

QString CPropPage_Languages::Title() const {
    return Res(res::kStrLanguagePage);
}

bool CPropPage_Languages::LoadPage() {
    m_configPath = m_context.options.m_configPath;
    // Without a config path there is nothing to read or write. LoadPage returns false, so
    // Initialise fails and the dialog is not shown.
    if (m_configPath.empty()) return false;
    // The stored identifier falls back to the user's default UI language and is narrowed to 16
    // bits to match the item ids.
    const auto current = static_cast<std::uint16_t>(
        GetPrivateProfileInt("General", "Language", UserDefaultUILanguage(), m_configPath));
    LanguageTable table;
    // If the modules cannot be enumerated, the page still loads, just with an empty list.
    if (!EnumerateLanguageModules(FindLanguageModules(m_context.programPath), table)) return true;
    std::vector<std::pair<QString, std::uint16_t>> items;
    for (const auto& [path, descriptor] : table) {
        const std::uint16_t id = LanguageIdFromDescriptor(descriptor);
        // The shown name is everything after the second '#', because the search starts at index 1.
        // For "#abc#Name" it finds the '#' at index 4 and shows "Name".
        const auto second = descriptor.find('#', 1);
        // Modules with a zero id or without a second '#' are left out of the list.
        if (id == 0 || second == std::string::npos) continue;
        items.emplace_back(ToQt(descriptor.substr(second + 1)), id);
    }
    // The names are sorted by the locale's collation, so accented names fall where a reader
    // expects them.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return QString::localeAwareCompare(a.first, b.first) < 0; });
    m_list->setCurrentIndex(-1);
    int select = -1;
    for (const auto& [text, id] : items) {
        // The index is taken before addItem, so it equals the new item's row. If no item matches,
        // -1 leaves the box without a selection.
        if (id == current) select = m_list->count();
        m_list->addItem(text, static_cast<uint>(id));
    }
    m_list->setCurrentIndex(select);
    return true;
}

bool CPropPage_Languages::Apply() {
    // With no config path or no selection, nothing is written, and Apply still reports success.
    if (m_configPath.empty() || m_list->currentIndex() < 0) return true;
    const uint id = m_list->currentData().toUInt();
    // Only identifiers from 1 to 65535 are written; anything else is skipped silently.
    if (id == 0 || id > 0xFFFF) return true;
    // At once, not with the settings at the end; under their lock, like every change of the file.
    CProfileLock lock(m_configPath);
    WritePrivateProfileString("General", "Language", std::to_string(id).c_str(), m_configPath);
    return true;
}

CProppageAssoc::CProppageAssoc(TOptionsContext& context, QWidget* parent) : CPropPageBase(context, parent) {
    setObjectName("assocPage");
    m_button = new QPushButton(Res(res::kStrMakeDefault), this);
    m_button->setProperty("controlId", res::kCtlAssociationPageMakeDefault);
    m_button->setAutoDefault(false);
    m_button->setToolTip(DialogText(kAssocId, res::kCtlAssociationPageMakeDefault));
    connect(m_button, &QPushButton::clicked, this, [this] {
        // The callback is checked again at click time, even though the page is only added when it
        // is set.
        if (m_context.makeDefaultProgram) m_context.makeDefaultProgram();
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(WrappedLabel(DialogText(kAssocId, res::kCtlAssociationPageMakeDefault), this));
    layout->addWidget(m_button, 0, Qt::AlignLeft);
    layout->addStretch(1);
}

QString CProppageAssoc::Title() const {
    return Res(res::kStrAssociationPage);
}

}  // namespace quivern::ui
