// SPDX-License-Identifier: MIT
#include "command_button.h"

#include <QKeyEvent>

namespace lanterix {

void CommandButton::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter) {
        QPushButton::keyPressEvent(event);
        return;
    }
    if (!event->isAutoRepeat())
        click();
    event->accept();
}

} // namespace lanterix
