#pragma once
// The channels page: how many parallel connections the engine opens and whether a channel
// whose server fails goes on with the next server. "Automatically recognize..." opens
// connections (up to a bound) until one fails and takes the count; "Test channels..." tries the
// configured number and lowers it to what succeeded. The probe runs on a thread of its own
// behind a progress window that can cancel it; the window only polls the probe's count. The
// download speed limit is set here too; it applies to downloads under way.

#include "ui/options/options_dialog.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace quivern::ui {

class CPropPageChannelsDlg final : public CPropPageBase {
    Q_OBJECT

public:
    // The most connections "Automatically recognize..." opens.
    static constexpr int kRecognizeBound = 50;

    explicit CPropPageChannelsDlg(TOptionsContext& context, QWidget* parent = nullptr);

    bool LoadPage() override;
    bool Apply() override;
    void PageShown(int show) override;
    QString Title() const override;

    QLineEdit* ChannelsEdit() const { return m_channels; }
    QCheckBox* LoopCheck() const { return m_loop; }
    QPushButton* RecognizeButton() const { return m_recognize; }
    QPushButton* TestButton() const { return m_test; }
    QLineEdit* SpeedLimitEdit() const { return m_speedLimit; }

private:
    void Recognize(bool test);
    // The count of the probe, or -1 when it was cancelled.
    int RunProbe(int limit);
    // The typed count; 0 when empty or not a number.
    int TypedChannels() const;
    void Store();

    QLineEdit* m_channels = nullptr;
    QCheckBox* m_loop = nullptr;
    QPushButton* m_recognize = nullptr;
    QPushButton* m_test = nullptr;
    QLineEdit* m_speedLimit = nullptr;
    int m_loadedChannels = 0;
    bool m_loadedLoop = false;
};

}  // namespace quivern::ui
