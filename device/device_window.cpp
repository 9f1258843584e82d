// SPDX-License-Identifier: MIT
#include "device_window.h"

#include "led_brightness.h"
#include "pseudo_terminal_line.h"

#include <QPainter>

#include <cmath>

namespace lanterix::device {

namespace {

// Draws the device's state and carries frames from the reader's thread to the window's. post
// queues a frame under the mutex; takePosted, on the window's thread, applies the whole batch to
// m_state, repaints and arms the timer for the next light step. Only m_posted is shared between
// the threads, so m_state needs no lock while it stays with the window's thread. Painting works
// from m_state and the current time alone.
constexpr int cellWidth = 58;
constexpr int rowHeight = 40;
constexpr int leftMargin = 90;
// Room for the line's path above the column headers, which sit just over the first row.
constexpr int lineBaseline = 20;
constexpr int headerHeight = 16;
// Comes to 56. The headers are placed back from it, from 36 to 52, which leaves 4 pixels above the
// first row.
constexpr int topMargin = lineBaseline + 14 + headerHeight + 6;
constexpr int ledDiameter = 22;
constexpr int lightColumnWidth = 100;

} // namespace

DeviceWindow::DeviceWindow(const QString& linePath, long long startNanoseconds, QWidget* parent)
    : QWidget(parent), m_linePath(linePath), m_startNanoseconds(startNanoseconds)
{
    setWindowTitle("Lanterix virtual LED device");
    // 654 by 416 pixels, the last 40 rows for the frame counts. paintEvent lays out by the same
    // constants and does not scale, so they must change together.
    setFixedSize(leftMargin + channelCount * cellWidth + lightColumnWidth,
                 topMargin + addressCount * rowHeight + 40);
    m_step.setSingleShot(true);
    m_step.setTimerType(Qt::PreciseTimer);
    // Each timeout arms the next, so the single-shot timer runs on while a light does and stops
    // once scheduleStep finds none.
    connect(&m_step, &QTimer::timeout, this, [this] {
        update();
        scheduleStep();
    });
}

void DeviceWindow::post(const Frame& frame)
{
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        // Only a frame that finds the queue empty asks for takePosted; later ones join the batch
        // that call will take. Testing and adding under one lock ensures that no frame is left
        // waiting without a call pending.
        first = m_posted.empty();
        m_posted.push_back(frame);
    }
    // The queued connection runs the call on the thread that owns the window, the only one that
    // may touch the widget.
    if (first)
        QMetaObject::invokeMethod(this, &DeviceWindow::takePosted, Qt::QueuedConnection);
}

void DeviceWindow::takePosted()
{
    std::vector<Frame> frames;
    {
        std::lock_guard lock(m_mutex);
        // Swapping holds the lock only briefly, so the reader is not kept waiting while frames are
        // applied. It also leaves m_posted empty, which is what makes the next post ask for a new
        // call.
        frames.swap(m_posted);
    }
    for (const Frame& frame : frames)
        m_state.apply(frame);
    update();
    // A frame may have started, stopped or retimed a light, so the deadline set earlier may no
    // longer hold.
    scheduleStep();
}

void DeviceWindow::scheduleStep()
{
    const double now = elapsedMilliseconds();
    const std::optional<double> next = m_state.nextStepAt(now);
    if (!next) {
        m_step.stop();
        return;
    }
    // A millisecond late rather than early, so the paint finds the light already stepped.
    m_step.start(static_cast<int>(std::ceil(*next - now)) + 1);
}

double DeviceWindow::elapsedMilliseconds() const
{
    // The start time must come from steadyNanoseconds too, or lights would step at the wrong
    // moments against their startedAt.
    return static_cast<double>(steadyNanoseconds() - m_startNanoseconds) / 1e6;
}

void DeviceWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(32, 32, 36));
    painter.setPen(Qt::white);
    painter.drawText(10, lineBaseline, QString("line %1").arg(m_linePath));
    for (int channel = 1; channel <= channelCount; ++channel) {
        painter.drawText(
            QRect(leftMargin + (channel - 1) * cellWidth, topMargin - headerHeight - 4, cellWidth,
                  headerHeight),
            Qt::AlignLeft, QString("ch %1").arg(channel));
    }
    const int lightLeft = leftMargin + channelCount * cellWidth;
    painter.drawText(QRect(lightLeft, topMargin - headerHeight - 4, lightColumnWidth, headerHeight),
                     Qt::AlignLeft,
                     "moving light");
    // Read once, so that all addresses are drawn for the same instant.
    const double now = elapsedMilliseconds();
    for (int address = 1; address <= addressCount; ++address) {
        const int top = topMargin + (address - 1) * rowHeight;
        painter.setPen(Qt::white);
        painter.drawText(QRect(10, top, leftMargin - 10, ledDiameter), Qt::AlignVCenter,
                         QString("address %1").arg(address));
        const int lit = m_state.movingLightChannel(address, now);
        const int stepTime = m_state.movingLight(address).stepTime;
        painter.setPen(Qt::lightGray);
        painter.drawText(QRect(lightLeft, top, lightColumnWidth, ledDiameter), Qt::AlignVCenter,
                         stepTime > 0 ? QString("%1 ms a step").arg(stepTime) : QString("off"));
        for (int channel = 1; channel <= channelCount; ++channel) {
            const int left = leftMargin + (channel - 1) * cellWidth;
            const int level = m_state.level(address, channel);
            const QRect led(left, top, ledDiameter, ledDiameter);
            painter.setPen(QPen(QColor(90, 90, 90), 1));
            const LedColor color = ledColor(level);
            painter.setBrush(QColor(color.red, color.green, color.blue));
            painter.drawEllipse(led);
            // lit is 0 for a light that is not running, which matches no channel, so no ring is
            // drawn.
            if (channel == lit) {
                painter.setPen(QPen(QColor(120, 220, 255), 3));
                painter.setBrush(Qt::NoBrush);
                painter.drawEllipse(led.adjusted(-3, -3, 3, 3));
            }
            painter.setPen(Qt::lightGray);
            painter.drawText(
                QRect(left + ledDiameter + 3, top, cellWidth - ledDiameter - 3, ledDiameter),
                Qt::AlignVCenter, QString::number(level));
        }
    }
    painter.setPen(Qt::white);
    painter.drawText(
        10, height() - 14,
        QString("frames %1   malformed %2").arg(m_state.frames()).arg(m_state.malformedFrames()));
}

} // namespace lanterix::device
