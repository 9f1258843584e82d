// SPDX-License-Identifier: MIT
// What Linux's /sys tells about a terminal: whether it is the console, whether a UART stands
// behind it.
#include "open/platform_probes.h"
#include "line/platform_linux_files.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace korvel::platform {

namespace {

// The kernel's own serial driver: /dev/ttyS* is major 4 from minor 64 on.
constexpr unsigned ttyMajor = 4;
constexpr unsigned firstSerialMinor = 64;

} // namespace

bool isActiveConsole(dev_t device, const char* sysfsRoot)
{
    char path[512];
    char active[512];
    snprintf(path, sizeof path, "%s/class/tty/console/active", sysfsRoot);
    if (!readSmallFile(AT_FDCWD, path, active, sizeof active))
        return false;
    char* save = nullptr;
    for (char* name = strtok_r(active, " \t\n", &save); name != nullptr;
         name = strtok_r(nullptr, " \t\n", &save)) {
        if (strchr(name, '/') != nullptr || strcmp(name, "..") == 0)
            continue;
        char numbers[64];
        snprintf(path, sizeof path, "%s/class/tty/%s/dev", sysfsRoot, name);
        unsigned major = 0;
        unsigned minor = 0;
        if (readSmallFile(AT_FDCWD, path, numbers, sizeof numbers) &&
            sscanf(numbers, "%u:%u", &major, &minor) == 2 && makedev(major, minor) == device)
            return true;
    }
    return false;
}

bool isTerminalDevice(dev_t device, const char* procRoot)
{
    char path[512];
    char drivers[8192];
    snprintf(path, sizeof path, "%s/tty/drivers", procRoot);
    if (!readSmallFile(AT_FDCWD, path, drivers, sizeof drivers) ||
        strlen(drivers) + 1 >= sizeof drivers)
        return true; // unknown, or more drivers than it holds: look as for a terminal
    // name node major minor[-last] type, one driver a line
    char* save = nullptr;
    for (char* line = strtok_r(drivers, "\n", &save); line != nullptr;
         line = strtok_r(nullptr, "\n", &save)) {
        unsigned number = 0;
        unsigned first = 0;
        unsigned last = 0;
        const int read = sscanf(line, "%*s %*s %u %u-%u", &number, &first, &last);
        if (read >= 2 && number == major(device) && minor(device) >= first &&
            minor(device) <= (read == 3 ? last : first))
            return true;
    }
    return false;
}

bool lacksUart(int fd, dev_t device)
{
    // Only the kernel's own driver reports a missing UART this way; USB adapters such as
    // cdc-acm leave the type unset even though they work.
    if (major(device) != ttyMajor || minor(device) < firstSerialMinor)
        return false;
    serial_struct serial{};
    const int saved = errno;
    const bool missing = ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.type == PORT_UNKNOWN;
    errno = saved;
    return missing;
}

} // namespace korvel::platform
