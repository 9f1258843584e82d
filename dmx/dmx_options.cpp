// SPDX-License-Identifier: MIT
#include "dmx_options.h"

#include "universe_map.h"

#include "text/printable_text.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstddef>

namespace lanterix::dmx {

namespace {

// Counts the characters between the quotes, so a very long argument cannot swamp the error
// message.
constexpr std::size_t shownArgumentLimit = 60;

constexpr const char* usageLine =
    "usage: lanterix-dmx [--universe N] [--start-channel N] [--port COMn] [--no-moving-light]\n"
    "                    [--olad-address ADDRESS] [--olad-port N] [--resend-share PERCENT]\n"
    "                    | --help | --version\n";

// The ranges and defaults are written out by hand here, and the ranges again in the checks and
// messages of readDmxCommandLine, so a changed limit has to be changed in each place.
constexpr const char* help =
    "Follows one DMX universe from the Open Lighting Architecture daemon (olad) and keeps the\n"
    "LED devices on a serial port showing it, so a lighting console or show software drives\n"
    "them over Art-Net or sACN through olad.\n"
    "\n"
    "  --universe N          the universe to follow, 0 to 4294967295 (default 1)\n"
    "  --start-channel N     the universe channel of the first slot, 1 to 512 (default 1)\n"
    "  --port COMn           the serial port, COM1 to COM4 (default COM1)\n"
    "  --moving-light        use the 8 moving-light slots after the 64 channel slots (default)\n"
    "  --no-moving-light     the 64 channel slots alone\n"
    "  --olad-address ADDR   olad's IPv4 address (default 127.0.0.1)\n"
    "  --olad-port N         olad's RPC port, 1 to 65535 (default 9010)\n"
    "  --resend-share PERCENT  the share of the line for sending every slot again, so a device\n"
    "                        switched on later catches up: 0 (off) to 5 (default, every slot\n"
    "                        within 4.5 s)\n"
    "  --help, --version\n"
    "\n"
    "The map, from the start channel on: 64 slots, channels 1 to 8 of device address 1, then of\n"
    "address 2, up to address 8, each sent as the frame (address, channel, value); then the\n"
    "moving light of addresses 1 to 8, whose value 10 to 255 is sent as that step time and a\n"
    "smaller value sends nothing.\n"
    "\n"
    "Only what changed is sent, each changed slot in turn with its newest value when the line\n"
    "can take it; every slot is sent again slowly, so a device switched on later catches up.\n"
    "\n"
    "Environment: KORVEL_COM1 ... KORVEL_COM4, the device file of each port, as for lanterix.\n"
    "See the manual page lanterix-dmx(1).\n";

// The argument in quotes, as a refusal names it.
std::string quoted(const std::string& argument)
{
    // One byte more than the limit, as room for a terminator; only the returned length is copied
    // into the result.
    char text[shownArgumentLimit + 1];
    const std::size_t length = korvel::shortenedPrintableText(
        argument.data(), argument.size(), shownArgumentLimit, text, sizeof text);
    std::string result = "'";
    result.append(text, length).append("'");
    return result;
}

// Accepts plain decimal digits within lowest to highest, both included. Signs, spaces and an empty
// text are refused, while leading zeros pass: "007" reads as 7. On false, value may already have
// been overwritten, as with 600 against a highest of 512, so callers must not use it then.
bool readNumber(const std::string& text, unsigned long long lowest, unsigned long long highest,
                unsigned long long& value)
{
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return false;
    const char* end = text.data() + text.size();
    // Parsing stops at the first character that is not a digit, so "12x" leaves at short of end
    // and is refused. A number too large for the type comes back as an error instead of wrapping
    // round.
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end && value >= lowest && value <= highest;
}

// Starts from a fresh result, so options read before the bad argument are dropped and run is not
// set. The usage line supplies the final newline.
DmxCommandLine refused(const std::string& why)
{
    DmxCommandLine line;
    line.exitCode = 2;
    line.err = "lanterix-dmx: " + why + "\n" + usageLine;
    return line;
}

} // namespace

// Reads the arguments from left to right and writes each accepted value straight into the result's
// options. The first bad one ends the reading through refused, so a caller never gets half-read
// options marked to run. When an option is repeated, the last one counts.
DmxCommandLine readDmxCommandLine(const std::vector<std::string>& arguments,
                                  const std::string& version)
{
    DmxCommandLine line;
    DmxOptions& options = line.options;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        std::string name = arguments[index];
        std::string value;
        bool hasValue = false;
        // Splits "--universe=3" at the first equals sign, into "--universe" and "3". An empty
        // value, as in "--port=", still counts as given and is refused by that option's own check.
        if (const std::size_t equals = name.find('=');
            name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }
        if (name == "--help" || name == "-h" || name == "--version") {
            // Holds wherever the option stands: "--universe 3 --help" is refused, although the
            // universe was already read.
            if (arguments.size() != 1)
                return refused(quoted(name) + " stands alone");
            line.out = name == "--version" ? "lanterix-dmx " + version + "\n"
                                           : std::string(usageLine) + "\n" + help;
            return line;
        }
        if (name == "--moving-light" || name == "--no-moving-light") {
            if (hasValue)
                return refused(quoted(name) + " takes no value");
            options.movingLight = name == "--moving-light";
            continue;
        }
        // Checked before a value is fetched, so an unknown last argument is reported as unknown
        // and not as lacking a value.
        const bool known = name == "--universe" || name == "--start-channel" || name == "--port" ||
                           name == "--olad-address" || name == "--olad-port" ||
                           name == "--resend-share";
        if (!known)
            return refused("unknown argument " + quoted(arguments[index]));
        if (!hasValue) {
            if (index + 1 >= arguments.size())
                return refused(quoted(name) + " needs a value");
            // Takes the next argument whatever it looks like: in "--port --universe" the second
            // word becomes the port's value and is refused as such.
            value = arguments[++index];
        }
        unsigned long long number = 0;
        if (name == "--universe") {
            if (!readNumber(value, 0, 4294967295ULL, number))
                return refused("the universe is a number from 0 to 4294967295, not " +
                               quoted(value));
            // The upper bound is the largest 32-bit value, so the cast loses nothing.
            options.universe = static_cast<std::uint32_t>(number);
        } else if (name == "--start-channel") {
            // Any channel of the universe is accepted, even one that leaves too little room for
            // the whole map; mapWarning reports that case.
            if (!readNumber(value, 1, universeChannels, number))
                return refused("the start channel is a number from 1 to 512, not " + quoted(value));
            options.startChannel = static_cast<int>(number);
        } else if (name == "--port") {
            // The length is tested first, which keeps the index 3 below in range. The prefix must
            // be all capitals or all small letters, so "Com1" is refused. "COM3" gives '3' - '0' =
            // 3.
            if (value.size() != 4 ||
                (value.compare(0, 3, "COM") != 0 && value.compare(0, 3, "com") != 0) ||
                value[3] < '1' || value[3] > '4')
                return refused("the port is COM1, COM2, COM3 or COM4, not " + quoted(value));
            options.port = value[3] - '0';
        } else if (name == "--olad-address") {
            // Only needed for the check; the option keeps the text. inet_pton takes dotted numbers
            // alone, so a host name such as localhost is refused.
            in_addr address{};
            if (inet_pton(AF_INET, value.c_str(), &address) != 1)
                return refused("olad's address is an IPv4 address such as 127.0.0.1, not " +
                               quoted(value));
            options.oladAddress = value;
        } else if (name == "--resend-share") {
            if (!readNumber(value, 0, 5, number))
                return refused("the re-send's share is a number from 0 to 5 (percent), not " +
                               quoted(value));
            options.resendShare = static_cast<int>(number);
        } else {
            // Only --olad-port can get here, because of the known test above. An option added to
            // that list without a branch of its own would be read as olad's port.
            if (!readNumber(value, 1, 65535, number))
                return refused("olad's port is a number from 1 to 65535, not " + quoted(value));
            options.oladPort = static_cast<int>(number);
        }
    }
    // Set only once every argument has been accepted; the help, version and refusal paths return
    // earlier.
    line.run = true;
    return line;
}

// Gives a warning, not a refusal: the text is empty when the whole map fits. With the 72 slots of
// the full map and start channel 480, the map ends at 551, 33 slots fit, 39 are reported as never
// sent, and the advice is 512 - 72 + 1 = 441 or lower.
std::string mapWarning(const DmxOptions& options)
{
    const UniverseMap map(options.startChannel, options.movingLight);
    if (map.lastChannel() <= universeChannels)
        return {};
    const int first = map.slotsWithin(universeChannels);
    return "lanterix-dmx: the map runs from channel " + std::to_string(map.startChannel()) +
           " to " + std::to_string(map.lastChannel()) + ", past the universe's channel 512: its " +
           std::to_string(map.slotCount() - first) +
           " last slots are never sent; start at channel " +
           std::to_string(universeChannels - map.slotCount() + 1) + " or lower for all " +
           std::to_string(map.slotCount()) + "\n";
}

} // namespace lanterix::dmx
