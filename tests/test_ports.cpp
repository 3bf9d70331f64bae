// The serial ports present, as the platform lists them, on a made-up /dev and
// /sys.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

// ports is static and sized kSerialMaxPorts, and max caps how many the lister may fill. Entries
// that carry a device are links and print as "name -> device"; plain devices print their name
// alone.
std::vector<std::string> listed(const std::string &root, int max = kSerialMaxPorts) {
    static serial_port_info_t ports[kSerialMaxPorts];
    const int n = serial_list_ports_under((root + "/dev").c_str(), (root + "/sys").c_str(), ports, max);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(ports[i].device[0] != '\0' ? std::string(ports[i].name) + " -> " + ports[i].device
                                                 : std::string(ports[i].name));
    }
    return out;
}

// The expected list puts by-id links first, in name order, with the dangling link to ttyUSB9
// dropped. Devices follow, with a device already reached by a link not repeated. Devices sort
// numerically within a prefix (ttyS2 before ttyS10). A ttyS only counts with a nonzero UART type
// or a device directory. Names without a number or outside these prefixes (ttySX, ttyUSB, tty5,
// console) are left out.
TEST(SerialPorts, LinksFirstThenDevicesWithARealUart) {
    TempDir tmp("chexflash-ports");
    ASSERT_FALSE(tmp.path.empty());
    // Canonical so that the expected strings match the resolved paths the lister reports.
    const std::string root = fs::canonical(tmp.path).string();
    const std::string dev = root + "/dev";
    fs::create_directories(dev + "/serial/by-id");
    for (const char *name : {"ttyUSB3", "ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyS1", "ttyS2", "ttyS10", "ttyS11",
                             "ttySX", "ttyUSB", "tty5", "console"}) {
        ASSERT_TRUE(writeFile(dev + "/" + name, ""));
    }
    fs::create_symlink("../../ttyUSB3", dev + "/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
    fs::create_symlink("../../ttyACM0", dev + "/serial/by-id/usb-Arduino_Uno_7523-if00");
    fs::create_symlink("../../ttyUSB9", dev + "/serial/by-id/usb-gone-if00");  // leads nowhere

    // The UART type the serial core shows (0: no UART); ttyS2 has none shown
    // but a device behind it; ttyS11 neither.
    const std::string tty = root + "/sys/class/tty/";
    for (const auto &[name, type] :
         std::vector<std::pair<std::string, std::string>>{{"ttyS0", "4\n"}, {"ttyS1", "0\n"}, {"ttyS10", "4\n"}}) {
        fs::create_directories(tty + name);
        ASSERT_TRUE(writeFile(tty + name + "/type", type));
    }
    fs::create_directories(tty + "ttyS2/device");
    fs::create_directories(tty + "ttyS11");

    const std::vector<std::string> expected = {
        dev + "/serial/by-id/usb-Arduino_Uno_7523-if00 -> " + dev + "/ttyACM0",
        dev + "/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0 -> " + dev + "/ttyUSB3",
        dev + "/ttyS0",
        dev + "/ttyS2",
        dev + "/ttyS10",
        dev + "/ttyUSB2",
        dev + "/ttyUSB10",
    };
    EXPECT_EQ(listed(root), expected);
    // With max 2, the list stops after the first two entries, both links.
    EXPECT_EQ(listed(root, 2), std::vector<std::string>(expected.begin(), expected.begin() + 2));
}

// The run record names a port by the stable link udev makes for it, however
// the port was given.
TEST(SerialPorts, StableNameOfAPort) {
    TempDir tmp("chexflash-ports");
    ASSERT_FALSE(tmp.path.empty());
    const std::string dev = fs::canonical(tmp.path).string() + "/dev";
    fs::create_directories(dev + "/serial/by-id");
    for (const char *name : {"ttyUSB0", "ttyUSB1"}) ASSERT_TRUE(writeFile(dev + "/" + name, ""));
    const std::string ftdi = dev + "/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0";
    fs::create_symlink("../../ttyUSB0", ftdi);
    // Two links lead to ttyUSB0; the expected answer is the if00 one, which comes first by name.
    fs::create_symlink("../../ttyUSB0", dev + "/serial/by-id/usb-FTDI_FT232R_A50285BI-if01-port0");
    // A link outside /dev leading to the device still resolves to the by-id name.
    fs::create_symlink(dev + "/ttyUSB0", tmp.path + "/board");

    // Returns "-" when no by-id link leads to the given port.
    const auto byId = [&](const std::string &port) {
        char name[256];
        return serial_port_by_id_under(dev.c_str(), port.c_str(), name, sizeof name) ? std::string(name) : "-";
    };
    EXPECT_EQ(byId(dev + "/ttyUSB0"), ftdi);
    EXPECT_EQ(byId(ftdi), ftdi);
    EXPECT_EQ(byId(tmp.path + "/board"), ftdi);
    // An existing device with no link, like a missing one, has no stable name.
    EXPECT_EQ(byId(dev + "/ttyUSB1"), "-");
    EXPECT_EQ(byId(dev + "/ttyUSB7"), "-");
}

// tty0 is not a serial port, and a root whose dev directory is missing yields an empty list rather
// than an error.
TEST(SerialPorts, NoneFound) {
    TempDir tmp("chexflash-ports");
    ASSERT_FALSE(tmp.path.empty());
    fs::create_directories(tmp.path + "/dev");
    ASSERT_TRUE(writeFile(tmp.path + "/dev/tty0", ""));
    EXPECT_TRUE(listed(tmp.path).empty());
    EXPECT_TRUE(listed(tmp.path + "/missing").empty());
}

// The latency timer of a USB adapter, as sysfs shows it for the tty's USB
// serial device, reached through the links a user may name.
TEST(SerialPorts, AdapterLatencyTimerFromSysfs) {
    // The timer is read from sys/class/tty/<name>/device/latency_timer, after resolving the name
    // through any /dev links. Text that is not a number ("fast"), a device with no timer file, no
    // sysfs entry at all, a pts path and a missing device all give -1.
    TempDir tmp("chexflash-ports");
    ASSERT_FALSE(tmp.path.empty());
    const std::string root = fs::canonical(tmp.path).string();
    const std::string dev = root + "/dev", sys = root + "/sys";
    fs::create_directories(dev + "/serial/by-id");
    fs::create_directories(dev + "/pts");
    for (const char *name : {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyACM0", "ttyS0", "pts/3"}) {
        ASSERT_TRUE(writeFile(dev + "/" + name, ""));
    }
    fs::create_symlink("../../ttyUSB0", dev + "/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
    // As sysfs has it: the tty's device is a link to the USB serial port.
    for (const auto &[name, timer] : std::vector<std::pair<std::string, std::string>>{
             {"ttyUSB0", "16\n"}, {"ttyUSB1", "1\n"}, {"ttyUSB2", "fast\n"}}) {
        const std::string port = sys + "/bus/usb-serial/devices/" + name;
        fs::create_directories(port);
        ASSERT_TRUE(writeFile(port + "/latency_timer", timer));
        fs::create_directories(sys + "/class/tty/" + name);
        // A directory link, as in sysfs, where the tty's device entry leads to the USB serial
        // port's directory.
        fs::create_directory_symlink(port, sys + "/class/tty/" + name + "/device");
    }
    fs::create_directories(sys + "/class/tty/ttyACM0/device");  // an adapter without a timer
    const struct {
        std::string name;
        int ms;
    } cases[] = {
        {dev + "/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0", 16},
        {dev + "/ttyUSB0", 16},
        {dev + "/ttyUSB1", 1},
        {dev + "/ttyUSB2", -1},
        {dev + "/ttyACM0", -1},
        {dev + "/ttyS0", -1},
        {dev + "/pts/3", -1},
        {dev + "/ttyUSB9", -1},  // no such device
    };
    for (const auto &c : cases) EXPECT_EQ(serial_latency_timer_under(sys.c_str(), c.name.c_str()), c.ms) << c.name;
}

}  // namespace
