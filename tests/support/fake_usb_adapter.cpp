// SPDX-License-Identifier: MIT
#include "support/fake_usb_adapter.h"

#include <umockdev.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace lanterix::test {

namespace {

// Lays out one USB serial adapter in a umockdev testbed, as a sysfs record and as symlinks below
// the testbed's root, and takes both away again. Plugging starts by unplugging, because each
// adapter uses the same ttyUSB0 and 188:0 names. The USB folder's path doubles as the mark that an
// adapter is plugged in: it is set once the sysfs record is accepted and cleared with the sysfs
// folders, and both ways of unplugging return at once while it is empty.
const std::string controller = "/sys/devices/pci0000:00/0000:00:14.0/usb1/";

// Paths in the record start below /sys, so substr(4) cuts that prefix. For port "1-2" the
// interface folder ends in usb1/1-2/1-2:1.0. A blank line closes each device's block.
std::string record(const UsbIdentity& identity)
{
    const std::string device = controller + identity.usbPort;
    const std::string interface = device + "/" + identity.usbPort + ":1.0";
    std::string text = "P: " + interface.substr(4) + "/ttyUSB0/tty/ttyUSB0\n" +
                       "E: MAJOR=188\nE: MINOR=0\nE: SUBSYSTEM=tty\nA: dev=188:0\n\n" +
                       "P: " + interface.substr(4) + "/ttyUSB0\n" +
                       "E: DRIVER=ftdi_sio\nE: SUBSYSTEM=usb-serial\n\n" +
                       "P: " + interface.substr(4) + "\n" +
                       "E: DEVTYPE=usb_interface\nE: DRIVER=ftdi_sio\nE: SUBSYSTEM=usb\n" +
                       "A: bInterfaceNumber=00\n\n" + "P: " + device.substr(4) + "\n" +
                       "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n" +
                       "A: idVendor=0403\nA: idProduct=6001\nA: manufacturer=FTDI\n" +
                       "A: product=FT232R USB UART\n";
    // The USB device's block comes last and has no blank line after it yet, so a serial number
    // added here becomes an attribute of that device and not of the interface.
    if (!identity.serial.empty())
        text += "A: serial=" + identity.serial + "\n";
    return text;
}

} // namespace

FakeUsbAdapter::FakeUsbAdapter()
{
    m_testbed = umockdev_testbed_new();
    if (m_testbed != nullptr) {
        mkdir(root("/dev").c_str(), 0755);
        mkdir(root("/dev/.node").c_str(), 0755);
        mkdir(root("/dev/.ptymap").c_str(), 0755);
        // The preload sends a path below /dev into the test bed only where the bed has it: a
        // port that falls through to its default finds a plain file, refused unopened, and
        // never this machine's own serial port or console.
        for (int index = 0; index < 4; ++index) {
            const std::string standIn = root("/dev/ttyS" + std::to_string(index));
            const int fd = open(standIn.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                close(fd);
        }
    }
}

FakeUsbAdapter::~FakeUsbAdapter()
{
    // Removal goes through the testbed and its root folder, so it has to come before the reference
    // is dropped.
    unplug();
    if (m_testbed != nullptr)
        g_object_unref(m_testbed);
}

std::string FakeUsbAdapter::root(const std::string& path) const
{
    return umockdev_testbed_get_root_dir(m_testbed) + path;
}

bool FakeUsbAdapter::plug(const UsbIdentity& identity,
                          const std::function<void(const std::string&)>& beforeNode)
{
    unplug();
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_testbed, record(identity).c_str(), &error)) {
        g_clear_error(&error);
        return false;
    }
    m_usbFolder = controller + identity.usbPort;
    // The kernel's link from the device number to the terminal's folder.
    const std::string interface = m_usbFolder + "/" + identity.usbPort + ":1.0";
    mkdir(root("/sys/dev").c_str(), 0755);
    mkdir(root("/sys/dev/char").c_str(), 0755);
    // The target is relative, so it stays inside the testbed's root: from /sys/dev/char, "../.."
    // is /sys, and substr(4) leaves "/devices/..." to follow it.
    if (symlink(("../.." + interface.substr(4) + "/ttyUSB0/tty/ttyUSB0").c_str(),
                root("/sys/dev/char/188:0").c_str()) != 0)
        return false;
    // Children stand before their parents, the order in which removeSysfs walks the list.
    m_folders = {interface + "/ttyUSB0/tty/ttyUSB0", interface + "/ttyUSB0", interface,
                 m_usbFolder};
    // Replacing the old line also closes its slave side, which unplugging leaves open.
    m_line = std::make_unique<PseudoTerminal>();
    if (!m_line->isOpen())
        return false;
    // What the preload reads to show the node as the adapter's device number.
    m_ptyMapName = m_line->slavePath();
    // The map holds flat names, so /dev/pts/7 becomes _dev_pts_7. The name is kept in a member
    // because removeNodes needs it to find the entry again.
    std::replace(m_ptyMapName.begin(), m_ptyMapName.end(), '/', '_');
    if (beforeNode)
        beforeNode(m_line->slavePath());
    // Both number entries come before the node, so whoever sees ttyUSB0 appear can already learn
    // its device number. "188:0" is text stored as a link target, not a path that leads anywhere.
    if (symlink("188:0", root("/dev/.ptymap/" + m_ptyMapName).c_str()) != 0 ||
        symlink("188:0", root("/dev/.node/ttyUSB0").c_str()) != 0 ||
        symlink(m_line->slavePath().c_str(), root("/dev/ttyUSB0").c_str()) != 0)
        return false;
    if (identity.serial.empty())
        return true;
    // udev makes the folders as it needs them, and the link after the node.
    m_byId = byIdPath(identity).substr(5);
    // Entries in .node are flat too: serial/by-id/usb-... becomes serial_by-id_usb-... here, and
    // removeNodes builds the same name.
    std::string nodeName = m_byId;
    std::replace(nodeName.begin(), nodeName.end(), '/', '_');
    mkdir(root("/dev/serial").c_str(), 0755);
    mkdir(root("/dev/serial/by-id").c_str(), 0755);
    return symlink("188:0", root("/dev/.node/" + nodeName).c_str()) == 0 &&
           symlink(root("/dev/ttyUSB0").c_str(), root("/dev/" + m_byId).c_str()) == 0;
}

std::string FakeUsbAdapter::byIdPath(const UsbIdentity& identity)
{
    return "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_" + identity.serial + "-if00-port0";
}

void FakeUsbAdapter::unplug()
{
    if (m_usbFolder.empty())
        return;
    m_line->closeMaster(); // the hang-up
    removeNodes();
    removeSysfs();
}

void FakeUsbAdapter::unplugNodeLast(std::chrono::milliseconds lingering)
{
    if (m_usbFolder.empty())
        return;
    m_line->closeMaster();
    // This clears m_usbFolder, so the adapter already counts as unplugged during the wait.
    // removeNodes can still run afterwards because it works from m_byId and m_ptyMapName alone.
    removeSysfs();
    // The node stands on with the adapter's number and no line behind it; the pseudo-terminal
    // went with the hang-up, so another character device stands in for it.
    unlink(root("/dev/ttyUSB0").c_str());
    (void)!symlink("/dev/null", root("/dev/ttyUSB0").c_str());
    touchFolder(); // something else in /dev changes meanwhile, as udev's links do
    std::this_thread::sleep_for(lingering);
    removeNodes();
}

void FakeUsbAdapter::removeNodes()
{
    if (!m_byId.empty()) {
        // udev takes the link away, and the folders it leaves empty.
        std::string nodeName = m_byId;
        std::replace(nodeName.begin(), nodeName.end(), '/', '_');
        unlink(root("/dev/" + m_byId).c_str());
        unlink(root("/dev/.node/" + nodeName).c_str());
        // rmdir takes only an empty folder, so the link goes first, then by-id, then its parent.
        rmdir(root("/dev/serial/by-id").c_str());
        rmdir(root("/dev/serial").c_str());
        m_byId.clear();
    }
    unlink(root("/dev/ttyUSB0").c_str());
    unlink(root("/dev/.node/ttyUSB0").c_str());
    unlink(root("/dev/.ptymap/" + m_ptyMapName).c_str());
}

void FakeUsbAdapter::removeSysfs()
{
    unlink(root("/sys/dev/char/188:0").c_str());
    for (const std::string& folder : m_folders) // the deepest first, as the kernel removes them
        umockdev_testbed_remove_device(m_testbed, folder.c_str());
    m_usbFolder.clear();
}

void FakeUsbAdapter::touchFolder()
{
    // A dangling link is enough to give watchers of the folder one creation and one removal, and
    // nothing stays behind.
    const std::string marker = root("/dev/.korvel-touch");
    if (symlink("x", marker.c_str()) == 0)
        unlink(marker.c_str());
}

} // namespace lanterix::test
