// The command line of chexflash-gang.
#include <cstdio>
#include <cstring>

#include "flasher.h"
#include "gang.h"

namespace {

void gangUsage(std::FILE *out) {
    std::fputs(
        "usage: chexflash-gang -c write|verify|write,verify -f FILE [-s SPEED] [--out DIR] [--log FILE] PORT...\n"
        "       chexflash-gang -c COMMAND -f FILE [OPTIONS] --all\n"
        "       chexflash-gang --watch [--all] -c COMMAND -f FILE [OPTIONS] [DIR|GLOB]...\n"
        "\n"
        "Flashes every port at once, one chexflash per port.\n"
        "  -c COMMAND   write, verify, or write,verify (a write, then a verify)\n"
        "  -f FILE      the chex image\n"
        "  -s SPEED     line speed (default 19200)\n"
        "  --out DIR    where each port's output goes (default: a new folder named by date and time)\n"
        "  --log FILE   passed on to every chexflash: its run record\n"
        "  --all        every port chexflash --list-ports shows\n"
        "  --watch      flash each port as it appears, until Ctrl-C; the ports are the entries of\n"
        "               the directories and the matches of the globs given (default: the serial\n"
        "               ports); ports present at the start are left alone unless --all is given\n"
        "  --help, --version\n",
        out);
}

int usageError(const char *message, const char *value) {
    std::fprintf(stderr, "chexflash-gang: %s%s\n", message, value);
    gangUsage(stderr);
    return 2;
}

}  // namespace

// Returns 0 once help or the version has been printed, 2 after a usage error, and -1 when the
// options are complete and the run should go ahead. Options absent from the command line leave o's
// fields as the caller set them.
int gangParseOptions(int argc, char *argv[], gang_options_t *o) {
    // This first scan makes --help or --version win wherever it appears, even after a bad option
    // or as the value of -f, so "-c bogus --help" prints the help and returns 0.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0) {
            gangUsage(stdout);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("chexflash-gang %s\n", CHEXFLASH_VERSION);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // Each of these five options takes the next argument as its value, whatever that argument
        // looks like.
        const bool takesValue = std::strcmp(arg, "-c") == 0 || std::strcmp(arg, "-f") == 0 ||
                                std::strcmp(arg, "-s") == 0 || std::strcmp(arg, "--out") == 0 ||
                                std::strcmp(arg, "--log") == 0;
        if (takesValue) {
            if (i + 1 >= argc) return usageError("a value is missing after ", arg);
            const char *value = argv[++i];
            // arg[1] tells the short options apart; "--out" and "--log" have '-' there, so none of
            // these three lines matches them. A repeated option keeps its last value.
            if (arg[1] == 'c') o->command = value;
            if (arg[1] == 'f') o->fileName = value;
            if (arg[1] == 's') o->speed = value;
            if (std::strcmp(arg, "--out") == 0) o->outDir = value;
            if (std::strcmp(arg, "--log") == 0) o->logFile = value;
        } else if (std::strcmp(arg, "--all") == 0) {
            o->all = true;
        } else if (std::strcmp(arg, "--watch") == 0) {
            o->watch = true;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return usageError("unknown option ", arg);
        } else if (o->placeCount < kGangMaxPorts) {
            // The stored names point into argv.
            o->places[o->placeCount++] = arg;
        } else {
            return usageError("too many ports; at most 128", "");
        }
    }
    // The command is checked only after every argument has been read, so -c may come anywhere;
    // only these three spellings are accepted, and "verify,write" is refused.
    if (o->command == nullptr) return usageError("no command: give -c write, verify or write,verify", "");
    if (std::strcmp(o->command, "write") == 0) {
        o->write = true;
    } else if (std::strcmp(o->command, "verify") == 0) {
        o->verify = true;
    } else if (std::strcmp(o->command, "write,verify") == 0) {
        o->write = o->verify = true;
    } else {
        return usageError("unknown command ", o->command);
    }
    if (o->fileName == nullptr) return usageError("no image: give -f FILE", "");
    // As chexflash reads it, which the runs are given.
    if (parseSpeed(o->speed) <= 0) return usageError("not a speed: ", o->speed);
    // Without --watch the ports come either from their names or from --all, never both and never
    // neither; --watch allows both.
    if (!o->watch && !o->all && o->placeCount == 0) return usageError("no port: name the ports, or give --all", "");
    if (!o->watch && o->all && o->placeCount > 0) return usageError("--all takes no ports", "");
    return -1;
}
