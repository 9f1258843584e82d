// SPDX-License-Identifier: MIT
// korvel-ports: which device file each of COM1 to COM4 is, whether it can be opened now, and
// which serial devices are present, so a person can tell why a port will not open and which
// device to name for it; --set and --unset write that down in the user's port table. It never
// writes to a port, and opens one only for as long as the check takes.
#include "replug/device_identity.h"
#include "open/open_report.h"
#include "open/port_open.h"
#include "port_table_change.h"
#include "text/printable_text.h"
#include "serial_inventory.h"
#include "line/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr int portCount = 4;

void printUsage(std::FILE* stream)
{
    std::fputs(
        "usage: korvel-ports [--help]\n"
        "       korvel-ports --set COMn PATH\n"
        "       korvel-ports --unset COMn\n"
        "\n"
        "Lists the panel's ports COM1 to COM4: the device file each maps to (KORVEL_COMn when\n"
        "set, else the user's port table ~/.config/korvel/ports, else the system's\n"
        "/etc/korvel/ports, else /dev/ttyS<n-1>), where that mapping came from, and whether the\n"
        "port can be opened now: ok, no such device, permission denied, busy (held by a\n"
        "program, named where it can be found), not a terminal, no UART, or a refusal (the\n"
        "system console, a session's controlling terminal, not a character device, a\n"
        "pseudo-terminal master).\n"
        "\n"
        "Then lists every serial device present with its /dev/serial/by-id name, kernel name,\n"
        "USB vendor and product IDs, manufacturer, product and serial number, and ends with a\n"
        "korvel-ports --set command line ready to use for a device that no port maps to yet. For\n"
        "each device, it says whether the library opens it again by itself after an unplug, and\n"
        "under which USB identity it waits for it.\n"
        "\n"
        "--set COMn PATH writes COMn=PATH to the user's port table ($XDG_CONFIG_HOME/korvel/ports\n"
        "when set, else ~/.config/korvel/ports), keeping its other lines, and warns when PATH is\n"
        "the kernel's name of a device that has a stable /dev/serial/by-id name. --unset COMn\n"
        "takes COMn's line out. Neither touches /etc/korvel/ports, the administrator's table.\n"
        "\n"
        "Each check opens the port for a moment without writing to it or changing its\n"
        "settings; on boards that reset when their port is opened, that resets the board.\n"
        "Exit status: 0 when the listing ran, whatever it found, or the table was written;\n"
        "1 when the table could not be written, would not be trusted, would grow past 64 KiB,\n"
        "stayed locked by another program for 3 seconds (it says whose lock it waits for) or did\n"
        "not read back as set; 2 on a bad option or argument.\n",
        stream);
}

std::string printable(const std::string& text)
{
    std::string shown(text.size() + 1, '\0');
    shown.resize(korvel::printableText(text.data(), text.size(), shown.data(), shown.size()));
    return shown;
}

// Whether two paths name one device: the same device number, or the same path where either
// cannot be looked at.
bool pathsNameOneDevice(const std::string& first, const std::string& second)
{
    struct stat one
    {
    };
    struct stat other
    {
    };
    if (stat(first.c_str(), &one) != 0 || stat(second.c_str(), &other) != 0)
        return first == second;
    return S_ISCHR(one.st_mode) && S_ISCHR(other.st_mode) && one.st_rdev == other.st_rdev;
}

// The port named by text, COM1 to COM255 in any case, or 0.
int portNamed(const char* text)
{
    int port = 0;
    return korvel::readPortName(text, port) && *text == '\0' ? port : 0;
}

// A path as a shell reads it back: quoted where it holds anything but the usual characters.
std::string shellWord(const std::string& path)
{
    const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+:@%,=", c);
    });
    if (plain && !path.empty())
        return path;
    std::string quoted = "'";
    for (char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

int badArguments(const char* problem, const char* argument)
{
    std::fprintf(stderr, "korvel-ports: %s '%s'\n", problem, printable(argument).c_str());
    printUsage(stderr);
    return 2;
}

int changeTable(int argc, char* argv[])
{
    const bool set = std::strcmp(argv[1], "--set") == 0;
    if (argc != (set ? 4 : 3))
        return badArguments(set ? "--set takes COMn and a path after" : "--unset takes COMn after",
                            argv[1]);
    const int port = portNamed(argv[2]);
    if (port == 0)
        return badArguments("not a port from COM1 to COM255:", argv[2]);
    if (set) {
        const std::string problem = korvel::tablePathProblem(port, argv[3]);
        if (!problem.empty())
            return badArguments((problem + ":").c_str(), argv[3]);
    }
    const korvel::TableChange change =
        set ? korvel::setTablePort(port, argv[3]) : korvel::unsetTablePort(port);
    if (!change.done) {
        std::fprintf(stderr, "korvel-ports: %s\n", printable(change.problem).c_str());
        return 1;
    }
    const std::string table = printable(change.table);
    const std::string path = set ? printable(argv[3]) : std::string();
    if (set)
        std::printf("COM%d = %s, in %s:%d\n", port, path.c_str(), table.c_str(), change.line);
    else if (change.removed)
        std::printf("COM%d is no longer in %s\n", port, table.c_str());
    else
        std::printf("COM%d was not in %s\n", port, table.c_str());
    if (!change.stableName.empty()) {
        std::fprintf(stderr,
                     "korvel-ports: warning: %s is the kernel's name for the device, which can "
                     "change with the order adapters are plugged in; its stable name is:\n"
                     "  korvel-ports --set COM%d %s\n",
                     path.c_str(), port, printable(shellWord(change.stableName)).c_str());
    }
    return 0;
}

// Each line about the tables once, though every port reads them.
void noticeOnce(void* context, const char* line)
{
    auto& seen = *static_cast<std::vector<std::string>*>(context);
    if (std::find(seen.begin(), seen.end(), line) != seen.end())
        return;
    seen.emplace_back(line);
    korvel::report(line);
}

// What the library does when this device goes away, in the words of its stderr lines.
void printReplug(const std::string& node)
{
    struct stat file
    {
    };
    korvel::DeviceIdentity identity;
    if (stat(node.c_str(), &file) == 0 && S_ISCHR(file.st_mode))
        identity = korvel::readIdentity(file.st_rdev, "/sys");
    char text[korvel::reportLineSize];
    korvel::describeIdentity(identity, text, sizeof text);
    if (identity.known)
        std::printf("    re-plug: opened again by itself, waiting for %s\n", text);
    else
        std::printf("    re-plug: no USB identity; after an unplug, press the port's button\n");
}

struct PortLine
{
    int port = 0;
    std::string path;
    std::string source;
    std::string status;
    bool usable = false;
    bool byVariable = false; // which a table line cannot override
};

// What COM1 to COM4 map to, and whether each could be opened now.
std::vector<PortLine> checkPorts()
{
    std::vector<PortLine> ports;
    std::vector<std::string> notices;
    korvel::PortSources sources;
    korvel::standardSources(sources);
    sources.notices = {noticeOnce, &notices};
    for (int port = 1; port <= portCount; ++port) {
        korvel::Settings settings; // the panel's own: 9600 baud, 8N1
        settings.port = port;
        const korvel::OpenAttempt attempt =
            korvel::openPort(settings, korvel::Purpose::Check, sources);
        char status[korvel::reportLineSize];
        if (attempt.cause == korvel::Cause::TableIgnored) {
            // Why, with its fix, once for every port it keeps.
            korvel::describeTableRefusal(attempt.where.source, attempt.where.table, status,
                                         sizeof status);
            noticeOnce(&notices, status);
        }
        korvel::describeStatus(attempt, status, sizeof status);
        ports.push_back({port, attempt.where.path, attempt.where.source, status,
                         attempt.cause == korvel::Cause::Opened,
                         attempt.where.kind == korvel::PortSource::Variable});
    }
    return ports;
}

void printPorts(const std::vector<PortLine>& ports)
{
    std::printf("Ports:\n");
    int sourceWidth = 12;
    for (const PortLine& line : ports)
        sourceWidth = std::max(sourceWidth, static_cast<int>(line.source.size()));
    for (const PortLine& line : ports) {
        std::printf("  COM%d  %-28s %-*s %s\n", line.port, printable(line.path).c_str(),
                    sourceWidth, printable(line.source).c_str(), line.status.c_str());
    }
}

// Lists the serial devices present; gives back the first that the library would open and that
// no port maps to, or nullptr.
const korvel::SerialDevice* printDevices(const std::vector<korvel::SerialDevice>& devices,
                                         const std::vector<PortLine>& ports)
{
    std::printf("\nSerial devices:\n");
    if (devices.empty())
        std::printf("  none found\n");
    const korvel::SerialDevice* unmapped = nullptr;
    for (const korvel::SerialDevice& device : devices) {
        std::printf("  %s (%s)\n", printable(device.node).c_str(),
                    printable(device.kernelName).c_str());
        if (!device.byId.empty())
            std::printf("    by id:   %s\n", printable(device.byId).c_str());
        if (!device.vendorId.empty()) {
            std::printf("    USB:     %s:%s", printable(device.vendorId).c_str(),
                        printable(device.productId).c_str());
            if (!device.manufacturer.empty())
                std::printf("  %s", printable(device.manufacturer).c_str());
            if (!device.product.empty())
                std::printf("  %s", printable(device.product).c_str());
            if (!device.serial.empty())
                std::printf("  serial %s", printable(device.serial).c_str());
            std::printf("\n");
        }
        printReplug(device.node);
        korvel::OpenAttempt refused;
        refused.cause = korvel::refusedPath(device.node.c_str(), refused.process);
        if (refused.cause != korvel::Cause::NotRefused) {
            char status[korvel::reportLineSize];
            korvel::describeStatus(refused, status, sizeof status);
            std::printf("    refused: %s\n", status);
            continue;
        }
        bool mapped = false;
        for (const PortLine& line : ports)
            mapped =
                mapped || line.path == device.byId || pathsNameOneDevice(line.path, device.node);
        if (!mapped && unmapped == nullptr)
            unmapped = &device;
    }
    return unmapped;
}

// The --set line for a device no port maps to: for the first port that does not open now, or
// else COM1.
void printSuggestion(const korvel::SerialDevice& unmapped, const std::vector<PortLine>& ports)
{
    int free = 0;
    for (const PortLine& line : ports) {
        if (free == 0 && !line.usable)
            free = line.port;
    }
    const int chosen = free == 0 ? 1 : free;
    const std::string path = unmapped.byId.empty() ? unmapped.node : unmapped.byId;
    std::printf("\nTo use %s as COM%d:\n  korvel-ports --set COM%d %s\n",
                printable(unmapped.node).c_str(), chosen, chosen,
                printable(shellWord(path)).c_str());
    if (ports[static_cast<std::size_t>(chosen - 1)].byVariable)
        std::printf("  and unset KORVEL_COM%d, which comes before the table while it is set\n",
                    chosen);
}

// The listing's options: nothing to go on with the listing, else the exit status to end with,
// after the usage that was asked for or the complaint.
std::optional<int> readListingOptions(int argc, char* argv[])
{
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--help") == 0 || std::strcmp(argv[index], "-h") == 0) {
            printUsage(stdout);
            return 0;
        }
        std::fprintf(stderr, "korvel-ports: unknown option '%s'\n", printable(argv[index]).c_str());
        printUsage(stderr);
        return 2;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && (std::strcmp(argv[1], "--set") == 0 || std::strcmp(argv[1], "--unset") == 0))
        return changeTable(argc, argv);
    if (const std::optional<int> status = readListingOptions(argc, argv))
        return *status;
    const std::vector<PortLine> ports = checkPorts();
    printPorts(ports);
    const std::vector<korvel::SerialDevice> devices = korvel::serialDevices();
    if (const korvel::SerialDevice* unmapped = printDevices(devices, ports))
        printSuggestion(*unmapped, ports);
    return 0;
}
