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

#include "nzb/nzb_media.h"
#include "ui/views/report_list.h"

namespace quivern::ui {

class CArticleListDlg;

// Images of the rows (shared with the article list).
enum ListImage : int {
    kImageIdle = 0,
    kImageStored = 1,
    kImageQueued = 2,
    kImageWarning = 3,
    kImageArticleStored = 4,
    kImageFailed = 5,
    kImageAvailable = 6,
    kImageMissing = 7,
    kImageCount = 8,
};
// The icons of the images above, in their order.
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

// Article state values: 0 idle or ended, kQueuedNoBytes queued without bytes yet, any other
// value the bytes received so far.
inline constexpr std::uint32_t kQueuedNoBytes = 0xFFFFFFFFu;

struct TNzbListEntryItem {
    explicit TNzbListEntryItem(CNzbPart* part);
    ~TNzbListEntryItem();
    TNzbListEntryItem(const TNzbListEntryItem&) = delete;
    TNzbListEntryItem& operator=(const TNzbListEntryItem&) = delete;

    CNzbPart* m_part;  // holds a reference
    std::unordered_map<const CNzbArticle*, std::uint32_t> m_articleState;
    CArticleListDlg* m_articleDlg = nullptr;  // the open article list of this row
    std::int32_t m_percent = -1;
    std::uint64_t m_sizeBytes = 0;
    std::uint64_t m_receivedBytes = 0;
    std::int32_t m_errorKind = 0;
    std::int32_t m_resultCode = 0;
    bool m_stored = false;
    std::string m_storedName;
    std::uint64_t m_storedSize = 0;

    int m_image = kImageIdle;
    int m_row = -1;  // current display row
    std::array<QString, kColumnCount> m_text;
};

// An article's entry in a row's state map after one event of its job: a phase-1 event adds its
// bytes (a queued entry counts as 0, a missing entry starts queued, and a sum of 0 stays queued);
// the end of the job makes it idle; other phases leave it. Returns the new entry.
std::uint32_t AdvanceArticleState(std::unordered_map<const CNzbArticle*, std::uint32_t>& states,
                                  const CNzbArticle* article, std::uint32_t bytes, std::int32_t phase);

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
