// SPDX-License-Identifier: MIT
#include "focus_mark.h"

#include <QPainter>
#include <QWidget>

namespace lanterix {

// Outlines rect in a one-pixel line and hands the painter back with its settings as they were.
void drawFocusMark(QPainter& painter, const QWidget& widget, const QRect& rect)
{
    if (!widget.hasFocus() || !widget.window()->testAttribute(Qt::WA_KeyboardFocusChange))
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(widget.palette().color(QPalette::ButtonText), 1));
    painter.setBrush(Qt::NoBrush);
    // drawRect with a one-pixel pen covers one pixel more each way, so a width of 10 is passed as
    // 9.
    painter.drawRect(rect.adjusted(0, 0, -1, -1));
    painter.restore();
}

} // namespace lanterix
