/*
 * Carries out a list page's file actions. Files are taken from the model's stored rows, walked in
 * the document's part order, and searched for in the store's download folder for the NZB file.
 * Verification and unpacking go to the host's post-processing, and showing a file goes to the
 * host's desktop services or the user's own command. Failures are reported in message boxes over
 * the parent.
 */
#include "ui/views/file_actions.h"

#include <QMessageBox>
#include <QProcess>

#include "assembly/data_swap.h"
#include "config/saved_options.h"
#include "nzb/nzb_media.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "resources/resource_ids.h"
#include "ui/common/desktop_services.h"
#include "ui/common/qt_resources.h"
#include "ui/views/list_page_host.h"
#include "ui/views/nzb_list_model.h"
#include "ui/views/password_dialog.h"

namespace quivern::ui {

CFileActions::CFileActions(QWidget* parent, const CNzbMedia& media, const CNzbListModel& model,
                           IListPageHost& host)
    : m_parent(parent), m_media(media), m_model(model), m_host(host) {}

std::string CFileActions::Folder() const {
    return StoreDownloadFolder(m_media.m_filePath);
}

std::vector<TStoredFile> CFileActions::StoredFiles() const {
    std::vector<TStoredFile> files;
    for (const CNzbPart* part : m_media.m_parts) {
        // Parts without a row in the model, or whose row is not stored, are left out, so the
        // result follows document order rather than list sorting.
        const TNzbListEntryItem* row = m_model.FindPart(part);
        if (row != nullptr && row->m_stored) files.push_back({row->m_storedName, row->m_storedSize});
    }
    return files;
}

TFileChoice CFileActions::MainParFile() const {
    return FindMainParFile(Folder(), StoredFiles());
}

TFileChoice CFileActions::FirstRarVolume() const {
    return FindFirstRarVolume(Folder(), StoredFiles());
}

void CFileActions::ReportLaunchFailure(const QString& program) {
    QMessageBox box(QMessageBox::Warning, DialogTitle(res::kDlgMain),
                    ResFormat(res::kStrProgramNotStarted, {FromQt(program)}), QMessageBox::Ok, m_parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void CFileActions::VerifyWithPar() {
    const TFileChoice par = MainParFile();
    if (par.m_path.empty()) {
        QMessageBox::warning(m_parent, DialogTitle(res::kDlgMain), Res(res::kStrNoParFile));
        return;
    }
    m_host.PostprocessFiles(m_media.m_filePath, par.m_path, std::string());
}

void CFileActions::VerifyWithSfv() {
    for (const TStoredFile& f : StoredFiles()) {
        // The extension is compared without regard to ASCII case; only the first stored SFV file
        // is checked.
        if (!EqualsIgnoreAsciiCase(FileExtension(f.m_name), ".sfv")) continue;
        const std::string folder = Folder();
        m_host.StartSfvJob(JoinPath(folder, f.m_name), folder);
        return;
    }
    // With no SFV file, the warning is followed by the PAR verification, which warns again if
    // there is no PAR file either.
    QMessageBox::warning(m_parent, DialogTitle(res::kDlgMain), Res(res::kStrNoSfvFile));
    VerifyWithPar();
}

void CFileActions::Unpack() {
    const TFileChoice rar = FirstRarVolume();
    if (rar.m_path.empty()) {
        QMessageBox::warning(m_parent, DialogTitle(res::kDlgMain), Res(res::kStrNoRarFile));
        return;
    }
    m_host.PostprocessFiles(m_media.m_filePath, std::string(), rar.m_path);
}

QStringList CFileActions::FileCommandLine(const QString& command, const QString& file,
                                          const QString& folder) {
    QStringList args = QProcess::splitCommand(command);
    // An empty split, or an empty first word, means there is no program; the caller reports that
    // as a launch failure.
    if (args.isEmpty() || args.front().isEmpty()) return {};
    bool named = false;
    for (QString& arg : args) {
        QString out;
        for (qsizetype i = 0; i < arg.size(); ++i) {
            const QChar c = arg[i];
            const QChar next = i + 1 < arg.size() ? arg[i + 1] : QChar();
            // Example: the command viewer --open=%f with file /dl/a.rar gives viewer and
            // --open=/dl/a.rar. A "%%f" gives a literal "%f" and names nothing. A lone "%", or "%"
            // before any other character, is kept as it is.
            if (c == QLatin1Char('%') && (next == QLatin1Char('f') || next == QLatin1Char('d'))) {
                out += next == QLatin1Char('f') ? file : folder;
                named = true;
                ++i;
            } else if (c == QLatin1Char('%') && next == QLatin1Char('%')) {
                out += c;
                ++i;
            } else {
                out += c;
            }
        }
        arg = out;
    }
    // A command that names neither the file nor the folder gets the file appended; for example,
    // viewer becomes viewer and /dl/a.rar.
    if (!named) args << file;
    return args;
}

void CFileActions::ShowFile(const TNzbListEntryItem* row) {
    if (row == nullptr || !row->m_stored) return;
    const std::string folder = Folder();
    const std::string path = JoinPath(folder, row->m_storedName);
    const CSavedOptions& options = m_host.Options();
    // The user's command is used only when it is switched on and not empty; otherwise the file is
    // shown in the file manager.
    if (options.m_tcUse && !options.m_tcCommand.empty()) {
        // The user's own command.
        QStringList arguments = FileCommandLine(ToQt(options.m_tcCommand), ToQt(path), ToQt(folder));
        if (arguments.isEmpty()) {
            ReportLaunchFailure(ToQt(options.m_tcCommand));
            return;
        }
        const QString program = arguments.takeFirst();
        if (!m_host.Desktop().StartProgram(program, arguments)) ReportLaunchFailure(program);
        return;
    }
    // A failure here is reported under the name xdg-open.
    if (!m_host.Desktop().ShowInFileManager(ToQt(path))) ReportLaunchFailure(QStringLiteral("xdg-open"));
}

void CFileActions::SetArchivePassword() {
    CSavedOptions& options = m_host.Options();
    const std::string& nzbPath = m_media.m_filePath;
    // The dialog opens with the password already stored for this NZB file, or empty when there is
    // none.
    CPasswordDlg dialog(m_parent, ToQt(options.LookupArchivePassword(nzbPath).value_or(std::string())));
    if (dialog.exec() != QDialog::Accepted) return;
    // Only an accepted dialog stores a password, and it stores whatever was entered, an empty one
    // included; cancelling keeps the earlier value.
    options.StoreArchivePassword(nzbPath, FromQt(dialog.Password()));
}

}  // namespace quivern::ui
