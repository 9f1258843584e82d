// SPDX-License-Identifier: MIT
// A USB serial adapter that can be unplugged and plugged in again, on umockdev: its sysfs
// folders as the kernel lays them out for ttyUSB0 (interface, usb-serial port, tty), and its
// device node a pseudo-terminal whose master side the test reads. The process must run under
// umockdev's preload (see the replug test's main).
//
// Unplugging hangs the terminal up first and then removes the node and the sysfs folders, in
// the kernel's order; plugging makes the sysfs folders first and the node last, as udev sees it.
// The bed holds plain files at /dev/ttyS0 to /dev/ttyS3, so that a port that falls through to
// its default is refused there and never reaches this machine's own.
#pragma once

#include "support/pseudo_terminal.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct _UMockdevTestbed;

namespace lanterix::test {

struct UsbIdentity
{
    std::string serial;  // empty for an adapter without one
    std::string usbPort; // bus and port chain, e.g. "1-2"
};

class FakeUsbAdapter
{
public:
    FakeUsbAdapter();
    ~FakeUsbAdapter();
    FakeUsbAdapter(const FakeUsbAdapter&) = delete;
    FakeUsbAdapter& operator=(const FakeUsbAdapter&) = delete;

    bool ready() const { return m_testbed != nullptr; }
    // /dev/ttyUSB0 appears as this adapter, on a fresh line, and the by-id link udev makes for
    // it: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_<serial>-if00-port0. beforeNode runs once
    // the new line is there and before the node appears, with the line's own path: another
    // program that takes the adapter as it comes back, before the library sees it.
    bool plug(const UsbIdentity& identity,
              const std::function<void(const std::string&)>& beforeNode = {});
    static std::string byIdPath(const UsbIdentity& identity);
    void unplug();
    // The other order, as a real kernel and udev may take it: the sysfs folders go first, and
    // the node stands, without them, for lingering more while another change in /dev is seen.
    void unplugNodeLast(std::chrono::milliseconds lingering);
    // The line of the adapter plugged in last; valid until the next plug.
    PseudoTerminal& line() { return *m_line; }
    // A change in the device folder that is not the adapter, as udev makes around a plug.
    void touchFolder();

private:
    std::string root(const std::string& path) const;
    void removeNodes();
    void removeSysfs();

    _UMockdevTestbed* m_testbed = nullptr;
    std::unique_ptr<PseudoTerminal> m_line;
    std::string m_usbFolder;
    std::vector<std::string> m_folders;
    std::string m_ptyMapName;
    std::string m_byId; // below /dev, empty where the adapter has no serial number
};

} // namespace lanterix::test
