// SPDX-License-Identifier: MIT
#include "horizontal_scroll_bar.h"

#include "focus_mark.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionSlider>

namespace lanterix {

// Turns keys into slider actions by their direction on screen, then paints a focus mark over the
// bar the style has drawn. triggerAction() moves the value and keeps it within the range, so Right
// at the maximum leaves it there.
void HorizontalScrollBar::keyPressEvent(QKeyEvent* event)
{
    SliderAction action = SliderNoAction;
    switch (event->key()) {
    case Qt::Key_Right:
        action = SliderSingleStepAdd;
        break;
    case Qt::Key_Left:
        action = SliderSingleStepSub;
        break;
    case Qt::Key_PageDown:
        action = SliderPageStepAdd;
        break;
    case Qt::Key_PageUp:
        action = SliderPageStepSub;
        break;
    case Qt::Key_Home:
        action = SliderToMinimum;
        break;
    case Qt::Key_End:
        action = SliderToMaximum;
        break;
    default:
        // Keys not mapped above, such as Up and Down, keep the base class's handling, which also
        // decides whether the event is accepted.
        QScrollBar::keyPressEvent(event);
        return;
    }
    triggerAction(action);
    event->accept();
}

void HorizontalScrollBar::paintEvent(QPaintEvent* event)
{
    QScrollBar::paintEvent(event);
    QStyleOptionSlider slider;
    initStyleOption(&slider);
    QPainter painter(this);
    // The base class has painted first, so the mark lies on top; a thumb of 40 by 16 pixels gives
    // it 36 by 12.
    drawFocusMark(
        painter, *this,
        style()
            ->subControlRect(QStyle::CC_ScrollBar, &slider, QStyle::SC_ScrollBarSlider, this)
            .adjusted(2, 2, -2, -2));
}

} // namespace lanterix
