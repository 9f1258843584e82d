// SPDX-License-Identifier: MIT
#include "serial_inventory.h"

#include <libudev.h>

#include <cstring>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <unistd.h>

namespace korvel {

namespace {

std::string attribute(udev_device* device, const char* name)
{
    // A missing device or attribute becomes an empty string. The value belongs to the device, so
    // the copy returned here is what outlives it.
    const char* value = device != nullptr ? udev_device_get_sysattr_value(device, name) : nullptr;
    return value != nullptr ? value : "";
}

// One deleter serves the three handle types; each call drops the reference that the matching
// udev_*_new* call gave.
struct UdevDeleter
{
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};

// The /dev/serial/by-id link of a kernel name, for where udev's database does not say: its
// links point at ../../<kernel name>.
std::string byIdLink(const std::string& kernelName)
{
    const std::string folder = "/dev/serial/by-id";
    std::string found;
    if (DIR* directory = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            const std::string path = folder + "/" + entry->d_name;
            char target[4096];
            // readlink adds no terminating zero, so only the returned length says where the target
            // ends.
            const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
            // Skips "." and ".." and whatever is not a readable link, for which readlink gives -1.
            if (entry->d_name[0] == '.' || length <= 0)
                continue;
            const std::string_view pointed(target, static_cast<std::size_t>(length));
            const auto slash = pointed.rfind('/');
            // The whole last component is compared: "../../ttyUSB1" gives "ttyUSB1", which does
            // not match "ttyUSB10". A target without a slash is compared as it is.
            if (pointed.substr(slash == std::string_view::npos ? 0 : slash + 1) == kernelName) {
                found = path;
                break;
            }
        }
        closedir(directory);
    }
    return found;
}

} // namespace

std::vector<SerialDevice> serialDevices()
{
    std::vector<SerialDevice> found;
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context)
        return found;
    std::unique_ptr<udev_enumerate, UdevDeleter> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0)
        return found;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get()))
    {
        // The scan gives only sysfs paths; a device that went away since then yields null here and
        // is passed over.
        std::unique_ptr<udev_device, UdevDeleter> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!device)
            continue;
        const char* node = udev_device_get_devnode(device.get());
        udev_device* parent = udev_device_get_parent(device.get()); // owned by device
        if (node == nullptr || parent == nullptr)
            continue; // a virtual terminal, a console or a pseudo-terminal
        const char* driver = udev_device_get_driver(parent);
        // The type counts only under this driver, so a port of another driver, or one whose parent
        // has no driver, is kept whatever its type says.
        if (driver != nullptr && std::strcmp(driver, "serial8250") == 0 &&
            attribute(device.get(), "type") == "0")
            continue; // a UART port with no UART behind it

        SerialDevice serial;
        serial.node = node;
        serial.kernelName = udev_device_get_sysname(device.get());
        udev_list_entry* link = nullptr;
        udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(device.get()))
        {
            const std::string name = udev_list_entry_get_name(link);
            // A device can have other links too, such as those under by-path; rfind from position
            // 0 tests the prefix only, and the first match is kept.
            if (name.rfind("/dev/serial/by-id/", 0) == 0 && serial.byId.empty())
                serial.byId = name;
        }
        if (serial.byId.empty())
            serial.byId = byIdLink(serial.kernelName);
        // Searches all the way up from the tty, because the IDs and names sit on the USB device
        // and not on the interface or port between them. The result is owned by device and must
        // not be released. A port that is not on USB gives null, and its five USB fields stay
        // empty.
        if (udev_device* usb =
                udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device")) {
            serial.vendorId = attribute(usb, "idVendor");
            serial.productId = attribute(usb, "idProduct");
            serial.manufacturer = attribute(usb, "manufacturer");
            serial.product = attribute(usb, "product");
            serial.serial = attribute(usb, "serial");
        }
        // The fields hold their own copies, so the entry stays valid when device is released at
        // the end of this pass.
        found.push_back(std::move(serial));
    }
    return found;
}

} // namespace korvel
