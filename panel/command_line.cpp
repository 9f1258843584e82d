// SPDX-License-Identifier: MIT
#include "command_line.h"

#include "text/printable_text.h"

#include <cstddef>

namespace lanterix {

namespace {

// Long enough for any option a person types; a pasted blob shows its start and its end.
constexpr std::size_t shownArgumentLimit = 60;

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

bool isKnown(const std::string& argument)
{
    return argument == "--help" || argument == "-h" || argument == "--version";
}

// The argument as the refusal names it: it may hold terminal control characters.
std::string shownArgument(const std::string& argument)
{
    char shown[shownArgumentLimit + 1];
    const std::size_t length = korvel::shortenedPrintableText(argument.data(), argument.size(),
                                                         shownArgumentLimit, shown, sizeof shown);
    return std::string(shown, length);
}

// The first argument that alone would not be understood; with none, the first one too many.
std::string refusal(const std::vector<std::string>& arguments)
{
    for (const std::string& argument : arguments) {
        if (!isKnown(argument))
            return "unknown argument '" + shownArgument(argument) + "'";
    }
    return "one argument at a time, not also '" + shownArgument(arguments[1]) + "'";
}

} // namespace

CommandLine readCommandLine(const std::vector<std::string>& arguments, const std::string& version)
{
    if (arguments.empty())
        return {true, 0, {}, {}};
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h"))
        return {false, 0, std::string(usageLine) + help, {}};
    if (arguments.size() == 1 && arguments[0] == "--version")
        return {false, 0, "lanterix " + version + "\n", {}};
    return {false, 2, {}, "lanterix: " + refusal(arguments) + "; " + usageLine};
}

} // namespace lanterix
