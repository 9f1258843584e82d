// SPDX-License-Identifier: MIT
// HScroll1's kind: a horizontal scroll bar that keys move as on the desktop the panel was
// designed for, and that shows where the keyboard focus is.
//
// Keys: the arrows move it by a small change toward their side, Page Down and Page Up by a
// large change toward the maximum and the minimum, Home and End to the ends. QScrollBar inverts
// its keyboard controls, so its right arrow would move the value down.
//
// Focus: styles such as Fusion draw no focus mark on a scroll bar, so a keyboard user could not
// see that it has the focus. While it has the focus, the panel's focus mark (focus_mark.h) is
// drawn inside the thumb; without the focus it looks exactly as the style draws it.
#pragma once

#include <QScrollBar>

namespace lanterix {

class HorizontalScrollBar final : public QScrollBar
{
public:
    explicit HorizontalScrollBar(QWidget* parent) : QScrollBar(Qt::Horizontal, parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

} // namespace lanterix
