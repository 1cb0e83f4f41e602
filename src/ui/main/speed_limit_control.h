#pragma once
// The quick speed-limit control of the main window: the download limit in MB/s ("No limit" at
// 0), stored in the settings and handed to the engine as soon as it changes, so it applies to
// downloads under way.

#include <QDoubleSpinBox>

namespace quivern {
class CSavedOptions;
}

namespace quivern::ui {

class CSpeedLimitControl final : public QDoubleSpinBox {
    Q_OBJECT

public:
    CSpeedLimitControl(CSavedOptions& options, QWidget* parent);
    // Shows the stored limit again (after the options changed it).
    void Reload();

private:
    CSavedOptions& m_options;
};

}  // namespace quivern::ui
