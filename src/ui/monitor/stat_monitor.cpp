#include "ui/monitor/stat_monitor.h"

#include <QPainter>
#include <QPixmap>
#include <algorithm>

#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {
namespace {

// "Max: %I64u kbps", "Av: %I64u kbps", "In: %I64u kbps" in the language in use.
constexpr std::uint32_t kMaxLabel = res::kStrGraphMax;
constexpr std::uint32_t kAverageLabel = res::kStrGraphAverage;
constexpr std::uint32_t kLatestLabel = res::kStrGraphLatest;

struct TFigures {
    std::uint64_t max = 0;
    std::uint64_t average = 0;  // over the non-zero samples
};

TFigures Figures(const std::deque<std::uint64_t>& samples) {
    TFigures f;
    std::uint64_t sum = 0;
    std::uint64_t nonZero = 0;
    for (const std::uint64_t s : samples) {
        f.max = std::max(f.max, s);
        sum += s;
        if (s != 0) ++nonZero;
    }
    f.average = nonZero == 0 ? 0 : sum / nonZero;
    return f;
}

// The y of a value: the top for the maximum, the bottom line for 0 (or no maximum).
int YOf(std::uint64_t value, std::uint64_t max, int height) {
    if (value == 0 || max == 0) return height - 1;
    return height - static_cast<int>(value * static_cast<std::uint64_t>(height) / max);
}

// A label's field: at least `rect`, grown sideways to hold a longer text (a language's words or a
// fast line), on the left for a field anchored at its right edge. Returns the field drawn.
QRect Label(QPainter& p, QRect rect, const QColor& fill, const QString& text, bool growLeft = false) {
    const int needed = p.fontMetrics().horizontalAdvance(text) + 6;
    if (needed > rect.width()) {
        if (growLeft)
            rect.setLeft(rect.right() - needed + 1);
        else
            rect.setWidth(needed);
    }
    p.fillRect(rect, fill);
    p.setPen(Qt::black);
    p.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip, text);
    return rect;
}

}  // namespace

CStatMonitor::CStatMonitor(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(10);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
}

void CStatMonitor::InitGraph() {
    m_capacity = width() / 5 + 1;
    while (static_cast<int>(m_samples.size()) > m_capacity)
        m_samples.pop_front();
}

std::uint64_t CStatMonitor::AddSample(std::uint64_t bytes) {
    m_samples.push_back(bytes);
    if (static_cast<int>(m_samples.size()) > m_capacity) m_samples.pop_front();
    update();
    return Kbps(Figures(m_samples).average);
}

void CStatMonitor::ClearSamples() {
    m_samples.clear();
    update();
}

void CStatMonitor::SetActive(bool active) {
    m_active = active;
    update();
}

void CStatMonitor::paintEvent(QPaintEvent*) {
    // One bitmap per repaint, copied in one go: no flicker at one repaint per second.
    QPixmap buffer(size() * devicePixelRatioF());
    buffer.setDevicePixelRatio(devicePixelRatioF());
    {
        QPainter p(&buffer);
        Render(p, width(), height());
    }
    QPainter screen(this);
    screen.drawPixmap(0, 0, buffer);
}

void CStatMonitor::Render(QPainter& p, int w, int h) const {
    p.setFont(font());
    p.fillRect(QRect(0, 0, w, h), Qt::black);
    if (!m_active) return;
    const QColor grid(0, 128, 0);
    for (int x = w - 1; x >= 0; x -= 10)
        p.fillRect(QRect(x, 0, 1, h), grid);
    for (int y = h - 1; y >= 0; y -= 10)
        p.fillRect(QRect(0, y, w, 1), grid);

    const TFigures f = Figures(m_samples);
    p.setPen(QPen(QColor(0, 255, 0), 1));
    int x = w - 1;
    int lastY = h - 1;
    bool first = true;
    QPoint at;
    for (auto it = m_samples.rbegin(); it != m_samples.rend(); ++it) {
        if (x < 0) {
            p.drawLine(at, QPoint(0, lastY));
            break;
        }
        const QPoint point(x, YOf(*it, f.max, h));
        if (!first) p.drawLine(at, point);
        first = false;
        at = point;
        lastY = point.y();
        x -= 5;
    }
    const int averageY = YOf(f.average, f.max, h);
    p.fillRect(QRect(0, averageY, w, 1), QColor(255, 255, 0));

    const QRect maxField = Label(p, QRect(QPoint(5, 5), QPoint(99, 19)), QColor(0, 198, 0),
                                 ResFormat(kMaxLabel, {static_cast<unsigned long long>(Kbps(f.max))}));
    // The average's label sits above its line near the bottom, below it elsewhere.
    const int labelY = averageY > h - 18 ? averageY - 18 : averageY + 2;
    const int averageX = std::max(102, maxField.right() + 3);
    Label(p, QRect(QPoint(averageX, labelY), QPoint(averageX + 94, labelY + 14)), QColor(198, 198, 0),
          ResFormat(kAverageLabel, {static_cast<unsigned long long>(Kbps(f.average))}));
    if (!m_samples.empty()) {
        const QColor red(198, 0, 0);
        Label(p, QRect(QPoint(w - 150, h / 2 - 8), QPoint(w - 56, h / 2 + 6)), red,
              ResFormat(kLatestLabel, {static_cast<unsigned long long>(Kbps(m_samples.back()))}), true);
        p.setPen(QPen(red, 1));
        p.drawLine(QPoint(w - 56, h / 2), QPoint(w - 1, YOf(m_samples.back(), f.max, h)));
    }
}

}  // namespace quivern::ui
