// SPDX-License-Identifier: MIT
// The panel's Qt application object, or, where no window can open, one line and exit code 1.
//
// Principles of operation: when none of its platforms can reach a display, Qt writes several
// lines, the last advising to reinstall, and aborts. Its choice of platform is its own, so the
// panel does not guess it beforehand: while the application object is made, Qt's messages are
// held back; a fatal one ends the panel with the line of display_failure.h and exit code 1,
// before any port is asked for; otherwise the held messages go out as Qt would have written
// them.
#pragma once

#include <QApplication>

#include <memory>

namespace lanterix {

// argc must outlive the application, as QApplication requires.
std::unique_ptr<QApplication> startApplication(int& argc, char** argv);

} // namespace lanterix
