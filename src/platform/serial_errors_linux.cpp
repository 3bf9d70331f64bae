// Errors on POSIX systems: the last failure of a serial call, its class and
// text, and the facts behind the hint for a port the user may not open
// (groups, owner, mode, the folder in the way).
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial_port_linux.h"

namespace {

int lastError = 0;

serial_error_t classify(int err) {
    switch (err) {
        case 0:
            return serial_error_t::none;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return serial_error_t::no_device;
        case EACCES:
        case EPERM:
            return serial_error_t::permission;
        case EBUSY:
            return serial_error_t::busy;
        case ENOTTY:
            return serial_error_t::not_a_port;
        default:
            return serial_error_t::other;
    }
}

}  // namespace

int serial_fail(int err) {
    lastError = err;
    return 0;
}

char *serial_last_error_text() { return strdup(std::strerror(lastError)); }

void serial_free_error_text(char *text) { std::free(text); }

serial_error_t serial_last_error(char *text, std::size_t size) {
    if (size > 0) std::snprintf(text, size, "%s", lastError != 0 ? std::strerror(lastError) : "");
    return classify(lastError);
}

namespace {

bool nameOfGroup(gid_t gid, char *out, std::size_t size) {
    const struct group *g = getgrgid(gid);
    if (g != nullptr && g->gr_name != nullptr && serial_copy_whole(out, size, g->gr_name)) return true;
    std::snprintf(out, size, "%lu", static_cast<unsigned long>(gid));
    return false;
}

bool inGroupNow(gid_t gid) {
    if (getegid() == gid) return true;
    gid_t groups[256];
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i) {
        if (groups[i] == gid) return true;
    }
    return false;
}

// Listed as a member in the group database (perhaps since this login).
bool memberOf(gid_t gid) {
    const struct passwd *pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_name == nullptr) return false;
    gid_t groups[256];
    int n = 256;
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups, &n) < 0) return false;
    for (int i = 0; i < n; ++i) {
        if (groups[i] == gid) return true;
    }
    return false;
}

// The first folder of the path, as given, that the user may not pass.
bool blockingFolder(const char *name, serial_access_t *hint) {
    char prefix[PATH_MAX];
    if (!serial_copy_whole(prefix, sizeof prefix, name)) return false;
    for (char *slash = std::strchr(prefix + 1, '/'); slash != nullptr; slash = std::strchr(slash + 1, '/')) {
        *slash = '\0';
        const bool blocked = access(prefix, X_OK) != 0 && errno == EACCES;
        struct stat st;
        if (blocked && stat(prefix, &st) == 0) {
            hint->kind = serial_access_t::kind_t::folder;
            serial_copy_whole(hint->folder, sizeof hint->folder, prefix);
            hint->mode = st.st_mode & 07777;
            const struct passwd *pw = getpwuid(st.st_uid);
            std::snprintf(hint->owner, sizeof hint->owner, "%s", pw != nullptr ? pw->pw_name : "?");
            nameOfGroup(st.st_gid, hint->group, sizeof hint->group);
            return true;
        }
        *slash = '/';
    }
    return false;
}

}  // namespace

bool serial_access_hint(const char *name, serial_access_t *hint) {
    if (name == nullptr) return false;
    if (blockingFolder(name, hint)) return true;
    struct stat st;
    if (stat(name, &st) != 0) return false;
    hint->mode = st.st_mode & 07777;
    const struct passwd *pw = getpwuid(st.st_uid);
    std::snprintf(hint->owner, sizeof hint->owner, "%s", pw != nullptr ? pw->pw_name : "?");
    const bool named = nameOfGroup(st.st_gid, hint->group, sizeof hint->group);
    // Only a group that may read and write the device helps; root's group
    // is no one's way in.
    const bool groupHelps = named && st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (groupHelps && !inGroupNow(st.st_gid)) {
        hint->kind = memberOf(st.st_gid) ? serial_access_t::kind_t::log_in_again : serial_access_t::kind_t::join_group;
    } else {
        hint->kind = serial_access_t::kind_t::owner_and_mode;
    }
    return true;
}
