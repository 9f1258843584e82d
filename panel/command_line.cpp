// SPDX-License-Identifier: MIT
#include "command_line.h"

#include "text/printable_text.h"

#include <cstddef>
#include <limits>

namespace lanterix {

namespace {

// Long enough for any option a person types; a pasted blob shows its start and its end.
constexpr std::size_t shownArgumentLimit = 60;

// Ends in a newline because it closes each message it is joined to: the help text follows it on
// new lines, and a refusal puts it after "; ", so that the whole complaint stays one line on
// stderr.
constexpr const char* usageLine = "usage: lanterix [--help | --version | CALL...]\n";

// Printed straight after usageLine, so it does not repeat the usage. The option names here are
// typed by hand: a row added to callOptions, or a word added to isKnown, needs its line here too.
constexpr const char* help =
    "Control panel for an LED device on a serial line. With no arguments it opens its window\n"
    "and port COM1.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Calls, for the panel that already runs, over the session bus, done in the order given:\n"
    "  --output L1,L2,...,L8  type the eight levels into the boxes and press output\n"
    "  --random on|off        press random or random off\n"
    "  --period MS            move the scroll bar to MS milliseconds, 10 to 255\n"
    "  --address N            choose the device address N, 1 to 8\n"
    "  --moving-light         press moving light\n"
    "  --port N               press the port button COMN, N 1 to 4\n"
    "  --state                print the port's state and what the window shows\n"
    "e.g. lanterix --address 5 --moving-light. With no panel running: one line, exit code 1.\n"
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

// The arguments that are valid only alone. The match is exact, so "--help=x" is not one of them
// and is refused as unknown.
bool isKnown(const std::string& argument)
{
    return argument == "--help" || argument == "-h" || argument == "--version";
}

// One row of the option table, which drives both the recognition of an argument and whether
// readCalls looks for a value after it.
struct CallOption
{
    const char* name;
    RemoteCall::Kind kind;
    bool takesValue;
};

// A row with takesValue set also needs its case in readValue, which fills the call; the two rows
// without a value never get there.
constexpr CallOption callOptions[] = {
    {"--output", RemoteCall::Kind::Output, true},
    {"--random", RemoteCall::Kind::Random, true},
    {"--period", RemoteCall::Kind::Period, true},
    {"--address", RemoteCall::Kind::Address, true},
    {"--moving-light", RemoteCall::Kind::MovingLight, false},
    {"--port", RemoteCall::Kind::Port, true},
    {"--state", RemoteCall::Kind::State, false},
};

// The call option an argument names, as "--period" or "--period=40".
const CallOption* callOption(const std::string& argument)
{
    // Without a '=', find gives npos and substr keeps the whole argument, so both spellings meet
    // the same exact comparison.
    const std::string name = argument.substr(0, argument.find('='));
    for (const CallOption& option : callOptions) {
        if (name == option.name)
            return &option;
    }
    return nullptr;
}
// The argument as the refusal names it: it may hold terminal control characters.
std::string shownArgument(const std::string& argument)
{
    // Room for the limit and the NUL. An argument of 100 bytes keeps at most (60 - 3) / 2 = 28
    // bytes at each end around "...", 59 in all.
    char shown[shownArgumentLimit + 1];
    const std::size_t length = korvel::shortenedPrintableText(argument.data(), argument.size(),
                                                         shownArgumentLimit, shown, sizeof shown);
    return std::string(shown, length);
}

// The first argument that alone would not be understood; with none, the first one too many.
std::string refusal(const std::vector<std::string>& arguments)
{
    // Relies on readCommandLine having dealt with an empty list, a lone known argument and a call
    // option in first place. So a call option found here comes after known arguments only, and
    // arguments[0], being one of those fixed words, can be quoted as it is.
    for (const std::string& argument : arguments) {
        if (callOption(argument) != nullptr)
            return "'" + arguments[0] + "' goes alone, not with calls for the panel";
        if (!isKnown(argument))
            return "unknown argument '" + shownArgument(argument) + "'";
    }
    // Reached only when every argument is known; a single one was answered before, so arguments[1]
    // exists. "--help --version" ends here and names "--version".
    return "one argument at a time, not also '" + shownArgument(arguments[1]) + "'";
}

// A whole number as written, sign and decimal digits only, in int's range.
bool readNumber(const std::string& text, int& number)
{
    std::size_t position = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    // Refuses the empty text and a lone sign; past this point text[0] exists, which the last step
    // relies on.
    if (position == text.size())
        return false;
    long long value = 0;
    for (; position < text.size(); ++position) {
        if (text[position] < '0' || text[position] > '9')
            return false;
        // value is at most int's maximum before this step, so ten times it plus a digit fits a
        // long long and the check below sees the true number.
        value = value * 10 + (text[position] - '0');
        // Beyond int a number must be refused here, not wrapped into a value the panel takes.
        if (value > std::numeric_limits<int>::max())
            return false;
    }
    number = static_cast<int>(text[0] == '-' ? -value : value);
    return true;
}

// A call's value, read; the refusal's words when it cannot be.
std::string readValue(const CallOption& option, const std::string& value, RemoteCall& call)
{
    switch (option.kind) {
    case RemoteCall::Kind::Output: {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = value.find(',', start);
            // For the last piece comma is npos, and the huge count that results is cut at the end
            // of the text. Empty pieces are kept, so "10,,30" gives "10", "" and "30" and each
            // level keeps its place.
            call.levels.push_back(value.substr(start, comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        return {};
    }
    case RemoteCall::Kind::Random:
        call.on = value == "on";
        return value == "on" || value == "off" ? std::string()
                                               : "--random takes on or off, not '" +
                                                     shownArgument(value) + "'";
    case RemoteCall::Kind::Port: {
        // COM2 as the button says it, or 2.
        const bool named = value.size() > 3 && (value.compare(0, 3, "COM") == 0 ||
                                                value.compare(0, 3, "com") == 0);
        // "COM2" is read as "2". A bare "COM" is too short to count as a prefix, so it is read
        // whole and refused at its 'C'.
        if (readNumber(named ? value.substr(3) : value, call.number))
            return {};
        return "--port takes a port number, 1 to 4, not '" + shownArgument(value) + "'";
    }
    case RemoteCall::Kind::Period:
    case RemoteCall::Kind::Address:
        // Only the form is checked here: "300" for --period is read as 300.
        if (readNumber(value, call.number))
            return {};
        return std::string(option.name) + " takes a whole number, not '" + shownArgument(value) +
               "'";
    case RemoteCall::Kind::MovingLight:
    case RemoteCall::Kind::State:
        break;
    }
    return {};
}

// All or nothing: the calls are gathered in the order typed, and the first argument that cannot be
// read discards those before it.
CommandLine readCalls(const std::vector<std::string>& arguments)
{
    CommandLine commandLine;
    // Changes the shared commandLine and returns a copy of it, so each failure below is a single
    // return with exit code 2 and no calls.
    auto refuse = [&commandLine](const std::string& why) {
        commandLine.exitCode = 2;
        commandLine.err = "lanterix: " + why + "; " + usageLine;
        commandLine.calls.clear();
        return commandLine;
    };
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        const CallOption* option = callOption(argument);
        if (option == nullptr) {
            if (isKnown(argument))
                return refuse("'" + argument + "' goes alone, not with calls for the panel");
            return refuse("unknown argument '" + shownArgument(argument) + "'");
        }
        // The first '=' parts name and value, so a later one belongs to the value.
        const std::size_t equals = argument.find('=');
        RemoteCall call{option->kind, {}, 0, false};
        if (option->takesValue) {
            std::string value;
            // "--period=" gives an empty value and does not reach for the next argument. Without
            // '=', the next argument is taken whatever it looks like, and the index moves past it:
            // in "--period --state", "--state" is the value and is refused as no number.
            if (equals != std::string::npos)
                value = argument.substr(equals + 1);
            else if (index + 1 < arguments.size())
                value = arguments[++index];
            else
                return refuse(std::string(option->name) + " needs a value");
            if (const std::string why = readValue(*option, value, call); !why.empty())
                return refuse(why);
        } else if (equals != std::string::npos) {
            // Even "--state=" is refused, as the '=' alone counts as giving a value.
            return refuse(std::string(option->name) + " takes no value");
        }
        commandLine.calls.push_back(call);
    }
    return commandLine;
}

} // namespace

CommandLine readCommandLine(const std::vector<std::string>& arguments, const std::string& version)
{
    if (arguments.empty())
        return {true, 0, {}, {}, {}};
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h"))
        return {false, 0, std::string(usageLine) + help, {}, {}};
    if (arguments.size() == 1 && arguments[0] == "--version")
        return {false, 0, "lanterix " + version + "\n", {}, {}};
    // The first argument decides the path: calls go to readCalls, and anything left over is an
    // error that refusal puts into words.
    if (callOption(arguments[0]) != nullptr)
        return readCalls(arguments);
    return {false, 2, {}, "lanterix: " + refusal(arguments) + "; " + usageLine, {}};
}

} // namespace lanterix
