// SPDX-License-Identifier: MIT
// The notice that a screen reader speaks when the port's state changes, or a press of random
// or random off changes the pattern, without the focus moving.
//
// Principles of operation: Orca speaks a notification the moment it appears, wherever the
// focus is; with Qt 6.4 a name change of the window itself is not spoken (its event carries the
// window instead of the new name). So the notice is a widget of no size, which paints nothing
// and takes no focus or click, that screen readers see as a notification: each announcement
// hides it, gives it the words as its name and shows it again.
//
// Invariant: the client area looks exactly as without it.
#pragma once

#include <QWidget>

namespace lanterix {

class PortNotice final : public QWidget
{
    Q_OBJECT

public:
    explicit PortNotice(QWidget* parent);

    void announce(const QString& words);
};

} // namespace lanterix
