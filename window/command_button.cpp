// SPDX-License-Identifier: MIT
#include "command_button.h"

#include "focus_mark.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionButton>

namespace lanterix {

// Turns Enter into a click, leaves other keys to QPushButton, and paints the focus mark over what
// the base class has drawn.
void CommandButton::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter) {
        QPushButton::keyPressEvent(event);
        return;
    }
    // Repeats from a held key skip the click but are still accepted below, so they don't travel on
    // to the parent.
    if (!event->isAutoRepeat())
        click();
    event->accept();
}

void CommandButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    QStyleOptionButton option;
    initStyleOption(&option);
    QPainter painter(this);
    drawFocusMark(painter, *this,
                  style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, this));
}

} // namespace lanterix
