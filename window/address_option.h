// SPDX-License-Identifier: MIT
// Option1's kind: one of the address options, a radio button in one row with the others.
//
// Keys: all four arrows move the choice, as in any radio group. Qt moves it by the buttons'
// places on the screen, so in a row Up and Down found no button; here they act as Left and
// Right. The focus mark is the panel's own (focus_mark.h).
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
