#pragma once
// The article list of one multipart: every article (segment) with its message-id, size, order
// and the group it is fetched from. The user downloads, checks or stops single articles and
// picks a group per article. Opened modally from a list page for one row; it starts from the
// row's article states and, while it is open, the page's state hands it every queued article and
// every progress event of that row. It keeps its own images (the lists' image rule,
// job_progress.h) and its own progress bar over the batch of the row's jobs.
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

#include "nntp/job_progress.h"
#include "nzb/nzb_media.h"
#include "ui/views/nzb_list_model.h"
#include "ui/views/report_list.h"

class QMenu;
class QProgressBar;
class QTableView;

namespace quivern {
class CDataSwap;
class CSavedOptions;
}  // namespace quivern

namespace quivern::ui {

class CArticleListModel;
class CNzbListDlg;

enum ArticleListColumn : int {
    kArtColMessageId = 0,
    kArtColSize,
    kArtColOrder,
    kArtColGroup,
    kArtColumnCount
};

class CArticleListDlg final : public QDialog, public IArticleEvents {
    Q_OBJECT

public:
    // One list row: the article and what its jobs reported since it was queued here.
    struct TArtListEntryItem {
        explicit TArtListEntryItem(CNzbArticle* article);
        ~TArtListEntryItem();
        TArtListEntryItem(const TArtListEntryItem&) = delete;
        TArtListEntryItem& operator=(const TArtListEntryItem&) = delete;

        CNzbArticle* m_article;  // holds a reference
        TJobMarks m_marks;       // of its jobs since it was last queued
        int m_image = 0;
        int m_row = -1;  // current display row
    };

    // The page is its parent and queues its jobs.
    CArticleListDlg(CNzbMedia* media, TNzbListEntryItem* row, CNzbListDlg* page, CSavedOptions& options);
    ~CArticleListDlg() override;

    // False when the segment store could not be had: the dialog is not to be shown.
    bool Ready() const { return m_ready; }
    // Fills the list from the row's article states (taken when the page began to hand it the
    // row's events): the images, the jobs in flight and the bytes so far.
    void Start(const std::unordered_map<const CNzbArticle*, std::uint32_t>& states);

    // From the page's state: one job of an article of the row was queued; one progress event.
    void ArticleQueued(CNzbArticle* article) override;
    void ArticleEvent(const TJobProgress& progress) override;

    // The buttons.
    void Download();
    void Break();
    void CheckAvailability();
    CArticleListModel& Model() const { return *m_model; }
    QTableView* List() const { return m_list; }
    TArtListEntryItem* Entry(const CNzbArticle* article) const;
    std::vector<TArtListEntryItem*> SelectedEntries() const;
    int PendingArticles() const { return static_cast<int>(m_batch.Pending()); }
    std::uint64_t TotalBytes() const { return m_batch.Total(); }
    std::uint64_t DoneBytes() const { return m_batch.Done(); }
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
    RcPtr<CDataSwap> m_store;  // while the list is filled

    CArticleListModel* m_model = nullptr;
    QTableView* m_list = nullptr;
    QProgressBar* m_progress = nullptr;
    QProgressBar* m_marqueeBar = nullptr;

    std::unordered_map<const CNzbArticle*, TArtListEntryItem*> m_entries;  // not owning
    CBatchProgress m_batch;  // the row's jobs since the list opened (or was last idle)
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
