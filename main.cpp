// SPDX-License-Identifier: MIT
// Lanterix: reads its command line, then creates Form1, runs its Load, shows it and runs the
// event loop. --help and --version end before Qt starts, so they need no display and open no
// port.
#include "command_line.h"
#include "form1.h"
#include "line_thread.h"
#include "serial_port.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    const lanterix::CommandLine commandLine =
        lanterix::readCommandLine({argv + (argc > 0 ? 1 : 0), argv + argc}, LANTERIX_VERSION);
    if (!commandLine.startWindow) {
        std::fputs(commandLine.out.c_str(), stdout);
        std::fputs(commandLine.err.c_str(), stderr);
        return commandLine.exitCode;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName("Lanterix");
    // The app id on Wayland and the desktop entry's name: lanterix.desktop.
    QGuiApplication::setDesktopFileName("lanterix");

    lanterix::KorvelLibrary port;
    lanterix::LineThread line(port);
    lanterix::Form1 form(line, &port);
    form.load();
    form.show();
    return QApplication::exec();
}
