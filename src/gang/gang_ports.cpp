// The ports of a gang run: the system's serial ports, or the entries of
// directories and the matches of globs (links of simulated boards that come
// and go), and the names of each port's output files.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "gang.h"
#include "platform/port_order.h"
#include "platform/serial_port.h"

namespace fs = std::filesystem;

namespace {

void addName(const std::string &name, char (*names)[kGangPathSize], int max, int *count) {
    if (*count >= max || name.size() >= kGangPathSize) return;
    for (int i = 0; i < *count; ++i)
        if (name == names[i]) return;
    std::snprintf(names[(*count)++], kGangPathSize, "%s", name.c_str());
}

// The entries of dir whose names match pattern (every entry when it is
// empty) that are devices (or links to devices that are present): not the
// gang's own output folder, when it is made in a folder it watches.
void addEntries(const fs::path &dir, const char *pattern, char (*names)[kGangPathSize], int max, int *count) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (*pattern != '\0' && !gangWildcardMatch(pattern, name.c_str())) continue;
        std::error_code ignored;
        if (fs::is_character_file(it->path(), ignored)) addName(it->path().string(), names, max, count);
    }
}

// CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, in any case.
bool isDeviceName(const char *name) {
    char up[5] = "";
    for (int i = 0; i < 4 && name[i] != '\0'; ++i) {
        up[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    }
    const size_t len = std::strlen(name);
    if (len == 3)
        return std::strcmp(up, "CON") == 0 || std::strcmp(up, "PRN") == 0 || std::strcmp(up, "AUX") == 0 ||
               std::strcmp(up, "NUL") == 0;
    return len == 4 && (std::strncmp(up, "COM", 3) == 0 || std::strncmp(up, "LPT", 3) == 0) && up[3] >= '0' &&
           up[3] <= '9';
}

}  // namespace

bool gangWildcardMatch(const char *pattern, const char *name) {
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

bool gangBuiltinPort(const char *name) {
    const char prefix[] = "/dev/ttyS";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0 || name[sizeof prefix - 1] == '\0') return false;
    for (const char *s = name + sizeof prefix - 1; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

void gangPortIdentity(const char *port, char *out, int size) {
    std::error_code ec;
    const fs::path real = fs::canonical(port, ec);
    if (!ec) {
        std::snprintf(out, static_cast<size_t>(size), "%s", real.string().c_str());
        return;
    }
    // A COM name has no path to follow: \\.\COM3, COM3 and com3 are one port.
    const char *name = std::strncmp(port, "\\\\.\\", 4) == 0 ? port + 4 : port;
    int len = 0;
    for (; name[len] != '\0' && len + 1 < size; ++len) {
        out[len] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[len])));
    }
    out[len] = '\0';
    const bool com = len > 3 && std::strncmp(out, "COM", 3) == 0 &&
                     std::strspn(out + 3, "0123456789") == static_cast<size_t>(len - 3);
    if (!com) std::snprintf(out, static_cast<size_t>(size), "%s", port);
}

int gangListPorts(const char *const *places, int placeCount, char (*names)[kGangPathSize], int max, bool withBuiltin) {
    int count = 0;
    if (placeCount == 0) {
        static serial_port_info_t ports[kSerialMaxPorts];
        const int n = serial_list_ports(ports, kSerialMaxPorts);
        for (int i = 0; i < n; ++i) {
            const bool builtin = gangBuiltinPort(ports[i].name) || gangBuiltinPort(ports[i].device);
            if (withBuiltin || !builtin) addName(ports[i].name, names, max, &count);
        }
        return count;
    }
    for (int i = 0; i < placeCount; ++i) {
        const fs::path place(places[i]);
        std::error_code ec;
        const std::string base = place.filename().string();
        if (fs::is_directory(place, ec)) {
            addEntries(place, "", names, max, &count);
        } else if (base.find_first_of("*?") != std::string::npos) {
            const fs::path dir = place.has_parent_path() ? place.parent_path() : fs::path(".");
            addEntries(dir, base.c_str(), names, max, &count);
        } else if (fs::exists(place, ec)) {
            addName(places[i], names, max, &count);
        }
    }
    // One order, whatever the directories' own: the rows sorted in place.
    std::qsort(names, static_cast<size_t>(count), kGangPathSize, [](const void *a, const void *b) {
        const char *x = static_cast<const char *>(a);
        const char *y = static_cast<const char *>(b);
        return serial_port_name_less(x, y) ? -1 : serial_port_name_less(y, x) ? 1 : 0;
    });
    return count;
}

bool gangOutputBase(const char *dir, const char *port, char *out, int size) {
    const char *name = port;
    for (const char *s = port; *s != '\0'; ++s)
        if ((*s == '/' || *s == '\\') && s[1] != '\0') name = s + 1;
    char clean[128];
    int len = 0;
    for (const char *s = name; *s != '\0' && len < static_cast<int>(sizeof clean) - 1; ++s) {
        const bool safe = (*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9') ||
                          *s == '-' || *s == '_' || *s == '.';
        clean[len++] = safe ? *s : '_';
    }
    clean[len] = '\0';
    if (len == 0) std::snprintf(clean, sizeof clean, "port");
    // Windows opens its device names (COM1 to COM9 among them) as the
    // devices, whatever the extension: COM3.write.txt would be the port.
    if (isDeviceName(clean)) std::snprintf(clean + len, sizeof clean - static_cast<size_t>(len), "-port");
    // A port seen again (a board plugged in a second time) or two ports of the
    // same name in different directories get a number.
    for (int n = 1; n < 10000; ++n) {
        const int len = n == 1 ? std::snprintf(out, static_cast<size_t>(size), "%s/%s", dir, clean)
                               : std::snprintf(out, static_cast<size_t>(size), "%s/%s-%d", dir, clean, n);
        if (len < 0 || len >= size) return false;
        std::error_code ec;
        const std::string base(out);
        if (!fs::exists(base + ".write.txt", ec) && !fs::exists(base + ".verify.txt", ec)) return true;
    }
    return false;
}
