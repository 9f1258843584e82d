// SPDX-License-Identifier: MIT
// What Form1's logic needs of its window, and nothing more.
//
// Principles of operation: the logic never sees a widget. It reads the scroll bar and the level
// boxes at the moment an operation needs them, drives the random timer, and shows a modal
// message; the Qt window implements this, and tests implement it with plain fields.
//
// Invariant: Timer1 belongs to the window. It starts off with a period of 100 ms, and setting
// the period it already has leaves the running countdown alone.
#pragma once

#include <string>

namespace lanterix {

class Form1View
{
public:
    virtual ~Form1View() = default;

    virtual int hScroll1Value() const = 0;
    virtual std::string text1(int index) const = 0;
    virtual void setTimer1Enabled(bool enabled) = 0;
    virtual void setTimer1Interval(int milliseconds) = 0;
    // Modal: returns once the user has pressed OK.
    virtual void showMessage(const std::string& text) = 0;
};

} // namespace lanterix
