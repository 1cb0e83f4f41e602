#pragma once
// The throughput graph of the network-usage window: a scrolling line chart of the bytes
// received per second, one sample per second, 5 pixels apart with the newest at the right edge,
// with the maximum, the average over the non-zero samples and the latest value written on it in
// kilobits per second. It keeps as many samples as fit its width. While inactive (its window
// hidden) it paints black only; the samples keep arriving.

#include <QWidget>
#include <cstdint>
#include <deque>

class QPainter;

namespace quivern::ui {

class CStatMonitor final : public QWidget {
    Q_OBJECT

public:
    explicit CStatMonitor(QWidget* parent = nullptr);

    // Computes the capacity from the current width (width / 5 + 1).
    void InitGraph();
    // Appends a sample, drops the oldest beyond the capacity, repaints; returns the average of
    // the non-zero samples in kbps (0 when all are 0).
    std::uint64_t AddSample(std::uint64_t bytes);
    void ClearSamples();
    void SetActive(bool active);
    bool Active() const { return m_active; }
    int Capacity() const { return m_capacity; }
    const std::deque<std::uint64_t>& Samples() const { return m_samples; }

    // Paints the graph into a rectangle of `width` x `height` at the painter's origin.
    void Render(QPainter& painter, int width, int height) const;

    static std::uint64_t Kbps(std::uint64_t bytes) { return bytes * 8 / 1024; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::deque<std::uint64_t> m_samples;  // oldest first
    int m_capacity = 1;
    bool m_active = false;
};

}  // namespace quivern::ui
