// SPDX-License-Identifier: MIT
#include "address_option.h"

#include "focus_mark.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionButton>

namespace lanterix {

void AddressOption::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Up && event->key() != Qt::Key_Down) {
        QRadioButton::keyPressEvent(event);
        return;
    }
    QKeyEvent along(event->type(), event->key() == Qt::Key_Up ? Qt::Key_Left : Qt::Key_Right,
                    event->modifiers(), event->text(), event->isAutoRepeat(), event->count());
    QRadioButton::keyPressEvent(&along);
    event->setAccepted(along.isAccepted());
}

void AddressOption::paintEvent(QPaintEvent* event)
{
    QRadioButton::paintEvent(event);
    QStyleOptionButton option;
    initStyleOption(&option);
    QPainter painter(this);
    drawFocusMark(painter, *this,
                  style()->subElementRect(QStyle::SE_RadioButtonFocusRect, &option, this));
}

} // namespace lanterix
