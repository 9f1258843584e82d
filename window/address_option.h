// SPDX-License-Identifier: MIT
// Option1's kind: one of the address options, a radio button in one row with the others.
//
// Keys: all four arrows move the choice, as in any radio group. Qt moves it by the buttons'
// places on the screen, so in a row Up and Down found no button; here they act as Left and
// Right. The focus mark is the panel's own (focus_mark.h), and so is the circle with its dot:
// drawn over the style's in colours that stand out at least 3:1 in a light palette as in a dark
// one, where the style's own circle nearly vanishes.
#pragma once

#include <QRadioButton>

namespace lanterix {

class AddressOption final : public QRadioButton
{
public:
    AddressOption(const QString& caption, QWidget* parent) : QRadioButton(caption, parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

} // namespace lanterix
