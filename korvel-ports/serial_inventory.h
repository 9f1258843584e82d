// SPDX-License-Identifier: MIT
// The serial devices present, as udev knows them, with what a person recognises them by.
//
// Principles of operation: udev's tty subsystem lists every terminal the kernel has. Only those
// backed by hardware count: a parent device, and for the kernel's own UART driver a UART type
// other than unknown, so the 32 empty /dev/ttyS* of a PC and the virtual consoles stay out. A
// USB adapter is described by its USB device's attributes.
#pragma once

#include <string>
#include <vector>

namespace korvel {

struct SerialDevice
{
    std::string node; // /dev/ttyUSB0
    std::string kernelName;
    std::string byId; // /dev/serial/by-id/..., empty where udev made none
    std::string vendorId;
    std::string productId;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// In udev's order; empty when udev cannot be asked.
std::vector<SerialDevice> serialDevices();

} // namespace korvel
