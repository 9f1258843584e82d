// SPDX-License-Identifier: MIT
// Which adapter a terminal is: the USB identity that tells the same adapter from another one
// that takes its name after a re-plug.
//
// Principles of operation: identity is read from sysfs, starting at the device number
// (<sysfs>/dev/char/MAJOR:MINOR) and walking up the device's real folder: the first folder with
// bInterfaceNumber is its USB interface, the first above it with idVendor its USB device, with
// idProduct and, where it has one, serial. The USB device's folder names the bus and the port
// chain it is plugged into (1-2.4), as /dev/serial/by-path does. A terminal without a USB
// interface (a pseudo-terminal, a built-in UART) has no identity, and is never taken for the
// same device, because its name is reused by whatever comes next.
//
// Invariants: the same adapter has the same vendor, product and interface, and the same serial
// number; an adapter without a serial number counts as the same only in the same USB port.
#pragma once

#include <sys/types.h>

namespace korvel {

struct DeviceIdentity
{
    bool known = false;
    char vendor[8] = {};
    char product[8] = {};
    char interface[8] = {};
    char serial[128] = {};     // empty where the adapter has none
    char usbPort[64] = {};     // the USB device's name: bus, then port chain
    char usbFolder[4096] = {}; // its sysfs folder, controller included
};

bool sameAdapter(const DeviceIdentity& wanted, const DeviceIdentity& found);

// The identity of the character device with this number; unknown where sysfs does not tell.
DeviceIdentity readIdentity(dev_t device, const char* sysfsRoot);

// The device number behind a descriptor that was opened from path, once fstat shows that the
// descriptor is that very node; false otherwise. The number is the path's: a device test bed
// may put another terminal behind a node, and it is the node that names the adapter.
bool deviceNumberOf(int fd, const char* path, dev_t& device);

} // namespace korvel
