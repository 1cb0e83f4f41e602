/*
 * A spin box for the download limit in MB/s. The stored value is shown at construction and on
 * Reload, and each value the user commits is written into the options and handed to the rate
 * limiter at once.
 */
#include "ui/main/speed_limit_control.h"

#include <QSignalBlocker>

#include "config/saved_options.h"
#include "nntp/rate_limit.h"
#include "resources/resource_ids.h"
#include "ui/common/qt_resources.h"

namespace quivern::ui {

CSpeedLimitControl::CSpeedLimitControl(CSavedOptions& options, QWidget* parent)
    : QDoubleSpinBox(parent), m_options(options) {
    setObjectName("speedLimit");
    setProperty("controlId", res::kCtlMainSpeedLimit);
    // At 0 the special-value text shows instead of a number.
    setRange(0, 10000);
    setDecimals(2);
    setSingleStep(0.5);
    setPrefix(Res(res::kStrSpeedLimitPrefix));
    setSuffix(QStringLiteral(" MB/s"));
    setSpecialValueText(Res(res::kStrSpeedNoLimit));
    setToolTip(Res(res::kStrSpeedLimitTip));
    setAccelerated(true);
    // A value typed is taken when it is complete (Enter or leaving the field), not per digit.
    setKeyboardTracking(false);
    setFocusPolicy(Qt::ClickFocus);
    Reload();
    connect(this, &QDoubleSpinBox::valueChanged, this, [this](double limit) {
        m_options.m_speedLimitMBps = limit;
        SetDownloadLimitMBps(limit);
    });
}

void CSpeedLimitControl::Reload() {
    // Blocking signals keeps Reload from writing the same value back and setting the engine's
    // limit again.
    const QSignalBlocker quiet(this);
    setValue(m_options.m_speedLimitMBps);
}

}  // namespace quivern::ui
