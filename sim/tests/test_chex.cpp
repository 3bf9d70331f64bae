// chex output of the library and of the chexgen tool, and the demo file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "chex.h"
#include "proc_util.h"

namespace {

// chexEmit callback: ctx is the vector to fill, and each emitted line is copied into it.
void collect(const char *line, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(line); }

// Owns one chex image, initialised on construction. add discards the error text, and lines emits
// the whole image afresh on each call.
struct chexRun {
    std::unique_ptr<chex_image_t> img = std::make_unique<chex_image_t>();
    chexRun() { chexImageInit(img.get()); }
    bool add(uint32_t addr, const std::vector<uint8_t> &bytes) {
        char err[128];
        return chexAdd(img.get(), addr, bytes.data(), bytes.size(), err, sizeof err);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        chexEmit(img.get(), collect, &v);
        return v;
    }
};

// n bytes counting up from first, wrapping at 256.
std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// 40 bytes at 0xF8: a padded record closing page 0, then page 1.
const char GOLDEN[] =
    "C:1000F000FFFFFFFFFFFFFFFF0001020304050607EC:DB7D0000\r\n"
    "C:1001000008090A0B0C0D0E0F1011121314151617F7:DC800000\r\n"
    "C:1001100018191A1B1C1D1E1F2021222324252627E7\r\n";

TEST(Chex, SmallImageIsByteExact) {
    chexRun r;
    // The emitted lines joined must equal GOLDEN byte for byte, CR LF endings included.
    ASSERT_TRUE(r.add(0xF8, counting(40)));
    std::string all;
    for (const auto &l : r.lines()) all += l;
    EXPECT_EQ(all, GOLDEN);
}

TEST(Chex, ExtensionLineOnceBeforeFirstHighRecord) {
    chexRun r;
    // 0x30 bytes from 0xFFF0 cross 0x10000, and a second block sits at 0x12000. The extension line
    // appears once, after the last record below 0x10000, and the later records show only the low
    // 16 bits of their address.
    ASSERT_TRUE(r.add(0xFFF0, counting(0x30)));
    ASSERT_TRUE(r.add(0x12000, counting(0x10)));
    std::vector<std::string> l = r.lines();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0].substr(0, 10), "C:10FFF000");
    EXPECT_EQ(l[1], kChexExtensionLine);
    EXPECT_EQ(l[2].substr(0, 10), "C:10000000");
    EXPECT_EQ(l[3].substr(0, 10), "C:10001000");
    EXPECT_EQ(l[4].substr(0, 10), "C:10200000");

    // Data that lies only above 0x10000 starts with the extension line; data ending at 0xFFFF
    // never gets it.
    chexRun high;
    ASSERT_TRUE(high.add(0x1FFF0, counting(16)));
    l = high.lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], kChexExtensionLine);
    EXPECT_EQ(l[1].substr(0, 10), "C:10FFF000");

    chexRun low;
    ASSERT_TRUE(low.add(0xFFF0, counting(16)));
    for (const auto &line : low.lines()) EXPECT_NE(line, kChexExtensionLine);
}

TEST(Chex, PageCodeOnFirstLineOfEachPageOnly) {
    chexRun r;
    std::vector<uint8_t> img = counting(0x220, 9);  // pages 2, 3 and the start of 4
    ASSERT_TRUE(r.add(0x200, img));
    std::vector<std::string> l = r.lines();
    // 0x220 bytes make 0x22 records of 16 bytes each.
    ASSERT_EQ(l.size(), 0x22u);
    uint8_t page4[kBoardPageSize];
    // Page 4 holds only 0x20 data bytes, so its code is computed over the page filled out with
    // 0xFF.
    std::memset(page4, 0xFF, sizeof page4);
    std::memcpy(page4, img.data() + 0x200, 0x20);
    const uint32_t codes[] = {boardsimPageChecksum(img.data()), boardsimPageChecksum(img.data() + 0x100),
                              boardsimPageChecksum(page4)};
    for (size_t i = 0; i < l.size(); i++) {
        SCOPED_TRACE(l[i]);
        ASSERT_EQ(l[i].substr(l[i].size() - 2), "\r\n");
        std::string body = l[i].substr(0, l[i].size() - 2);
        // Each page spans 16 records, so records 0, 16 and 32 carry the page code, a colon and
        // eight hex digits, after the 44 characters of the record.
        if (i % 16 == 0) {
            char code[16];
            std::snprintf(code, sizeof code, ":%08X", codes[i / 16]);
            ASSERT_EQ(body.size(), 44u + 9u);
            EXPECT_EQ(body.substr(44), code);
        } else {
            EXPECT_EQ(body.size(), 44u);
        }
        // Every record sums to zero over its 21 bytes.
        unsigned sum = 0;
        // The hex pairs are read after the two-character C: prefix, up to the end of the
        // 44-character record.
        for (size_t k = 2; k < 44; k += 2) sum += std::stoul(body.substr(k, 2), nullptr, 16);
        EXPECT_EQ(sum & 0xFF, 0u);
    }
}

TEST(Chex, RejectsOutOfRangeAndOverlap) {
    chexRun r;
    // The image ends at 0x20000: a block ending exactly there is taken, and one crossing it or
    // starting at it is refused. A block at 0x10F overlaps the block at 0x100 by one byte, while
    // one at 0x110 starts right after it.
    EXPECT_TRUE(r.add(0x1FFF0, counting(16)));
    EXPECT_FALSE(r.add(0x1FFF8, counting(16)));
    EXPECT_FALSE(r.add(0x20000, counting(1)));
    EXPECT_TRUE(r.add(0x100, counting(16)));
    EXPECT_FALSE(r.add(0x10F, counting(2)));
    EXPECT_TRUE(r.add(0x110, counting(2)));
}

TEST(Chexgen, ToolWritesTheSameFileAndRejectsBadInput) {
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::vector<uint8_t> img = counting(40);
    writeFile(dir + "/img.bin", std::string(img.begin(), img.end()));
    // chexgen with -a 0xF8, and with an @248 suffix on the input (248 is 0xF8 in decimal), must
    // both write GOLDEN.
    ASSERT_EQ(
        runProcess({CHEXGEN_EXE, "-i", dir + "/img.bin", "-a", "0xF8", "-o", dir + "/a.chex"}, IO_TIMEOUT_MS).status,
        0);
    EXPECT_EQ(readFile(dir + "/a.chex"), GOLDEN);
    ASSERT_EQ(runProcess({CHEXGEN_EXE, "-o", dir + "/b.chex", "-i", dir + "/img.bin@248"}, IO_TIMEOUT_MS).status, 0);
    EXPECT_EQ(readFile(dir + "/b.chex"), GOLDEN);

    // An image past the flash end, overlapping inputs or a missing input exit with 1. An
    // unparsable address or no input exit with 2, and c.chex is never left behind.
    EXPECT_EQ(runProcess({CHEXGEN_EXE, "-i", dir + "/img.bin@0x1FFF0", "-o", dir + "/c.chex"}, IO_TIMEOUT_MS).status,
              1);
    EXPECT_EQ(runProcess({CHEXGEN_EXE, "-i", dir + "/img.bin@0", "-i", dir + "/img.bin@0x10", "-o", dir + "/c.chex"},
                         IO_TIMEOUT_MS)
                  .status,
              1);
    EXPECT_EQ(runProcess({CHEXGEN_EXE, "-i", dir + "/missing.bin", "-o", dir + "/c.chex"}, IO_TIMEOUT_MS).status, 1);
    EXPECT_EQ(runProcess({CHEXGEN_EXE, "-i", dir + "/img.bin", "-a", "zz"}, IO_TIMEOUT_MS).status, 2);
    EXPECT_EQ(runProcess({CHEXGEN_EXE, "-o", dir + "/c.chex"}, IO_TIMEOUT_MS).status, 2);
    EXPECT_FALSE(exists(dir + "/c.chex"));
}

TEST(DemoChex, CommittedFileMatchesGeneratorAndCoversTheFlash) {
    std::string built = readFile(DEMO_CHEX_BUILT);
    ASSERT_FALSE(built.empty());
    // The committed demo file must match the one built by the generator.
    EXPECT_EQ(readFile(DEMO_CHEX_COMMITTED), built);
    // Low half, high half (after the extension line) and the bootloader section.
    EXPECT_EQ(built.rfind("C:10000000", 0), 0u);
    size_t ext = built.find(kChexExtensionLine);
    ASSERT_NE(ext, std::string::npos);
    // The record right after the extension line has address field 2000, as 0x12000 had in the
    // extension test, and a record at F800 must start a line somewhere in the file.
    EXPECT_EQ(built.compare(ext + std::strlen(kChexExtensionLine), 10, "C:10200000"), 0);
    EXPECT_NE(built.find("\r\nC:10F80000"), std::string::npos);
}

}  // namespace
