#include "harness.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The first of the candidates that is an executable file, searched in PATH
// when it has no slash.
std::string findProgram(const std::vector<std::string> &candidates) {
    for (const auto &c : candidates) {
        if (c.find('/') != std::string::npos) {
            if (access(c.c_str(), X_OK) == 0) return c;
            continue;
        }
        const char *path = std::getenv("PATH");
        std::stringstream dirs(path != nullptr ? path : "");
        std::string d;
        while (std::getline(dirs, d, ':')) {
            const std::string p = (d.empty() ? "." : d) + "/" + c;
            if (access(p.c_str(), X_OK) == 0) return p;
        }
    }
    return "";
}

}  // namespace

bool WinePrefix::create(std::string *why) {
    const char *wine = std::getenv("CHEXFLASH_WINE");
    const char *server = std::getenv("CHEXFLASH_WINESERVER");
    // Debian's wine64 package alone brings only the loader and server below
    // /usr/lib/wine; the wine package adds the wrappers in /usr/bin.
    wine_ = wine != nullptr && *wine ? std::string(wine) : findProgram({"wine64", "/usr/lib/wine/wine64", "wine"});
    wineserver_ = server != nullptr && *server
                      ? std::string(server)
                      : findProgram({"wineserver", "/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"});
    if (wine_.empty() || wineserver_.empty()) {
        *why = "wine not found (wine64 / wineserver)";
        return false;
    }

    std::string tmpl = (fs::temp_directory_path() / "chexflash-wine.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        *why = "cannot make a temporary directory: " + std::string(std::strerror(errno));
        return false;
    }
    dir_ = tmpl;
    // The prefix itself is a subdirectory, so the server's log sits beside it.
    const std::string prefix = dir_ + "/prefix";
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINESERVER", wineserver_.c_str(), 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEARCH", "win64", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    // A server started here, with its own log: a server started on demand
    // would inherit the output pipes of the first program run.  It stays up
    // for 60 s after the last program ends, so it outlives the pauses
    // between cases and still goes away should this process be killed.
    std::error_code ec;
    fs::create_directory(prefix, ec);
    const RunResult started = runProcess(
        {"/bin/sh", "-c", "exec \"$0\" -p60 >\"$1\" 2>&1", wineserver_, dir_ + "/wineserver.log"}, 30000, dir_);
    if (started.status != 0) {
        *why = "wineserver -p failed: " + readFile(dir_ + "/wineserver.log");
        return false;
    }
    const RunResult boot = runProcess({wine_, "wineboot", "-i"}, 300000, dir_);
    if (boot.status != 0 || !fs::is_directory(prefix + "/dosdevices")) {
        *why = "wineboot -i failed (status " + std::to_string(boot.status) + (boot.timedOut ? ", timed out" : "") +
               "): " + boot.err;
        return false;
    }
    return true;
}

void WinePrefix::destroy() {
    if (dir_.empty()) return;
    if (!wineserver_.empty()) {
        runProcess({wineserver_, "-k"}, 30000, dir_);
        runProcess({wineserver_, "-w"}, 30000, dir_);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
}

bool WinePrefix::linkCom(int n, const std::string &target, std::string *why) const {
    const std::string link = dir_ + "/prefix/dosdevices/com" + std::to_string(n);
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    if (ec) {
        *why = "cannot link " + link + ": " + ec.message();
        return false;
    }
    return true;
}

std::vector<std::string> WinePrefix::command(const std::string &exe, const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {wine_, exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}
