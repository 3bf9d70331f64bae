// The serial ports present on Windows: the ports the system's serial drivers
// record under HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM, one value per
// port whose data is its name.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "port_order.h"
#include "serial_port_win32.h"

bool serial_is_com_name(const char *name) {
    if (name == nullptr) return false;
    const char com[] = "COM";
    for (int i = 0; i < 3; ++i) {
        if (name[i] != com[i] && name[i] != com[i] - 'A' + 'a') return false;
    }
    if (name[3] == '\0') return false;
    for (const char *p = name + 3; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// A value whose name or data does not fit the buffers is passed over; the
// names chexflash can open are COMn.
int serial_list_ports(serial_port_info_t *ports, int max) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return 0;
    }
    int n = 0;
    for (DWORD index = 0; n < max; ++index) {
        char valueName[256];
        DWORD valueNameSize = sizeof valueName;
        char data[sizeof ports[0].name];
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG r = RegEnumValueA(key, index, valueName, &valueNameSize, nullptr, &type,
                                     reinterpret_cast<BYTE *>(data), &dataSize);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        data[dataSize] = '\0';  // the data need not end in a zero byte
        if (!serial_is_com_name(data)) continue;
        bool seen = false;
        for (int i = 0; i < n && !seen; ++i) seen = _stricmp(ports[i].name, data) == 0;
        if (seen) continue;
        std::strcpy(ports[n].name, data);
        ports[n].device[0] = '\0';
        ++n;
    }
    RegCloseKey(key);
    std::sort(ports, ports + n, [](const serial_port_info_t &a, const serial_port_info_t &b) {
        return serial_port_name_less(a.name, b.name);
    });
    return n;
}

// COM ports have no second, stable name.
bool serial_port_by_id(const char *, char *, std::size_t) { return false; }

// A port whose device has gone (its USB adapter unplugged) cannot be found
// by its name any more; one that is there is found, though a second open of
// it is refused while this program holds it.
bool serial_port_present(const char *name) {
    if (name == nullptr) return true;
    char path[256];
    std::snprintf(path, sizeof path, serial_is_com_name(name) ? "\\\\.\\%s" : "%s", name);
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}
