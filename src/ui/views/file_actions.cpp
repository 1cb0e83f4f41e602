#include "ui/views/file_actions.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>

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

void CFileActions::OpenWithProgram(const std::string& path, std::uint32_t noProgramMessage) {
    const QString file = ToQt(path);
    IDesktopServices& desktop = m_host.Desktop();
    // Without an association service the test is skipped and the desktop's opener decides.
    if (const auto program = desktop.DefaultProgram(file); program && program->isEmpty()) {
        QMessageBox::warning(m_parent, DialogTitle(res::kDlgMain), Res(noProgramMessage));
        return;
    }
    if (!desktop.OpenPath(file)) ReportLaunchFailure(QStringLiteral("xdg-open"));
}

void CFileActions::VerifyWithPar() {
    const TFileChoice par = MainParFile();
    if (par.m_path.empty()) {
        QMessageBox::warning(m_parent, DialogTitle(res::kDlgMain), Res(res::kStrNoParFile));
        return;
    }
    OpenWithProgram(par.m_path, res::kStrNoParProgram);
}

void CFileActions::VerifyWithSfv() {
    for (const TStoredFile& f : StoredFiles()) {
        if (!EqualsIgnoreAsciiCase(FileExtension(f.m_name), ".sfv")) continue;
        const std::string folder = Folder();
        m_host.StartSfvJob(JoinPath(folder, f.m_name), folder);
        return;
    }
    QMessageBox::warning(m_parent, DialogTitle(res::kDlgMain), Res(res::kStrNoSfvFile));
    VerifyWithPar();
}

void CFileActions::Unpack() {
    const TFileChoice rar = FirstRarVolume();
    if (rar.m_path.empty()) {
        QMessageBox::warning(m_parent, DialogTitle(res::kDlgMain), Res(res::kStrNoRarFile));
        return;
    }
    OpenWithProgram(rar.m_path, res::kStrNoRarProgram);
}

std::vector<std::string> CFileActions::DoubleCommanderArguments(const CSavedOptions& options,
                                                                const std::string& folder) {
    std::vector<std::string> args{"-C"};
    if (options.m_tcNewTab) args.emplace_back("-T");
    args.emplace_back(options.m_tcSide != 0 ? "-R" : "-L");
    args.push_back(folder);
    return args;
}

void CFileActions::ShowFile(const TNzbListEntryItem* row) {
    if (row == nullptr || !row->m_stored) return;
    const std::string folder = Folder();
    const std::string path = JoinPath(folder, row->m_storedName);
    const CSavedOptions& options = m_host.Options();
    if (options.m_tcUse) {
        // The two-panel file manager: the one in the chosen folder, else the one on PATH.
        QString program;
        if (!options.m_tcPath.empty()) {
            const QFileInfo beside(ToQt(JoinPath(options.m_tcPath, "doublecmd")));
            if (beside.isFile() && beside.isExecutable()) program = beside.absoluteFilePath();
        }
        if (program.isEmpty()) program = QStandardPaths::findExecutable(QStringLiteral("doublecmd"));
        QStringList arguments;
        for (const std::string& a : DoubleCommanderArguments(options, folder))
            arguments << ToQt(a);
        if (program.isEmpty() || !m_host.Desktop().StartProgram(program, arguments))
            ReportLaunchFailure(program.isEmpty() ? QStringLiteral("doublecmd") : program);
        return;
    }
    if (!m_host.Desktop().ShowInFileManager(ToQt(path))) ReportLaunchFailure(QStringLiteral("xdg-open"));
}

void CFileActions::SetArchivePassword() {
    CSavedOptions& options = m_host.Options();
    const std::string& nzbPath = m_media.m_filePath;
    CPasswordDlg dialog(m_parent, ToQt(options.LookupArchivePassword(nzbPath).value_or(std::string())));
    if (dialog.exec() != QDialog::Accepted) return;
    options.StoreArchivePassword(nzbPath, FromQt(dialog.Password()));
}

}  // namespace quivern::ui
