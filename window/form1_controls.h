// SPDX-License-Identifier: MIT
// Finding Form1's controls by their designer names (CommandCOM1, HScroll1, Text1(3), ...), for
// whatever works the window from outside: the tests, the benchmark and the panel driver.
#pragma once

#include <QWidget>

namespace lanterix {

template <typename Widget = QWidget>
Widget* findControl(const QWidget& form, const QString& name)
{
    // Not only direct children: the address options sit in a row of their own.
    return form.findChild<Widget*>(name);
}

// A control that must be there: a missing one is a broken caller, so it ends the program with
// a message that names the control.
template <typename Widget = QWidget>
Widget* requireControl(const QWidget& form, const QString& name)
{
    Widget* widget = findControl<Widget>(form, name);
    if (widget == nullptr)
        qFatal("Form1 has no control %s of the kind asked for", qPrintable(name));
    return widget;
}

} // namespace lanterix
