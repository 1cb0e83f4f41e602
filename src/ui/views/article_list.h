#pragma once
// The article list of one multipart: every article (segment) with its message-id, size, order
// and the group it is fetched from. The user downloads, checks or stops single articles and
// picks a group per article. Opened modally from a list page for one row; while it is open the
// page hands it every queued article and every progress event of that row, and the dialog keeps
// the row's per-article states, its own images and its own progress bar.
//
// Rows are stable records, one per article, under the report-list model (report_list.h); a
// record is found from its article through a hash map and its texts are made only when its row
// is painted, so a multipart of tens of thousands of articles opens and follows its downloads
// without a pause.

#include <QDialog>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "nzb/nzb_media.h"
#include "ui/views/report_list.h"

class QMenu;
class QProgressBar;
class QTableView;

namespace quivern {
class CDataSwap;
class CSavedOptions;
struct TJobProgress;
}  // namespace quivern

namespace quivern::ui {

class CArticleListModel;
class CNzbListDlg;
struct TNzbListEntryItem;

enum ArticleListColumn : int {
    kArtColMessageId = 0,
    kArtColSize,
    kArtColOrder,
    kArtColGroup,
    kArtColumnCount
};

class CArticleListDlg final : public QDialog {
    Q_OBJECT

public:
    // One list row: the article and what its jobs reported since it was queued here.
    struct TArtListEntryItem {
        explicit TArtListEntryItem(CNzbArticle* article);
        ~TArtListEntryItem();
        TArtListEntryItem(const TArtListEntryItem&) = delete;
        TArtListEntryItem& operator=(const TArtListEntryItem&) = delete;

        CNzbArticle* m_article;  // holds a reference
        std::int32_t m_errorKind = 0;
        std::int32_t m_resultCode = 0;
        int m_image = 0;
        int m_row = -1;  // current display row
    };

    // The dialog reads and writes the row's article states; the page is its parent, the window
    // its jobs report to and their queue callback.
    CArticleListDlg(CNzbMedia* media, TNzbListEntryItem* row, CNzbListDlg* page, CSavedOptions& options);
    ~CArticleListDlg() override;

    // False when the segment store could not be had: the dialog is not to be shown.
    bool Ready() const { return m_ready; }

    // From the page: one job of an article of the row was queued; one progress event of the row.
    void ArticleQueued(CNzbArticle* article);
    void ArticleEvent(const TJobProgress& progress);

    // The buttons.
    void Download();
    void Break();
    void CheckAvailability();
    CArticleListModel& Model() const { return *m_model; }
    QTableView* List() const { return m_list; }
    TArtListEntryItem* Entry(const CNzbArticle* article) const;
    std::vector<TArtListEntryItem*> SelectedEntries() const;
    int PendingArticles() const { return m_pendingArticles; }
    std::uint64_t TotalBytes() const { return m_totalBytes; }
    std::uint64_t DoneBytes() const { return m_doneBytes; }
    int ProgressValue() const;
    bool MarqueeShown() const { return m_marquee; }

public slots:
    // Close and Escape: the column order is kept in the settings, then the dialog closes.
    void reject() override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildControls();
    void Fill(CDataSwap& store);
    void ApplyStoredSize();
    void ShowMarquee(bool on);
    void UpdateDisplay();
    void OnHeaderClicked(int column);
    void ShowContextMenu(const QPoint& pos);
    // The context menu of a row (its group items carry 60000 + index as data); `chosen`
    // receives the command picked.
    QMenu* BuildContextMenu(const QModelIndex& clicked, std::uint32_t* chosen);
    void RunContextCommand(std::uint32_t command);
    // Gives every selected article its own copy of a group name (Windows-1252).
    void SetGroupOfSelection(const std::string& cp1252Name);
    // Queues single-article jobs for the entries through the page; stops at the first refusal.
    void QueueEntries(const std::vector<TArtListEntryItem*>& entries, std::uint8_t mode);
    // Closes at once, without keeping the column order (the segment store is gone).
    void CloseForStoreFailure();

    CNzbMedia* m_media;  // holds a reference
    CNzbPart* m_part;    // holds a reference
    TNzbListEntryItem* m_row;
    CNzbListDlg* m_page;
    CSavedOptions& m_options;
    bool m_rowStored;
    bool m_ready = false;

    CArticleListModel* m_model = nullptr;
    QTableView* m_list = nullptr;
    QProgressBar* m_progress = nullptr;
    QProgressBar* m_marqueeBar = nullptr;

    std::unordered_map<const CNzbArticle*, TArtListEntryItem*> m_entries;  // not owning
    int m_pendingArticles = 0;
    std::uint64_t m_totalBytes = 0;
    std::uint64_t m_doneBytes = 0;
    int m_lastPermille = -1;
    bool m_marquee = false;
    std::array<bool, kArtColumnCount> m_sortDescending{};
    bool m_sizeTracking = false;  // set when first shown: from then on every size is kept
};

class CArticleListModel final : public CStableRowModel<CArticleListDlg::TArtListEntryItem> {
public:
    using Entry = CArticleListDlg::TArtListEntryItem;

    CArticleListModel(CNzbPart* part, QObject* parent);

    // Takes the records in their order (display order = that order).
    void SetEntries(std::vector<std::unique_ptr<Entry>> entries);

    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Stable sort by a column of the article list.
    void Sort(int column, bool descending);
    void SetImage(Entry* entry, int image);

private:
    CNzbPart* m_part;  // the dialog holds the reference
};

}  // namespace quivern::ui
