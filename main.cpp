// SPDX-License-Identifier: MIT
// Lanterix: creates Form1, runs its Load, shows it and runs the event loop.
#include "form1.h"
#include "serial_port.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName("Lanterix");
    // The app id on Wayland and the desktop entry's name: lanterix.desktop.
    QGuiApplication::setDesktopFileName("lanterix");

    lanterix::KorvelLibrary port;
    lanterix::Form1 form(port);
    form.load();
    form.show();
    return QApplication::exec();
}
