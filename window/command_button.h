// SPDX-License-Identifier: MIT
// The panel's command buttons: Enter and the keypad's Enter click the button that has the focus,
// as Space does and as on the desktop the panel was designed for.
//
// Invariant: no button becomes a default button; Enter clicks only the focused one, and a key
// held down clicks once. The focus mark is the panel's own (focus_mark.h).
#pragma once

#include <QPushButton>

namespace lanterix {

class CommandButton final : public QPushButton
{
public:
    CommandButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

} // namespace lanterix
