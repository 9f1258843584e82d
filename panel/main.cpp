// SPDX-License-Identifier: MIT
// Lanterix: reads its command line, then creates Form1, runs its Load, shows it, offers it on
// the session bus (panel_bus.h) and runs the event loop. --help and --version end before Qt
// starts, so they need no display and open no port; the calls for a running panel
// (panel_remote.h) need only Qt's core and open neither; neither does a start where no display can be reached (application_start.h). A session's
// end by signal closes the window as Ctrl+Q does, and then ends the panel by that signal
// (session_end.h).
#include "application_start.h"
#include "command_line.h"
#include "form1.h"
#include "line_thread.h"
#include "panel_bus.h"
#include "panel_remote.h"
#include "serial_port.h"
#include "session_end.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace {

int runPanel(int& argc, char** argv, lanterix::SessionEnd& sessionEnd)
{
    const std::unique_ptr<QApplication> application = lanterix::startApplication(argc, argv);
    QApplication::setApplicationName("Lanterix");
    // The app id on Wayland and the desktop entry's name: lanterix.desktop.
    QGuiApplication::setDesktopFileName("lanterix");

    lanterix::KorvelLibrary port;
    lanterix::LineThread line(port);
    sessionEnd.closeOnExit(&line);
    struct ExitClose
    {
        lanterix::SessionEnd& sessionEnd;
        ~ExitClose() { sessionEnd.closeOnExit(nullptr); }
    } exitClose{sessionEnd};
    lanterix::Form1 form(line, &port);
    form.closeOnSessionEnd(sessionEnd);
    form.load();
    if (sessionEnd.hasCome()) {
        form.close(); // during the load: the window never shows
        return 0;
    }
    form.show();
    const std::unique_ptr<lanterix::PanelBus> panelBus = lanterix::PanelBus::offer(form);
    return QApplication::exec();
}

} // namespace

int main(int argc, char* argv[])
{
    const lanterix::CommandLine commandLine =
        lanterix::readCommandLine({argv + (argc > 0 ? 1 : 0), argv + argc}, LANTERIX_VERSION);
    if (!commandLine.calls.empty()) {
        const QCoreApplication application(argc, argv);
        const int exitCode = lanterix::runRemoteCalls(commandLine.calls, stdout, stderr);
        // Qt's D-Bus thread may still be taking in the bus's greeting as the calls end (on a
        // loaded machine), and would then meet Qt's type registry torn down by the exit and
        // warn on stderr. The calls leave nothing to clean up: the process ends without the
        // exit's teardown, its lines written out.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exitCode);
    }
    if (!commandLine.startWindow) {
        std::fputs(commandLine.out.c_str(), stdout);
        std::fputs(commandLine.err.c_str(), stderr);
        return commandLine.exitCode;
    }

    // Before Qt and the line start their threads.
    lanterix::SessionEnd sessionEnd;
    const int exitCode = runPanel(argc, argv, sessionEnd);
    sessionEnd.finish();
    return exitCode;
}
