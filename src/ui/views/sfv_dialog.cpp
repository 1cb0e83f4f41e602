/*
 * Shows the results of checking the files listed in an SFV checksum list. Results arrive one at a
 * time through an event bridge and go to HandleResult, which appends them to CSfvResultModel and
 * advances the progress bar. The check finishes on a result at 100 percent or on one marked
 * unusable. Then the dialog offers Unpack when every file is correct and a first RAR volume is
 * listed, or Repair when some file failed and a matching recovery file exists. Both buttons hand
 * paths to the caller's Postprocess callback, and the window deletes itself when closed.
 */
#include "ui/views/sfv_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QTreeView>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "platform/text.h"
#include "postproc/file_choice.h"
#include "postproc/sfv.h"
#include "resources/resource_ids.h"
#include "ui/common/desktop_services.h"
#include "ui/common/message_bridge.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {
namespace {

namespace fs = std::filesystem;

// Image of a result code: bitmap 150 correct, 151 wrong checksum, 147 missing or unreadable.
std::uint32_t ImageOf(std::uint32_t code) {
    // Any code other than SfvOk and SfvBadCrc falls to the failed image.
    switch (code) {
        case SfvOk:
            return res::kImgListAvailable;
        case SfvBadCrc:
            return res::kImgListMissing;
        default:
            return res::kImgListFailed;
    }
}

}  // namespace

int CSfvResultModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_results.size());
}

QVariant CSfvResultModel::data(const QModelIndex& index, int role) const {
    // Rows past the results give an empty value; UserRole exposes the raw result code for callers
    // that need more than the icon.
    if (!index.isValid() || index.row() >= static_cast<int>(m_results.size())) return {};
    const TResult& r = m_results[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) return PlainText(r.m_path);
    if (role == Qt::DecorationRole) return ResIcon(ImageOf(r.m_code));
    if (role == Qt::UserRole) return r.m_code;
    return {};
}

QVariant CSfvResultModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return Res(res::kStrCheckedFiles);
    return {};
}

// beginInsertRows must come before the push_back so attached views see the row count change in
// step with the data.
void CSfvResultModel::Append(std::string path, std::uint32_t code) {
    const int row = static_cast<int>(m_results.size());
    beginInsertRows(QModelIndex(), row, row);
    m_results.push_back({std::move(path), code});
    endInsertRows();
}

CCheckSFVDlg::CCheckSFVDlg(std::string sfvPath, Postprocess postprocess, QWidget* parent)
    : QDialog(parent), m_sfvPath(std::move(sfvPath)), m_postprocess(std::move(postprocess)) {
    setObjectName("sfvDialog");
    setAttribute(Qt::WA_DeleteOnClose);
    // The bridge turns each result taken with TakeSfvResult into a HandleResult call on this
    // window.
    m_bridge = MakeEventBridge<&TakeSfvResult>([this](TSfvResult&& r) { HandleResult(std::move(r)); }, this);
    setWindowTitle(PlainText(FileNamePart(m_sfvPath)));

    m_model = new CSfvResultModel(this);
    m_list = new QTreeView(this);
    m_list->setProperty("controlId", res::kCtlSfvResultList);
    m_list->setModel(m_model);
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setIconSize(QSize(16, 16));
    m_list->header()->setStretchLastSection(true);
    m_progress = new QProgressBar(this);
    m_progress->setProperty("controlId", res::kCtlSfvResultProgress);
    m_progress->setRange(0, 100);
    m_progress->setTextVisible(false);
    m_marqueeBar = new QProgressBar(this);
    m_marqueeBar->setProperty("controlId", res::kCtlSfvResultMarquee);
    m_marqueeBar->setRange(0, 0);
    m_marqueeBar->setTextVisible(false);
    m_unpack = new QPushButton(DialogText(res::kDlgSfvResult, res::kCtlSfvResultUnpack), this);
    m_unpack->setProperty("controlId", res::kCtlSfvResultUnpack);
    m_repair = new QPushButton(DialogText(res::kDlgSfvResult, res::kCtlSfvResultRepair), this);
    m_repair->setProperty("controlId", res::kCtlSfvResultRepair);
    m_close = new QPushButton(DialogText(res::kDlgSfvResult, res::kCtlCancel), this);
    m_close->setProperty("controlId", res::kCtlCancel);
    m_unpack->setEnabled(false);
    m_repair->setEnabled(false);
    connect(m_close, &QPushButton::clicked, this, &CCheckSFVDlg::reject);
    connect(m_unpack, &QPushButton::clicked, this, [this] {
        // m_rarIndex is set only when a check ends without errors, so Unpack acts only then.
        if (m_rarIndex >= 0 && m_postprocess) m_postprocess(m_sfvPath, std::string(), RarPath());
    });
    connect(m_repair, &QPushButton::clicked, this, [this] {
        if (!m_parPath.empty() && m_postprocess) m_postprocess(m_sfvPath, m_parPath, std::string());
    });

    // Both bars share one place in the layout. The marquee (range 0 to 0, an indeterminate bar)
    // shows until the first usable result, then the percentage bar replaces it.
    m_bars = new QStackedLayout;
    m_bars->addWidget(m_progress);
    m_bars->addWidget(m_marqueeBar);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    buttons->addWidget(m_unpack);
    buttons->addWidget(m_repair);
    buttons->addStretch(1);
    buttons->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(4);
    layout->addWidget(m_list, 1);
    layout->addLayout(m_bars);
    layout->addLayout(buttons);
    const int buttonWidth = m_close->sizeHint().width();
    const int buttonHeight = m_close->sizeHint().height();
    // The minimum fits the three buttons side by side plus 22 pixels, and is five button heights
    // tall.
    setMinimumSize(3 * buttonWidth + 22, 5 * buttonHeight);
    const QFontMetrics fm = fontMetrics();
    // The start size scales with the font. An average character width of 7 and a line height of 16
    // give 317·7/4 = 554 by 259·16/8 = 518 (integer division), never below 480 by 360.
    resize(std::max(317 * fm.averageCharWidth() / 4, 480), std::max(259 * fm.height() / 8, 360));
    m_list->header()->resizeSection(0, 400);
    SetMarquee(true);
}

CCheckSFVDlg::~CCheckSFVDlg() {
    // The bridge is released first, while every other member and control still exists.
    m_bridge.reset();
}

WindowHandle CCheckSFVDlg::Handle() const {
    return m_bridge->Handle();
}

int CCheckSFVDlg::Percent() const {
    return m_progress->value();
}

std::string CCheckSFVDlg::RarPath() const {
    // Empty until a finished, error-free check has found a first RAR volume.
    if (m_rarIndex < 0 || m_rarIndex >= static_cast<int>(m_model->Results().size())) return {};
    return m_model->Results()[static_cast<std::size_t>(m_rarIndex)].m_path;
}

void CCheckSFVDlg::SetMarquee(bool on) {
    m_marquee = on;
    m_bars->setCurrentWidget(on ? static_cast<QWidget*>(m_marqueeBar) : static_cast<QWidget*>(m_progress));
}

// Each usable result is appended. A result below 100 percent stops at the return, while one at 100
// percent, or an unusable one, falls through to finishing. For three results at 33, 66 and 100
// percent with the second a bad checksum, m_hasErrors is set and the third ends the check with a
// look for a recovery file. checkFinished is emitted on every finishing path, even when no result
// was listed.
void CCheckSFVDlg::HandleResult(TSfvResult result) {
    if (!result.unusable) {
        if (m_marquee) SetMarquee(false);
        m_progress->setValue(static_cast<int>(result.percent));
        m_model->Append(std::move(result.path), result.code);
        if (result.code != SfvOk) m_hasErrors = true;
        m_list->scrollTo(m_model->index(m_model->rowCount() - 1, 0));
        if (result.percent != 100) return;
    }
    if (m_marquee) SetMarquee(false);
    m_progress->setValue(100);
    m_finished = true;
    const auto& results = m_model->Results();
    if (!results.empty()) {
        if (!m_hasErrors) {
            for (std::size_t i = 0; i < results.size(); ++i) {
                // The first result in list order whose name is a first RAR volume is taken; later
                // ones are ignored.
                if (IsFirstRarVolumeName(FileNamePart(results[i].m_path))) {
                    m_rarIndex = static_cast<int>(i);
                    m_unpack->setEnabled(true);
                    break;
                }
            }
        } else {
            m_parPath = FindMatchingParFile(m_sfvPath);
            m_repair->setEnabled(!m_parPath.empty());
        }
    }
    emit checkFinished();
}

std::string CCheckSFVDlg::FindMatchingParFile(const std::string& sfvPath) {
    const std::string folder = FolderOf(sfvPath);
    std::string sfvName(FileNamePart(sfvPath));
    // FileExtension is the dotted suffix, so "Show.S01.sfv" gives the stem "show.s01".
    const std::string stem = AsciiLower(sfvName.substr(0, sfvName.size() - FileExtension(sfvName).size()));
    // ".par2" files are preferred: ".par" is tried only when no ".par2" match exists. The folder
    // is listed again for each extension.
    for (const char* wanted : {".par2", ".par"}) {
        std::string found;
        std::vector<std::string> names;
        std::error_code ec;
        // A folder that cannot be listed, or an error partway through, ends the listing with
        // whatever names were read; an empty listing yields no match.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code statEc;
            if (it->is_directory(statEc)) continue;
            names.push_back(it->path().filename().string());
        }
        // Sorting makes the choice independent of directory order. Without the exact name, the
        // last match in sorted order wins, since `found` is overwritten for each match.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (!EqualsIgnoreAsciiCase(FileExtension(name), wanted)) continue;
            if (AsciiLower(name).find(stem) == std::string::npos) continue;
            found = JoinPath(folder, name);
            // The list's own name with the recovery extension ends the search.
            if (EqualsIgnoreAsciiCase(name, stem + wanted)) break;
        }
        if (!found.empty()) return found;
    }
    return {};
}

void CCheckSFVDlg::reject() {
    // Escape and the Close button both end here, so either way the window is destroyed rather than
    // just hidden.
    hide();
    close();  // destroys the window (WA_DeleteOnClose)
}

}  // namespace quivern::ui
