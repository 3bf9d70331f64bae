// Writes the three binary parts of the demo firmware into a folder:
//   demo_low.bin   0x180 bytes for 0x00000 (pages 0 and 1)
//   demo_high.bin  0x120 bytes for 0x12000 (pages 0x120 and 0x121)
//   demo_boot.bin  0x40 bytes for 0x1F800 (page 504, bootloader section)
// The content is a fixed pattern, so the chex made from it never changes.
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool writeFile(const char *dir, const char *name, const uint8_t *data, size_t n) {
    char path[1024];
    std::snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE *f = std::fopen(path, "wb");
    if (!f) {
        std::perror(path);
        return false;
    }
    bool ok = std::fwrite(data, 1, n, f) == n;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) std::fprintf(stderr, "%s: write error\n", path);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_demo_image DIR\n");
        return 2;
    }
    uint8_t low[0x180];
    uint8_t high[0x120];
    uint8_t boot[0x40];
    // 37 is odd, so page 0 holds every byte value once ('.', 'A', 'D', 'E',
    // 0x00 and 0x0D included).
    for (size_t i = 0; i < sizeof low; i++) low[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t i = 0; i < sizeof high; i++) high[i] = static_cast<uint8_t>(0xC3 ^ (i * 5));
    std::memset(boot, 0, sizeof boot);
    const char text[] = "ORVA Plinthex v3 demo boot section, page 504";
    std::memcpy(boot, text, sizeof text - 1);
    for (size_t i = sizeof text - 1; i < sizeof boot; i++) boot[i] = static_cast<uint8_t>(i);
    bool ok = writeFile(argv[1], "demo_low.bin", low, sizeof low) &&
              writeFile(argv[1], "demo_high.bin", high, sizeof high) &&
              writeFile(argv[1], "demo_boot.bin", boot, sizeof boot);
    return ok ? 0 : 1;
}
