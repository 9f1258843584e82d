// SPDX-License-Identifier: MIT
#include "replug/device_identity.h"

#include "line/platform_linux_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace korvel {

namespace {

// The first line of a small sysfs attribute, without its line feed; false where there is none.
bool readAttribute(const char* folder, const char* name, char* value, size_t size)
{
    char path[PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    if (!platform::readSmallFile(AT_FDCWD, path, value, size))
        return false;
    value[strcspn(value, "\n")] = '\0';
    return value[0] != '\0';
}

// Cuts folder in place, so each call moves one level up: /sys/devices/x becomes /sys/devices, then
// /sys. There it returns false and leaves folder as it was, which ends the caller's walk.
bool parentFolder(char* folder)
{
    char* slash = strrchr(folder, '/');
    if (slash == nullptr || slash == folder)
        return false;
    *slash = '\0';
    return true;
}

} // namespace

bool sameAdapter(const DeviceIdentity& wanted, const DeviceIdentity& found)
{
    // Two unknown identities would compare equal, all their fields being empty, so both must be
    // known first.
    if (!wanted.known || !found.known)
        return false;
    if (strcmp(wanted.vendor, found.vendor) != 0 || strcmp(wanted.product, found.product) != 0 ||
        strcmp(wanted.interface, found.interface) != 0 || strcmp(wanted.serial, found.serial) != 0)
        return false;
    // The serials are equal by now, so testing one covers both. Without a serial, twins with the
    // same vendor and product differ only by folder: one ending in 1-2.4 does not match one ending
    // in 1-2.3.
    return wanted.serial[0] != '\0' || strcmp(wanted.usbFolder, found.usbFolder) == 0;
}

DeviceIdentity readIdentity(dev_t device, const char* sysfsRoot)
{
    DeviceIdentity identity;
    // Failed lookups are normal during the walk, so both exits put the caller's errno back.
    const int saved = errno;
    char link[256];
    snprintf(link, sizeof link, "%s/dev/char/%u:%u", sysfsRoot, major(device), minor(device));
    char folder[PATH_MAX];
    if (realpath(link, folder) == nullptr) {
        errno = saved;
        return identity;
    }
    bool inInterface = false;
    do {
        if (!inInterface) {
            inInterface = readAttribute(folder, "bInterfaceNumber", identity.interface,
                                        sizeof identity.interface);
            // In a do-while, continue still evaluates the condition, which moves folder up. The
            // search for idVendor therefore starts one level above the interface.
            continue;
        }
        if (!readAttribute(folder, "idVendor", identity.vendor, sizeof identity.vendor))
            continue;
        identity.known =
            readAttribute(folder, "idProduct", identity.product, sizeof identity.product) &&
            strlen(folder) < sizeof identity.usbFolder;
        // A missing serial leaves known untouched; the empty string makes sameAdapter compare
        // folders instead.
        if (!readAttribute(folder, "serial", identity.serial, sizeof identity.serial))
            identity.serial[0] = '\0';
        snprintf(identity.usbFolder, sizeof identity.usbFolder, "%s", folder);
        snprintf(identity.usbPort, sizeof identity.usbPort, "%s", strrchr(folder, '/') + 1);
        break;
    } while (parentFolder(folder) && strcmp(folder, sysfsRoot) != 0);
    errno = saved;
    return identity;
}

bool deviceNumberOf(int fd, const char* path, dev_t& device)
{
    struct stat opened
    {
    };
    struct stat named
    {
    };
    const int saved = errno;
    // stat follows links, so a link to the node matches too. device is written only on success.
    const bool same = fstat(fd, &opened) == 0 && stat(path, &named) == 0 &&
                      S_ISCHR(named.st_mode) && opened.st_dev == named.st_dev &&
                      opened.st_ino == named.st_ino;
    errno = saved;
    if (same)
        device = named.st_rdev;
    return same;
}

} // namespace korvel
