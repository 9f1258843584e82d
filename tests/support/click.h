// SPDX-License-Identifier: MIT
// A mouse click on one of the window's buttons, found by the object name the design gives it,
// so the tests press what a user presses. A button that is missing fails the test there.
#pragma once

#include "form1_controls.h"

#include <QPushButton>
#include <QTest>
#include <QWidget>

namespace lanterix::test {

inline void click(const QWidget& form, const char* name)
{
    QTest::mouseClick(lanterix::requireControl<QPushButton>(form, name), Qt::LeftButton);
}

} // namespace lanterix::test
