/*
 * Builds and serves the rows of a list page. Each valid multipart of a document becomes a
 * TNzbListEntryItem that holds a reference to the part, a progress record seeded with the part's
 * valid articles, and one display text per column. CNzbListModel fills these rows in document
 * order and indexes them by part for FindPart. It answers the view's data and header queries from
 * the stored texts and reorders the rows with a stable sort by column. Its setters change one
 * row's image, progress or group text and then Touch that row.
 */
#include "ui/views/nzb_list_model.h"

#include <algorithm>
#include <ctime>

#include "nntp/job.h"
#include "platform/format.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

// Built once, on the first call, and shared after that. The order of the icons must follow the
// image numbers that rows keep in m_image, because data() indexes this array with them.
const std::array<QIcon, kImageCount>& ListImages() {
    static const std::array<QIcon, kImageCount> images = {
        ResIcon(res::kImgListIdle),      ResIcon(res::kImgListStored),        ResIcon(res::kImgListQueued),
        ResIcon(res::kImgListWarning),   ResIcon(res::kImgListArticleStored), ResIcon(res::kImgListFailed),
        ResIcon(res::kImgListAvailable), ResIcon(res::kImgListMissing),
    };
    return images;
}

namespace {

// Only valid articles count. For a part with articles of 100 and 200 bytes, where the second is
// invalid, the size is 100.
std::uint64_t PartBytes(const CNzbPart* part) {
    std::uint64_t bytes = 0;
    for (const CNzbArticle* a : part->m_articles) {
        if (a->m_valid) bytes += a->m_bytes;
    }
    return bytes;
}

}  // namespace

// The part's size is fixed here and given to the progress record. Only valid articles get a state
// entry, each starting at 0, so invalid ones are never tracked.
TNzbListEntryItem::TNzbListEntryItem(CNzbPart* part) : m_part(part), m_progress(this, part, PartBytes(part)) {
    m_part->AddRef();
    // No job knows the row yet: its states need no lock here.
    m_progress.m_articleState.reserve(part->m_articles.size());
    for (const CNzbArticle* a : part->m_articles) {
        if (a->m_valid) m_progress.m_articleState.emplace(a, 0);
    }
}

// Balances the AddRef taken in the constructor, so the row owns exactly one reference to its part.
TNzbListEntryItem::~TNzbListEntryItem() {
    m_part->Release();
}

// "alt.binaries.test" in any letter case becomes "a.b.test", and "comp.misc" stays as it is. The
// prefix is matched on the raw bytes before conversion, and only the rest after it is converted.
std::string GroupText(std::string_view cp1252Name) {
    constexpr std::string_view kPrefix = "alt.binaries.";
    const std::string name = Cp1252ToUtf8(cp1252Name);
    if (cp1252Name.size() >= kPrefix.size() &&
        EqualsIgnoreAsciiCase(cp1252Name.substr(0, kPrefix.size()), kPrefix))
        return "a.b." + Cp1252ToUtf8(cp1252Name.substr(kPrefix.size()));
    return name;
}

// A zero year marks an unset date and yields an empty text. timegm reads the fields as UTC, and
// localtime_r moves them to local time. strftime returns 0 when the text would not fit in 256
// bytes, and the result is then empty.
std::string DateText(const SystemTime& utc, const std::string& format) {
    if (utc.wYear == 0) return {};
    std::tm t{};
    t.tm_year = utc.wYear - 1900;
    t.tm_mon = utc.wMonth - 1;
    t.tm_mday = utc.wDay;
    t.tm_hour = utc.wHour;
    t.tm_min = utc.wMinute;
    t.tm_sec = utc.wSecond;
    const std::time_t seconds = timegm(&t);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return {};
    char buf[256];
    const std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &local);
    return std::string(buf, n);
}

CNzbListModel::CNzbListModel(QObject* parent) : CStableRowModel(kColumnCount, parent) {}

// The first invalid part ends the loop, so no part after it gets a row, even a valid one. Each row
// is entered in m_byPart before Append takes ownership of it, and the raw pointer stays valid
// because the unique_ptr moves into the model.
void CNzbListModel::Fill(CNzbMedia* media) {
    beginResetModel();
    const std::string dateFormat = LoadString(res::kStrDateFormat);
    for (CNzbPart* part : media->m_parts) {
        if (!part->m_valid) break;
        auto item = std::make_unique<TNzbListEntryItem>(part);
        item->m_text[kColSubject] = PlainText(part->m_subject);
        item->m_text[kColSize] = ToQt(SizeText(item->SizeBytes()));
        item->m_text[kColCount] = QString::number(part->m_articles.size());
        item->m_text[kColDate] = ToQt(DateText(part->m_date, dateFormat));
        if (part->m_groups != nullptr) {
            if (const auto active = part->m_groups->ActiveGroup())
                item->m_text[kColGroup] = PlainText(GroupText(*active));
        }
        item->m_text[kColPoster] = PlainText(part->m_poster);
        m_byPart.emplace(part, item.get());
        Append(std::move(item));
    }
    endResetModel();
}

// A row index outside the model gives an empty value. Only the Subject column carries the icon and
// a tooltip, which repeats the full subject.
QVariant CNzbListModel::data(const QModelIndex& index, int role) const {
    const TNzbListEntryItem* item = Row(index.row());
    if (item == nullptr) return {};
    const int col = index.column();
    switch (role) {
        case Qt::DisplayRole:
            return item->m_text[static_cast<std::size_t>(col)];
        case Qt::DecorationRole:
            if (col == kColSubject) return ListImages()[static_cast<std::size_t>(item->m_image)];
            return {};
        case Qt::TextAlignmentRole:
            if (col == kColSize || col == kColCount || col == kColDate || col == kColProgress)
                return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
            return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
        case Qt::ToolTipRole:
            if (col == kColSubject) return item->m_text[kColSubject];
            return {};
        default:
            return {};
    }
}

// The columns that are right-aligned in the cells (size, count, date, progress) are aligned the
// same way in the header. A section outside the column range gets no title.
QVariant CNzbListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::TextAlignmentRole) {
        if (section == kColSize || section == kColCount || section == kColDate || section == kColProgress)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole) return {};
    static constexpr std::uint32_t kHeaders[kColumnCount] = {
        res::kStrColSubject, res::kStrColSize,   res::kStrColCount,   res::kStrColDate,
        res::kStrColGroup,   res::kStrColPoster, res::kStrColProgress};
    if (section < 0 || section >= kColumnCount) return {};
    return Res(kHeaders[section]);
}

TNzbListEntryItem* CNzbListModel::FindPart(const CNzbPart* part) const {
    const auto it = m_byPart.find(part);
    return it == m_byPart.end() ? nullptr : it->second;
}

namespace {

// Builds a number whose order matches the order of the dates. Each field is multiplied by a base
// larger than the next field's largest value (13 for months, 32 for days), so a later month always
// outweighs any day, hour or millisecond.
std::uint64_t TimeValue(const SystemTime& t) {
    return (((((static_cast<std::uint64_t>(t.wYear) * 13 + t.wMonth) * 32 + t.wDay) * 24 + t.wHour) * 60 +
             t.wMinute) *
                60 +
            t.wSecond) *
               1000 +
           t.wMilliseconds;
}

// Returns a value below, at or above zero. Subject and poster compare their shown texts without
// regard to case. Size, count and date compare the underlying numbers rather than the formatted
// texts, so 9 KB sorts before 10 KB.
int Compare(const TNzbListEntryItem& a, const TNzbListEntryItem& b, int column) {
    auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (column) {
        case kColSubject:
            return a.m_text[kColSubject].compare(b.m_text[kColSubject], Qt::CaseInsensitive);
        case kColSize:
            return three(a.SizeBytes(), b.SizeBytes());
        case kColCount:
            return three(a.m_part->m_articles.size(), b.m_part->m_articles.size());
        case kColDate:
            return three(TimeValue(a.m_part->m_date), TimeValue(b.m_part->m_date));
        case kColPoster:
            return a.m_text[kColPoster].compare(b.m_text[kColPoster], Qt::CaseInsensitive);
        default:
            return 0;
    }
}

}  // namespace

// Only the five comparable columns sort; the group and progress columns leave the order untouched.
// A descending sort reverses the comparison instead of the result, so rows that compare equal keep
// their earlier relative order in both directions.
void CNzbListModel::Sort(int column, bool descending) {
    if (column != kColSubject && column != kColSize && column != kColCount && column != kColDate &&
        column != kColPoster)
        return;
    Reorder([&](std::vector<TNzbListEntryItem*>& rows) {
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const TNzbListEntryItem* a, const TNzbListEntryItem* b) {
                             const int c = Compare(*a, *b, column);
                             return descending ? c > 0 : c < 0;
                         });
    });
}

// An unchanged image returns early, which spares a Touch of the row.
void CNzbListModel::SetImage(TNzbListEntryItem* item, int image) {
    if (item->m_image == image) return;
    item->m_image = image;
    Touch(item);
}

// A negative percent clears the text, and any other value shows it as, for example, "42%".
void CNzbListModel::SetProgressText(TNzbListEntryItem* item, std::int32_t percent) {
    item->m_text[kColProgress] = percent < 0 ? QString() : QString::number(percent) + QLatin1Char('%');
    Touch(item);
}

void CNzbListModel::SetGroupText(TNzbListEntryItem* item, const QString& text) {
    item->m_text[kColGroup] = text;
    Touch(item);
}

}  // namespace quivern::ui
