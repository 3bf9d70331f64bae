// The command line of chexflash-gang.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gang.h"
#include "speed.h"

namespace {

// Sends the usage text to out: stdout when --help asks for it, stderr after a command-line error.
void gangUsage(std::FILE *out) {
    std::fputs(
        "usage: chexflash-gang -c write|verify|write,verify -f FILE [-s SPEED] [--out DIR] [--log FILE] PORT...\n"
        "       chexflash-gang -c COMMAND -f FILE [OPTIONS] --all [PORT...]\n"
        "       chexflash-gang --watch [--all] -c COMMAND -f FILE [OPTIONS] [DIR|GLOB]...\n"
        "\n"
        "Flashes every port at once, one chexflash per port.\n"
        "  -c COMMAND            write, verify, or write,verify (a write, then a verify)\n"
        "  -f FILE               the chex image; checked once, and a copy of it flashed\n"
        "  -s SPEED              line speed (default 19200)\n"
        "  --expect-sha256 HEX   refuse an image whose SHA-256 is not HEX\n"
        "  --out DIR             the session's folder: each port's output, the records and the summary\n"
        "                        (default: a new folder named by date and time)\n"
        "  --log FILE            passed on to every chexflash: its run record\n"
        "  --meta KEY=VALUE      written into every board's record (station, operator, lot, ...);\n"
        "                        may be given many times\n"
        "  --retries N           run a failed board again, at most N times (default 0)\n"
        "  --time-limit SECONDS  stop a run that takes longer (default: worked out from the image\n"
        "                        and the speed)\n"
        "  --all                 every USB serial port chexflash --list-ports shows, and the ports named\n"
        "  --watch               flash each port as it appears, until Ctrl-C; the ports are the entries\n"
        "                        of the directories and the matches of the globs given (default: the\n"
        "                        USB serial ports); ports present at the start are left alone unless\n"
        "                        --all is given\n"
        "  --help, --version\n",
        out);
}

// Prints message and value with nothing between them, so message carries its own trailing
// separator, then the usage; the 2 it returns is handed back as the exit status.
int usageError(const char *message, const char *value) {
    std::fprintf(stderr, "chexflash-gang: %s%s\n", message, value);
    gangUsage(stderr);
    return 2;
}

}  // namespace

// Returns -1 when main should go on with the filled options, 0 after --help or --version, and 2
// after any error, which has already been reported.
int gangParseOptions(int argc, char *argv[], gang_options_t *o) {
    // This first pass lets --help or --version anywhere win over errors in the other arguments:
    // "-c bogus --help" still prints the help.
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
        // --name=VALUE as well as --name VALUE.
        char name[24] = "";
        const char *value = nullptr;
        const char *equals = std::strchr(arg, '=');
        // Only a long option is split, at its first '=', and only when the name part fits in name:
        // "--out=a=b" gives "--out" and "a=b", while "-c=write" stays whole and ends as an unknown
        // option.
        if (arg[0] == '-' && arg[1] == '-' && equals != nullptr && equals - arg < static_cast<int>(sizeof name)) {
            std::snprintf(name, sizeof name, "%.*s", static_cast<int>(equals - arg), arg);
            value = equals + 1;
        } else {
            // A longer argument is cut to 23 characters; this copy is only matched against option
            // names, so a long port path keeps its full text in arg.
            std::snprintf(name, sizeof name, "%.23s", arg);
        }
        const auto is = [&name](const char *option) { return std::strcmp(name, option) == 0; };
        const bool takesValue = is("-c") || is("-f") || is("-s") || is("--out") || is("--log") ||
                                is("--expect-sha256") || is("--meta") || is("--retries") || is("--time-limit");
        if (takesValue) {
            if (value == nullptr) {
                if (i + 1 >= argc) return usageError("a value is missing after ", arg);
                // The next argument is taken as it stands, even if it begins with '-': "-f -s"
                // makes "-s" the image name.
                value = argv[++i];
            }
            // A repeated option keeps its last value; only --meta collects every one.
            if (is("-c")) o->command = value;
            if (is("-f")) o->fileName = value;
            if (is("-s")) o->speed = value;
            if (is("--out")) o->outDir = value;
            if (is("--log")) o->logFile = value;
            if (is("--expect-sha256")) o->expectSha256 = value;
            if (is("--meta")) {
                const char *eq = std::strchr(value, '=');
                // An empty key ("=x") is refused; an empty value ("k=") is kept.
                if (eq == nullptr || eq == value) return usageError("--meta takes KEY=VALUE: ", value);
                if (o->metaCount >= kGangMaxMeta) return usageError("too many --meta; at most 16", "");
                // The pointer into argv is kept, not a copy of the text.
                o->meta[o->metaCount++] = value;
            }
            if (is("--retries")) {
                char *end = nullptr;
                const long n = std::strtol(value, &end, 10);
                // Empty text, trailing characters ("3x") and negative numbers are all refused.
                if (*value == '\0' || *end != '\0' || n < 0 || n > kGangMaxRetries)
                    return usageError("--retries takes a number from 0 to 9: ", value);
                o->retries = static_cast<int>(n);
            }
            if (is("--time-limit")) {
                char *end = nullptr;
                const double t = std::strtod(value, &end);
                // !(t > 0) also refuses NaN, and the upper bound also refuses "inf", which strtod
                // accepts.
                if (*value == '\0' || *end != '\0' || !(t > 0) || t > 86400)
                    return usageError("--time-limit takes seconds, more than 0: ", value);
                o->timeLimit = t;
            }
        } else if (is("--all") && value == nullptr) {
            o->all = true;
        } else if (is("--watch") && value == nullptr) {
            o->watch = true;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return usageError("unknown option ", arg);
        } else if (o->placeCount < kGangMaxPorts) {
            o->places[o->placeCount++] = arg;
        } else {
            return usageError("too many ports; at most 128", "");
        }
    }
    // Checked after the loop, so the options may come in any order.
    if (o->command == nullptr) return usageError("no command: give -c write, verify or write,verify", "");
    // Only these exact spellings are accepted; "verify,write" is refused.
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
    // With --watch or --all, no port needs to be named.
    if (!o->watch && !o->all && o->placeCount == 0) return usageError("no port: name the ports, or give --all", "");
    return -1;
}
