// The serial ports present on Linux: the devices below /dev that sysfs shows
// to be ports, the stable names udev gives USB adapters, and the latency
// timer of an adapter.
#include <asm/ioctls.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port_order.h"
#include "serial_port_linux.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace {

// dir "/" name into out; false when it does not fit.
bool joinPath(char *out, std::size_t size, const char *dir, const char *name) {
    const std::size_t a = std::strlen(dir);
    const std::size_t b = std::strlen(name);
    if (a + 1 + b >= size) return false;
    std::memcpy(out, dir, a);
    out[a] = '/';
    std::memcpy(out + a + 1, name, b + 1);
    return true;
}

// prefix followed by one or more digits and nothing else.
bool numbered(const char *name, const char *prefix) {
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0 || name[n] == '\0') return false;
    for (const char *p = name + n; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// Every /dev/ttyS* exists whether or not a UART stands behind it.  The serial
// core tells the UART type in sysfs (0: none); without that the driver is
// asked, and a port that cannot be asked counts when sysfs shows a device.
bool realUart(const char *dev_root, const char *sys_root, const char *name) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/class/tty/%s/type", sys_root, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[16] = {};
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n > 0) return std::atoi(text) != 0;
    }
    if (!joinPath(path, sizeof path, dev_root, name)) return false;
    fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct serial_struct info;
        std::memset(&info, 0, sizeof info);
        const int r = ioctl(fd, TIOCGSERIAL, &info);
        close(fd);
        if (r == 0) return info.type != PORT_UNKNOWN;
    }
    std::snprintf(path, sizeof path, "%s/class/tty/%s/device", sys_root, name);
    return access(path, F_OK) == 0;
}

bool portLess(const serial_port_info_t &a, const serial_port_info_t &b) {
    return serial_port_name_less(a.name, b.name);
}

// Calls fn(link, device) for each stable name udev gives a device under
// dev_root (serial/by-id) that leads to one.
template <typename Fn>
void forEachStableName(const char *dev_root, Fn fn) {
    char dir[PATH_MAX];
    char link[PATH_MAX];
    char target[PATH_MAX];
    std::snprintf(dir, sizeof dir, "%s/serial/by-id", dev_root);
    DIR *d = opendir(dir);
    if (d == nullptr) return;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || !joinPath(link, sizeof link, dir, e->d_name)) continue;
        if (realpath(link, target) == nullptr) continue;  // a link to nothing
        fn(link, target);
    }
    closedir(d);
}

}  // namespace

int serial_list_ports_under(const char *dev_root, const char *sys_root, serial_port_info_t *ports, int max) {
    int n = 0;
    char path[PATH_MAX];
    char target[PATH_MAX];

    // The stable names udev gives USB adapters, with the devices they lead to.
    forEachStableName(dev_root, [&](const char *link, const char *target) {
        if (n < max && serial_copy_whole(ports[n].name, sizeof ports[n].name, link) &&
            serial_copy_whole(ports[n].device, sizeof ports[n].device, target)) {
            ++n;
        }
    });
    const int linked = n;

    // The devices themselves, except those a link above already shows.
    if (DIR *d = opendir(dev_root)) {
        while (const dirent *e = readdir(d)) {
            const char *name = e->d_name;
            const bool usb = numbered(name, "ttyUSB") || numbered(name, "ttyACM");
            if (n >= max || !(usb || (numbered(name, "ttyS") && realUart(dev_root, sys_root, name)))) continue;
            if (!joinPath(path, sizeof path, dev_root, name) || realpath(path, target) == nullptr) continue;
            bool shown = false;
            for (int i = 0; i < linked && !shown; ++i) shown = std::strcmp(ports[i].device, target) == 0;
            if (shown || !serial_copy_whole(ports[n].name, sizeof ports[n].name, path)) continue;
            ports[n].device[0] = '\0';
            ++n;
        }
        closedir(d);
    }
    std::sort(ports, ports + linked, portLess);
    std::sort(ports + linked, ports + n, portLess);
    return n;
}

// The tty's device in sysfs is the USB serial port (ttyUSBn) for adapters
// whose driver has a latency timer; other ttys have no such file.
int serial_latency_timer_under(const char *sys_root, const char *name) {
    char device[PATH_MAX];
    if (name == nullptr || realpath(name, device) == nullptr) return -1;
    const char *base = std::strrchr(device, '/');
    base = base != nullptr ? base + 1 : device;
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/class/tty/%s/device/latency_timer", sys_root, base) >=
        static_cast<int>(sizeof path)) {
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[16] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
    const long ms = std::strtol(text, nullptr, 10);
    return ms > 1000 ? 1000 : static_cast<int>(ms);
}

int serial_list_ports(serial_port_info_t *ports, int max) {
    return serial_list_ports_under("/dev", "/sys", ports, max);
}

bool serial_port_by_id_under(const char *dev_root, const char *port, char *name, std::size_t size) {
    char device[PATH_MAX];
    if (port == nullptr || realpath(port, device) == nullptr) return false;
    bool found = false;
    // The first name in port order, when several lead to the device.
    forEachStableName(dev_root, [&](const char *link, const char *target) {
        if (std::strcmp(target, device) != 0 || (found && !serial_port_name_less(link, name))) return;
        if (serial_copy_whole(name, size, link)) found = true;
    });
    return found;
}

bool serial_port_by_id(const char *port, char *name, std::size_t size) {
    return serial_port_by_id_under("/dev", port, name, size);
}

// An unplugged USB adapter takes its device file with it; a link to it is
// left dangling.
bool serial_port_present(const char *name) { return name == nullptr || access(name, F_OK) == 0 || errno != ENOENT; }
