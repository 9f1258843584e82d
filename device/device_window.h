// SPDX-License-Identifier: MIT
// The virtual device's window: eight addresses of eight LEDs each, lit by their level's low
// byte on a perceptual curve (led_brightness), with the level beside them; each address's moving
// light as a ring that steps along its channels at the step time it was sent; and the frame
// counts.
//
// Principles of operation: it paints only when something changes, when frames arrive or when a
// moving light takes a step, so an idle device uses no CPU. The line's reader posts frames from
// its own thread; the first frame of a batch asks the window's thread to take them.
#pragma once

#include "device_state.h"

#include <QTimer>
#include <QWidget>

#include <mutex>
#include <vector>

namespace lanterix::device {

class DeviceWindow : public QWidget
{
    Q_OBJECT

public:
    DeviceWindow(const QString& linePath, long long startNanoseconds, QWidget* parent = nullptr);

    // Thread-safe: the line's reader hands frames over as they arrive.
    void post(const Frame& frame);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void takePosted();
    void scheduleStep();
    double elapsedMilliseconds() const;

    QString m_linePath;
    long long m_startNanoseconds = 0;
    DeviceState m_state;
    QTimer m_step; // single-shot, at the next step of any moving light
    std::mutex m_mutex;
    std::vector<Frame> m_posted;
};

} // namespace lanterix::device
