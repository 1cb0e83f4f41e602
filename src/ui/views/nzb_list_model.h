#pragma once
// The rows of a list page: one stable record per multipart (the engine's jobs carry a pointer to
// it as their list item) and a table model over them (see report_list.h).

#include <QIcon>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nntp/job_progress.h"
#include "nzb/nzb_media.h"
#include "ui/views/report_list.h"

namespace quivern::ui {

// The icons of the list images (job_progress.h), in their order.
const std::array<QIcon, kImageCount>& ListImages();

enum NzbListColumn : int {
    kColSubject = 0,
    kColSize,
    kColCount,
    kColDate,
    kColGroup,
    kColPoster,
    kColProgress,
    kColumnCount
};

// What follows the jobs of one row besides the page: its article list while it is open.
class IArticleEvents {
public:
    virtual void ArticleQueued(CNzbArticle* article) = 0;
    virtual void ArticleEvent(const TJobProgress& progress) = 0;

protected:
    ~IArticleEvents() = default;
};

struct TNzbListEntryItem {
    explicit TNzbListEntryItem(CNzbPart* part);
    ~TNzbListEntryItem();
    TNzbListEntryItem(const TNzbListEntryItem&) = delete;
    TNzbListEntryItem& operator=(const TNzbListEntryItem&) = delete;

    std::uint64_t SizeBytes() const { return m_progress.m_sizeBytes; }

    CNzbPart* m_part;  // holds a reference
    // What the row's jobs reported, summed by the page (under its lock); the jobs carry a
    // pointer to it as their list item.
    CPageProgress::TRow m_progress;
    IArticleEvents* m_articleDlg = nullptr;  // the open article list of this row
    bool m_stored = false;
    std::string m_storedName;
    std::uint64_t m_storedSize = 0;

    int m_image = kImageIdle;  // as shown
    int m_row = -1;            // current display row
    std::array<QString, kColumnCount> m_text;
};

// "a.b.rest" for a name beginning with "alt.binaries." (any case), the name otherwise.
std::string GroupText(std::string_view cp1252Name);
// A multipart's date (UTC) in local time with a strftime format; empty when unset.
std::string DateText(const SystemTime& utc, const std::string& format);

class CNzbListModel final : public CStableRowModel<TNzbListEntryItem> {
public:
    explicit CNzbListModel(QObject* parent = nullptr);

    // Appends a record for each valid multipart of the document in its order; the first
    // invalid multipart ends the filling.
    void Fill(CNzbMedia* media);

    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    TNzbListEntryItem* FindPart(const CNzbPart* part) const;

    // Stable sort by a column (the page's comparison); column 6 and unknown columns keep the
    // order.
    void Sort(int column, bool descending);
    void SetImage(TNzbListEntryItem* item, int image);
    void SetProgressText(TNzbListEntryItem* item, std::int32_t percent);
    void SetGroupText(TNzbListEntryItem* item, const QString& text);

private:
    std::unordered_map<const CNzbPart*, TNzbListEntryItem*> m_byPart;
};

}  // namespace quivern::ui
