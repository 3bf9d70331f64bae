// chexgen: binary images to a chex file.
//
//   chexgen -i image.bin -a 0x1000 -o out.chex
//   chexgen -i low.bin@0 -i high.bin@0x12000 -o out.chex
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "chex.h"

namespace {

// Each -i takes one of these slots; one more is an error.
constexpr int kMaxInputs = 16;

const char USAGE[] =
    "usage: chexgen -i FILE[@ADDR] [-i FILE[@ADDR] ...] [-a ADDR] [-o OUT]\n"
    "  -i FILE[@ADDR]  binary input, placed at ADDR (or at the -a address)\n"
    "  -a ADDR         address for inputs given without @ADDR (default 0)\n"
    "  -o OUT          output file (default: standard output)\n"
    "Addresses are decimal or 0x-prefixed hex; all bytes must lie below 0x20000.\n";

// Empty text and a leading sign are rejected because strtoul would accept "-1" and wrap it. Base 0
// takes decimal, 0x hex, and leading-zero octal. kChexLimit itself is accepted; chexAdd then
// decides what fits.
bool parseAddr(const char *s, uint32_t *out) {
    if (!*s || *s == '-' || *s == '+') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(s, &end, 0);
    if (errno != 0 || *end != '\0' || v > kChexLimit) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

void writeLine(const char *line, void *ctx) { std::fputs(line, static_cast<FILE *>(ctx)); }

struct input {
    char path[1024];
    bool hasAddr;
    uint32_t addr;
};

}  // namespace

int main(int argc, char **argv) {
    input inputs[kMaxInputs];
    int nInputs = 0;
    uint32_t defaultAddr = 0;
    const char *outPath = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        // Only -h/--help stands alone. Any other argument must be one of the three options
        // followed by a value, or the program exits with 2.
        bool takes = std::strcmp(a, "-i") == 0 || std::strcmp(a, "-a") == 0 || std::strcmp(a, "-o") == 0;
        if (!takes || i + 1 >= argc) {
            std::fprintf(stderr, "chexgen: %s: %s\n%s", a, takes ? "needs a value" : "unknown option", USAGE);
            return 2;
        }
        const char *v = argv[++i];
        // Only the exact strings "-i", "-a" and "-o" reach this point, so their second character
        // tells them apart.
        if (a[1] == 'o') {
            outPath = v;
        } else if (a[1] == 'a') {
            if (!parseAddr(v, &defaultAddr)) {
                std::fprintf(stderr, "chexgen: bad address: %s\n", v);
                return 2;
            }
        } else {
            // The length is checked before the copy, so the snprintf below never truncates a path.
            if (nInputs == kMaxInputs || std::strlen(v) >= sizeof inputs[0].path) {
                std::fprintf(stderr, "chexgen: too many inputs or path too long\n");
                return 2;
            }
            input &in = inputs[nInputs++];
            std::snprintf(in.path, sizeof in.path, "%s", v);
            // The last '@' separates path from address, so an earlier '@' stays part of the path.
            // The cut is made in place in the copied path.
            char *at = std::strrchr(in.path, '@');
            in.hasAddr = at != nullptr;
            if (at) {
                *at = '\0';
                if (!parseAddr(at + 1, &in.addr)) {
                    std::fprintf(stderr, "chexgen: bad address: %s\n", at + 1);
                    return 2;
                }
            }
        }
    }
    if (nInputs == 0) {
        std::fprintf(stderr, "chexgen: no input\n%s", USAGE);
        return 2;
    }

    auto img = std::make_unique<chex_image_t>();
    // One byte more than the limit lets a file longer than kChexLimit read as 0x20001 bytes, which
    // chexAdd then rejects instead of the file being cut short.
    auto buf = std::make_unique<uint8_t[]>(kChexLimit + 1);
    chexImageInit(img.get());
    char err[256];
    for (int k = 0; k < nInputs; k++) {
        const input &in = inputs[k];
        FILE *f = std::fopen(in.path, "rb");
        if (!f) {
            std::fprintf(stderr, "chexgen: %s: %s\n", in.path, std::strerror(errno));
            return 1;
        }
        size_t n = std::fread(buf.get(), 1, kChexLimit + 1, f);
        bool bad = std::ferror(f) != 0;
        std::fclose(f);
        if (bad) {
            std::fprintf(stderr, "chexgen: %s: read error\n", in.path);
            return 1;
        }
        // Inputs are placed in command-line order, so an input that overlaps an earlier one is the
        // one reported. An input without @ADDR uses the last -a given, even if that -a came after
        // it.
        if (!chexAdd(img.get(), in.hasAddr ? in.addr : defaultAddr, buf.get(), n, err, sizeof err)) {
            std::fprintf(stderr, "chexgen: %s: %s\n", in.path, err);
            return 1;
        }
    }

    // The output is opened only after every input has been placed, so a bad input never creates or
    // truncates the output file.
    FILE *out = outPath ? std::fopen(outPath, "wb") : stdout;
    if (!out) {
        std::fprintf(stderr, "chexgen: %s: %s\n", outPath, std::strerror(errno));
        return 1;
    }
    chexEmit(img.get(), writeLine, out);
    // Write errors from the emitted lines are found here; stdout is flushed but not closed.
    bool ok = std::fflush(out) == 0 && !std::ferror(out);
    if (outPath) ok = (std::fclose(out) == 0) && ok;
    if (!ok) {
        std::fprintf(stderr, "chexgen: write error\n");
        return 1;
    }
    return 0;
}
