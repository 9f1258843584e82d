// SPDX-License-Identifier: MIT
// korvel-ports: which device file each of COM1 to COM4 is, whether it can be opened now, and
// which serial devices are present, so a person can tell why a port will not open and what to
// set KORVEL_COMn to. It never writes to a port, and opens one only for as long as the check
// takes.
#include "open_report.h"
#include "port_open.h"
#include "serial_inventory.h"
#include "settings.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr int portCount = 4;

// The stream is the caller's choice: stdout when help was asked for, stderr after a bad option, so
// that a piped listing never holds usage text.
void printUsage(std::FILE* stream)
{
    std::fputs(
        "usage: korvel-ports [--help]\n"
        "\n"
        "Lists the panel's ports COM1 to COM4: the device file each maps to (KORVEL_COMn when\n"
        "set, else /dev/ttyS<n-1>), where that mapping came from, and whether the port can be\n"
        "opened now: ok, no such device, permission denied, busy (held by a program, named\n"
        "where it can be found), not a terminal, no UART, or a refusal (the system console, a\n"
        "session's controlling terminal, not a character device, a pseudo-terminal master).\n"
        "\n"
        "Then lists every serial device present with its /dev/serial/by-id name, kernel name,\n"
        "USB vendor and product IDs, manufacturer, product and serial number, and ends with a\n"
        "KORVEL_COMn=... line ready to use for a device that no port maps to yet.\n"
        "\n"
        "Each check opens the port for a moment without writing to it or changing its\n"
        "settings; on boards that reset when their port is opened, that resets the board.\n"
        "Exit status: 0 when the listing ran, whatever it found; 2 on a bad option.\n",
        stream);
}

// Outside text with its control characters shown as '?'.
std::string printable(const std::string& text)
{
    std::string shown = text;
    for (char& c : shown) {
        // Without the cast a byte from 0x80 up could be negative and so count as below 0x20; with
        // it, UTF-8 text passes unchanged. An escape sequence such as ESC "[31m" comes out as
        // "?[31m" and cannot drive the terminal it is printed on.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return shown;
}

// Whether two paths name one device: the same device number, or the same path where either
// cannot be looked at.
bool sameDevice(const std::string& first, const std::string& second)
{
    struct stat one
    {
    };
    struct stat other
    {
    };
    // stat follows links, so a by-id name and the /dev/ttyUSB0 it leads to are one device. For a
    // path that does not exist there is only its text to compare.
    if (stat(first.c_str(), &one) != 0 || stat(second.c_str(), &other) != 0)
        return first == second;
    return S_ISCHR(one.st_mode) && S_ISCHR(other.st_mode) && one.st_rdev == other.st_rdev;
}

// Keeps what the later steps need from one check, as copies, since the attempt itself lasts for
// one turn of the loop. The status text is for printing; usable is what the suggestion at the end
// goes by.
struct PortLine
{
    int port = 0;
    std::string path;
    std::string source;
    std::string status;
    bool usable = false;
};

} // namespace

// Checks the four ports first and keeps the results, because both the listing of devices and the
// closing suggestion compare against them.
int main(int argc, char* argv[])
{
    // Every argument ends the program, either with the help or as an unknown option, so only the
    // first is looked at, and no port is opened when there is one.
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--help") == 0 || std::strcmp(argv[index], "-h") == 0) {
            printUsage(stdout);
            return 0;
        }
        std::fprintf(stderr, "korvel-ports: unknown option '%s'\n", printable(argv[index]).c_str());
        printUsage(stderr);
        return 2;
    }

    std::vector<PortLine> ports;
    for (int port = 1; port <= portCount; ++port) {
        // The check needs only the port number. Speed and framing just complete the settings text;
        // openPort returns from a check before it would apply them.
        const std::string text = "COM" + std::to_string(port) + ":9600,N,8,1";
        korvel::Settings settings;
        korvel::parseSettings(text.c_str(), settings);
        const korvel::OpenAttempt attempt = korvel::openPort(settings, korvel::Purpose::Check);
        char status[1024];
        korvel::describeStatus(attempt, status, sizeof status);
        // Path and source are filled in before the open is tried, so a port that fails still shows
        // where its mapping came from.
        ports.push_back({port, attempt.where.path, attempt.where.source, status,
                         attempt.cause == korvel::Cause::Opened});
    }

    std::printf("Ports:\n");
    for (const PortLine& line : ports) {
        std::printf("  COM%d  %-28s %-12s %s\n", line.port, printable(line.path).c_str(),
                    line.source.c_str(), line.status.c_str());
    }

    const std::vector<korvel::SerialDevice> devices = korvel::serialDevices();
    std::printf("\nSerial devices:\n");
    if (devices.empty())
        std::printf("  none found\n");
    // Points into devices, which is const and outlives its use below, so the pointer stays valid.
    const korvel::SerialDevice* unmapped = nullptr;
    for (const korvel::SerialDevice& device : devices) {
        std::printf("  %s (%s)\n", printable(device.node).c_str(),
                    printable(device.kernelName).c_str());
        if (!device.byId.empty())
            std::printf("    by id:   %s\n", printable(device.byId).c_str());
        // The vendor ID decides whether there is a USB line at all; the manufacturer, product and
        // serial number are added one by one where the device gives them.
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
        korvel::OpenAttempt refused;
        // This looks at the node without opening it, so listing a device does not reset a board.
        // The attempt serves only to carry cause and process to describeStatus.
        refused.cause = korvel::refusedPath(device.node.c_str(), refused.process);
        if (refused.cause != korvel::Cause::Opened) {
            char status[1024];
            korvel::describeStatus(refused, status, sizeof status);
            std::printf("    refused: %s\n", status);
            // A refused device is left out of the mapping test, so the suggestion never offers a
            // console or a session's terminal.
            continue;
        }
        bool mapped = false;
        // A port counts as mapped to the device whether or not its check succeeded: a busy port
        // still has its device. The by-id text is compared first, and sameDevice covers other
        // names for the same node.
        for (const PortLine& line : ports)
            mapped = mapped || line.path == device.byId || sameDevice(line.path, device.node);
        // Only the first device without a port is kept, so there is at most one suggestion.
        if (!mapped && unmapped == nullptr)
            unmapped = &device;
    }

    if (unmapped != nullptr) {
        int free = 0;
        for (const PortLine& line : ports) {
            // Takes the lowest port whose check did not end in Opened, whatever the reason. With
            // COM1 usable and COM2 and COM3 not, that is COM2. If all four are usable, free stays
            // 0 and the line below names COM1.
            if (free == 0 && !line.usable)
                free = line.port;
        }
        // The by-id name stays with the adapter when it is plugged in again, while a kernel name
        // such as ttyUSB0 may go to another device, so the node is used only where there is no
        // by-id name.
        const std::string path = unmapped->byId.empty() ? unmapped->node : unmapped->byId;
        std::printf("\nTo use %s as COM%d:\n  KORVEL_COM%d=%s\n", printable(unmapped->node).c_str(),
                    free == 0 ? 1 : free, free == 0 ? 1 : free, printable(path).c_str());
    }
    return 0;
}
