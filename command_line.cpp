// SPDX-License-Identifier: MIT
#include "command_line.h"

namespace lanterix {

namespace {

// Ends in its own newline, so the help text can follow it directly and the error below can end
// with it.
constexpr const char* usageLine = "usage: lanterix [--help | --version]\n";

constexpr const char* help =
    "Control panel for an LED device on a serial line. With no arguments it opens its window\n"
    "and port COM1.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Environment:\n"
    "  KORVEL_COM1 ... KORVEL_COM4  the device file of each port, e.g. /dev/ttyUSB0;\n"
    "                               unset and in no port table, COMn is /dev/ttyS<n-1>\n"
    "  LD_LIBRARY_PATH              absolute folders searched for libKORVEL.so first\n"
    "  DISPLAY, WAYLAND_DISPLAY     the display the window opens on\n"
    "  QT_QPA_PLATFORM              Qt's platform, e.g. offscreen to run without a display\n"
    "\n"
    "Port tables, after KORVEL_COMn: $XDG_CONFIG_HOME/korvel/ports (~/.config/korvel/ports),\n"
    "then /etc/korvel/ports, with lines COMn=PATH.\n"
    "korvel-ports shows what each port maps to and why one will not open; korvel-ports --set\n"
    "COMn PATH writes your port table.\n"
    "See the manual page lanterix(1).\n";

} // namespace

// Decides what the process should do without printing anything: a run flag, an exit code and the
// texts go back to the caller. The arguments must come without the program's name, since an empty
// list is what opens the window.
CommandLine readCommandLine(const std::vector<std::string>& arguments, const std::string& version)
{
    if (arguments.empty())
        return {true, 0, {}, {}};
    // The size test makes each option valid only alone: "--help --version" falls through to the
    // refusal and its exit code 2.
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h"))
        return {false, 0, std::string(usageLine) + help, {}};
    // The newline is added here, so the version is expected without one.
    if (arguments.size() == 1 && arguments[0] == "--version")
        return {false, 0, "lanterix " + version + "\n", {}};
    // The argument itself is not echoed: it may hold terminal control characters.
    return {false, 2, {}, std::string("lanterix: unknown argument; ") + usageLine};
}

} // namespace lanterix
