// Who else has a serial device open, read from /proc (Linux).  Every scan is
// bounded: a fixed number of processes, of descriptors per process and of
// lock lines, and a time limit on the whole scan.  Descriptors are compared
// by the path their link names (readlink), never by stat(), which would
// follow a link into its file system and could hang on a dead network mount.  Entries that cannot be read (other users'
// processes, without the privilege) are passed over.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "port_users.h"

namespace {

constexpr int kMaxProcesses = 32768;
constexpr int kMaxDescriptors = 4096;
constexpr int kMaxLockLines = 4096;
constexpr long long kScanLimitMs = 2000;
constexpr unsigned kPtySlaveFirstMajor = 136;
constexpr unsigned kPtySlaveLastMajor = 143;

// A decimal number and nothing else; -1 otherwise.
long decimal(const char *s) {
    if (s == nullptr || *s == '\0') return -1;
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    return *end == '\0' && v >= 0 ? v : -1;
}

void commandName(long pid, char *name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    std::snprintf(name, kPortUserNameSize, "?");
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) return;
    if (std::fgets(name, kPortUserNameSize, f) == nullptr) std::snprintf(name, kPortUserNameSize, "?");
    std::fclose(f);
    name[std::strcspn(name, "\n")] = '\0';
}

// The pseudo-terminal index of a slave device, -1 for any other device.
long ptyIndex(dev_t rdev) {
    const unsigned maj = major(rdev);
    if (maj < kPtySlaveFirstMajor || maj > kPtySlaveLastMajor) return -1;
    return static_cast<long>((maj - kPtySlaveFirstMajor) * 256 + minor(rdev));
}

// The "tty-index" a pseudo-terminal master descriptor reports, -1 if none.
long masterIndex(long pid, const char *fd) {
    char path[320];
    std::snprintf(path, sizeof path, "/proc/%ld/fdinfo/%s", pid, fd);
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) return -1;
    char line[128];
    long index = -1;
    for (int i = 0; i < 32 && std::fgets(line, sizeof line, f) != nullptr; ++i) {
        if (std::sscanf(line, "tty-index: %ld", &index) == 1) break;
    }
    std::fclose(f);
    return index;
}

long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The master of a pseudo-terminal, as a descriptor's link names it.
bool isPtyMaster(const char *target) {
    return std::strcmp(target, "/dev/ptmx") == 0 || std::strcmp(target, "/dev/pts/ptmx") == 0;
}

// Whether process pid has the device (its real path) open; *farEnd is set
// when it also holds the master of that pseudo-terminal (it is the other end
// of the line).
bool holds(long pid, const char *device, long pty, long long deadline, bool *farEnd) {
    char dirPath[64];
    std::snprintf(dirPath, sizeof dirPath, "/proc/%ld/fd", pid);
    DIR *dir = opendir(dirPath);
    if (dir == nullptr) return false;
    bool found = false;
    *farEnd = false;
    int seen = 0;
    while (dirent *e = readdir(dir)) {
        if (++seen > kMaxDescriptors || nowMs() > deadline) break;
        if (decimal(e->d_name) < 0) continue;
        char fdPath[320];
        char target[PATH_MAX];
        std::snprintf(fdPath, sizeof fdPath, "%s/%s", dirPath, e->d_name);
        const ssize_t n = readlink(fdPath, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strcmp(target, device) == 0) found = true;
        if (pty >= 0 && isPtyMaster(target) && masterIndex(pid, e->d_name) == pty) *farEnd = true;
    }
    closedir(dir);
    return found;
}

}  // namespace

bool port_users_searchable() { return true; }

int port_users_find(const char *path, port_user_t *users, int max) {
    struct stat dev;
    char device[PATH_MAX];
    if (path == nullptr || max <= 0 || stat(path, &dev) != 0 || !S_ISCHR(dev.st_mode)) return 0;
    if (realpath(path, device) == nullptr) return 0;
    const long pty = ptyIndex(dev.st_rdev);
    const long self = static_cast<long>(getpid());
    const long long deadline = nowMs() + kScanLimitMs;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return 0;
    int count = 0;
    int seen = 0;
    while (dirent *e = readdir(proc)) {
        if (count >= max || ++seen > kMaxProcesses || nowMs() > deadline) break;
        const long pid = decimal(e->d_name);
        if (pid <= 0 || pid == self) continue;
        bool farEnd = false;
        if (!holds(pid, device, pty, deadline, &farEnd) || farEnd) continue;
        users[count].pid = pid;
        commandName(pid, users[count].name);
        ++count;
    }
    closedir(proc);
    return count;
}

// /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:05:91 0 EOF", the file as
// the major and minor number (hex) of its file system and its inode.
int port_lock_holder(const char *path, port_user_t *user) {
    struct stat dev;
    if (path == nullptr || stat(path, &dev) != 0) return 0;
    std::FILE *f = std::fopen("/proc/locks", "r");
    if (f == nullptr) return 0;
    const long self = static_cast<long>(getpid());
    char line[256];
    int found = 0;
    for (int i = 0; i < kMaxLockLines && !found && std::fgets(line, sizeof line, f) != nullptr; ++i) {
        char kind[16];
        long pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long ino = 0;
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &maj, &min, &ino) != 5) continue;
        if (std::strcmp(kind, "FLOCK") != 0 || pid <= 0 || pid == self) continue;
        if (maj != major(dev.st_dev) || min != minor(dev.st_dev) || ino != dev.st_ino) continue;
        user->pid = pid;
        commandName(pid, user->name);
        found = 1;
    }
    std::fclose(f);
    return found;
}
