#pragma once
// The file actions of a list page: verify and repair with the recovery files or unpack the archive
// of a download in the post-processing window, check its SFV list, show a file in the file
// manager (or with the user's own command), give the archive password in advance, and tell the
// automatic pipeline which files to work on.
//
// Every action looks in the folder the segment store wrote the page's files to, and takes the
// stored rows in the document's order, whatever order the list is sorted in.

#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

#include "postproc/file_choice.h"

class QString;
class QWidget;

namespace quivern {
class CNzbMedia;
class CSavedOptions;
}  // namespace quivern

namespace quivern::ui {

class CNzbListModel;
class IDesktopServices;
class IListPageHost;
struct TNzbListEntryItem;

class CFileActions {
public:
    CFileActions(QWidget* parent, const CNzbMedia& media, const CNzbListModel& model, IListPageHost& host);

    // The download folder of the page.
    std::string Folder() const;
    // The stored rows' files, in document order.
    std::vector<TStoredFile> StoredFiles() const;
    TFileChoice MainParFile() const;
    TFileChoice FirstRarVolume() const;

    // 32861: verifies and repairs with the main PAR file in the post-processing window (30029
    // without one).
    void VerifyWithPar();
    // 32869: starts the SFV check of the first stored SFV file; without one 30033, then PAR.
    void VerifyWithSfv();
    // 32871: unpacks the first RAR volume in the post-processing window (30035 without one).
    void Unpack();
    // 32873: shows the file of `row` (when stored) in the file manager.
    void ShowFile(const TNzbListEntryItem* row);
    // 32890: the archive password of the page's NZB file, asked in advance (an empty one too).
    void SetArchivePassword();

    // The program and arguments of the user's command that shows `file`: the command split as a
    // shell would (double quotes, a tripled quote inside them), then "%f" stands for the file,
    // "%d" for its folder and "%%" for a percent sign; a command that names neither gets the file
    // as its last argument. Empty when the command names no program.
    static QStringList FileCommandLine(const QString& command, const QString& file, const QString& folder);

private:
    void ReportLaunchFailure(const QString& program);

    QWidget* m_parent;
    const CNzbMedia& m_media;
    const CNzbListModel& m_model;
    IListPageHost& m_host;
};

}  // namespace quivern::ui
