// SPDX-License-Identifier: MIT
// Guards against another adapter taken for the one that went away, and identities that carry the kernel's line feeds into a line.
#include "replug/device_identity.h"
#include "support/case_name.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lanterix {
namespace {

using test::PrintTo;
namespace fs = std::filesystem;

korvel::DeviceIdentity identity(const char* interface, const char* serial, const char* folder)
{
    korvel::DeviceIdentity made;
    made.known = true;
    snprintf(made.vendor, sizeof made.vendor, "0403");
    snprintf(made.product, sizeof made.product, "6001");
    snprintf(made.interface, sizeof made.interface, "%s", interface);
    snprintf(made.serial, sizeof made.serial, "%s", serial);
    snprintf(made.usbFolder, sizeof made.usbFolder, "%s", folder);
    return made;
}

struct AdapterCase
{
    const char* name;
    korvel::DeviceIdentity found;
    bool same;
};

class ReturningAdapter : public ::testing::TestWithParam<AdapterCase>
{
};

TEST_P(ReturningAdapter, IsTheSameOnlyWithTheSameInterfaceAndSerialOrPort)
{
    const korvel::DeviceIdentity wanted = identity("00", "A10ABCDE", "/sys/devices/usb1/1-2");
    EXPECT_EQ(korvel::sameAdapter(wanted, GetParam().found), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    Identities, ReturningAdapter,
    ::testing::Values(
        AdapterCase{"SameInAnotherPort", identity("00", "A10ABCDE", "/sys/devices/usb1/1-3"),
                    true},
        AdapterCase{"SameSerialOnAnotherInterface",
                    identity("01", "A10ABCDE", "/sys/devices/usb1/1-2"), false},
        AdapterCase{"AnotherSerial", identity("00", "B20FGHIJ", "/sys/devices/usb1/1-2"), false},
        AdapterCase{"Unknown", korvel::DeviceIdentity{}, false}),
    test::CaseName());

// A USB serial adapter's folders as sysfs lays them out, with its attributes as the kernel
// writes them: each ends in a line feed.
class FakeSysfs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/korvel-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        const fs::path usbDevice = fs::path(root) / "devices/pci0000:00/usb1/1-2";
        const fs::path interface = usbDevice / "1-2:1.0";
        fs::create_directories(interface / "ttyUSB0/tty/ttyUSB0");
        fs::create_directories(fs::path(root) / "dev/char");
        std::ofstream(interface / "bInterfaceNumber") << "00\n";
        std::ofstream(usbDevice / "idVendor") << "0403\n";
        std::ofstream(usbDevice / "idProduct") << "6001\n";
        std::ofstream(usbDevice / "serial") << "A10ABCDE\n";
        fs::create_symlink("../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0",
                           fs::path(root) / "dev/char/188:0");
    }
    void TearDown() override { fs::remove_all(root); }

    std::string root;
};

TEST_F(FakeSysfs, IdentityHoldsNoLineFeedOfTheKernels)
{
    const korvel::DeviceIdentity read = korvel::readIdentity(makedev(188, 0), root.c_str());
    ASSERT_TRUE(read.known);
    EXPECT_STREQ(read.vendor, "0403");
    EXPECT_STREQ(read.product, "6001");
    EXPECT_STREQ(read.interface, "00");
    EXPECT_STREQ(read.serial, "A10ABCDE");
    EXPECT_STREQ(read.usbPort, "1-2");
}

// Two nodes of one device number: the descriptor came from one of them, and only that one's
// path names its adapter (a device test bed puts another terminal behind a node).
TEST(DeviceNumber, IsThePathsOnlyWhereTheDescriptorIsThatVeryNode)
{
    test::PseudoTerminal line;
    ASSERT_TRUE(line.isOpen());
    struct stat file
    {
    };
    ASSERT_EQ(fstat(line.slave(), &file), 0);
    dev_t device = 0;
    EXPECT_TRUE(korvel::deviceNumberOf(line.slave(), line.slavePath().c_str(), device));
    EXPECT_EQ(device, file.st_rdev);
    // Two nodes of /dev/null's number in one folder: the same file system, another inode.
    const std::string first = "/dev/shm/korvel-node-a-" + std::to_string(getpid());
    const std::string second = "/dev/shm/korvel-node-b-" + std::to_string(getpid());
    if (mknod(first.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "making a device node needs CAP_MKNOD";
    ASSERT_EQ(mknod(second.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    const int fd = open(first.c_str(), O_RDONLY | O_CLOEXEC);
    device = 0;
    EXPECT_TRUE(korvel::deviceNumberOf(fd, first.c_str(), device));
    device = 0;
    EXPECT_FALSE(korvel::deviceNumberOf(fd, second.c_str(), device));
    EXPECT_EQ(device, dev_t(0));
    close(fd);
    unlink(first.c_str());
    unlink(second.c_str());
}

} // namespace
} // namespace lanterix
