// SPDX-License-Identifier: MIT
#include "address_option.h"

#include "focus_mark.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionButton>

#include <algorithm>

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

namespace {

// The circle in the button text colour on the face, the dot in the text colour on the base, as
// every palette makes those pairs readable; the style's own are too faint in a dark palette.
void drawIndicator(QPainter& painter, const QRadioButton& option, const QRect& rect)
{
    const int side = std::min(rect.width(), rect.height());
    const QRectF circle(QRectF(rect).center() - QPointF(side / 2.0, side / 2.0),
                        QSizeF(side, side));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(option.palette().color(QPalette::ButtonText), 1.5));
    painter.setBrush(option.palette().color(QPalette::Base));
    painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
    if (option.isChecked()) {
        const double dot = side * 0.44;
        painter.setPen(Qt::NoPen);
        painter.setBrush(option.palette().color(QPalette::Text));
        painter.drawEllipse(QRectF(circle.center() - QPointF(dot / 2, dot / 2), QSizeF(dot, dot)));
    }
    painter.restore();
}

} // namespace

void AddressOption::paintEvent(QPaintEvent* event)
{
    QRadioButton::paintEvent(event);
    QStyleOptionButton option;
    initStyleOption(&option);
    QPainter painter(this);
    drawIndicator(painter, *this,
                  style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, this));
    drawFocusMark(painter, *this,
                  style()->subElementRect(QStyle::SE_RadioButtonFocusRect, &option, this));
}

} // namespace lanterix
