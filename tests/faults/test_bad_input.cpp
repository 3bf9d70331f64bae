// Bad input files: chexflash run as a process on files that are empty,
// binary, huge or unreadable.  The runs use a port that does not exist, so
// each stops right after loading the file (status 1 for the port); what is
// checked is what loading did: the listing, the notes, the time and the memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "process.h"

namespace {

const std::string kChexflash = CHEXFLASH_BIN;
const std::string kNoPort = "/nonexistent/ttyPLX";
constexpr int kBoundMs = 20000;

// One valid line for page 18, with its page code.
const std::string kLine18 = "C:10120000000102030405060708090A0B0C0D0E0F66:12340000";

std::string listing(const std::string &firmwarePages) {
    return "Firmware pages in chex:\r\n" + firmwarePages + "\r\nBootloader section pages in chex:\r\n\r\n";
}

std::string wrongLength(int lines) {
    return std::to_string(lines) + " line(s) of the chex file have the wrong length: this verify cannot pass\r\n";
}

const std::string kPortFails = "Unable to open COM port : " + kNoPort + "\r\n";

class BadInput : public ::testing::Test {
  protected:
    TempDir tmp{"chexflash-input"};
    const std::string dir = tmp.path;
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    std::string file(const std::string &name, const std::string &content) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    RunResult load(const std::string &path, int boundMs = kBoundMs) {
        return runProcess({kChexflash, "-c", "verify", "-f", path, "-p", kNoPort}, boundMs);
    }
};

// Each file loads no page, or only its one valid line; nothing crashes, the
// lines rejected are counted, and the verify goes on to the port.
TEST_F(BadInput, FilesThatAreNotChexLoadNoPage) {
    std::string binary(64 * 1024, '\0');
    uint32_t x = 12345;
    for (char &c : binary) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    const std::string longLine(1 << 20, '7');
    struct {
        const char *name;
        std::string content;
        std::string pages;   // the listing's firmware line
        std::string faults;  // the counts of rejected lines; "?" any
        const char *note;    // a note standard error must carry, or ""
    } cases[] = {
        {"empty", "", "", "", ""},
        {"binary", binary, "", "?", "NOTE: hexfile line neglected"},
        // 1 MB in pieces of 127 characters: 8257 lines.
        {"nul_bytes", std::string(1 << 20, '\0'), "", wrongLength(8257), "NOTE: hexfile line neglected (length): \n"},
        // Lines are read in pieces of at most 127 characters: each piece of a
        // 1 MB line is rejected on its own, and the line after it still loads.
        {"one_megabyte_line_then_a_valid_one", "C:" + longLine + "\n" + kLine18 + "\n", " 18",
         wrongLength(1) + "8256 line(s) of the chex file do not start with the token C: this verify cannot pass\r\n",
         "NOTE: hexfile line neglected (length): C:777"},
        {"one_megabyte_line_of_colons", std::string(1 << 20, ':') + "\n" + kLine18 + "\r\n", " 18", wrongLength(8257),
         ""},
    };
    for (const auto &c : cases) {
        const std::string path = file(c.name, c.content);
        // The same file given with -f, and on standard input without -f (one
        // argument fewer), loads the same; an empty input is no image at all.
        for (const bool onStdin : {false, true}) {
            const RunResult r = onStdin ? runProcess({"/bin/sh", "-c", "f=$1; shift; exec \"$0\" \"$@\" < \"$f\"",
                                                      kChexflash, path, "-c", "verify", "-p", kNoPort},
                                                     kBoundMs)
                                        : load(path);
            const std::string name = std::string(c.name) + (onStdin ? " on standard input" : "");
            const std::string argc = onStdin ? "argc: 5 \r\n" : "argc: 7 \r\n";
            ASSERT_FALSE(r.timedOut) << name;
            EXPECT_EQ(r.status, 1) << name;
            if (onStdin && c.content.empty()) {
                EXPECT_EQ(r.out, argc + kPortFails) << name;
            } else if (c.faults == "?") {
                EXPECT_TRUE(r.out.starts_with(argc + listing(c.pages))) << name;
                EXPECT_TRUE(r.out.ends_with(": this verify cannot pass\r\n" + kPortFails)) << name;
            } else {
                EXPECT_EQ(r.out, argc + listing(c.pages) + c.faults + kPortFails) << name;
            }
            EXPECT_NE(r.err.find(c.note), std::string::npos) << name << ": " << r.err.substr(0, 300);
        }
    }
}

TEST_F(BadInput, FileThatCannotBeOpened) {
    const std::string missing = dir + "/missing.chex";
    const RunResult r = load(missing);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "argc: 7 \r\nCan't open file: " + missing + "\r\n");

    const RunResult d = load(dir);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out, "argc: 7 \r\nCan't open file: " + dir + "\r\n");
}

// Permission bits do not stop root, who runs CI: there the program is run as
// the user nobody through setpriv, so the file is really unreadable to it.
TEST_F(BadInput, FileWithoutReadPermission) {
    const std::string path = file("locked.chex", kLine18 + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::vector<std::string> argv = {kChexflash, "-c", "verify", "-f", path, "-p", kNoPort};
    if (geteuid() == 0) {
        const char *setpriv = access("/usr/bin/setpriv", X_OK) == 0 ? "/usr/bin/setpriv"
                              : access("/bin/setpriv", X_OK) == 0   ? "/bin/setpriv"
                                                                    : nullptr;
        if (setpriv == nullptr) GTEST_SKIP() << "running as root without setpriv: root reads any file";
        argv.insert(argv.begin(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const RunResult r = runProcess(argv, kBoundMs);
    if (r.status == 127 || r.err.find("setpriv") != std::string::npos) {
        GTEST_SKIP() << "cannot run the program as nobody here: " << r.err;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "argc: 7 \r\nCan't open file: " + path + "\r\n");
}

// Peak resident memory of one run, in KiB.  GNU time measures the program
// alone (it is forked from time, a small process).  Without it the largest
// peak among this test's children is taken, which a child's size before it
// runs the program (this test process, forked) also counts: the figure is
// then an upper bound.
struct Measured {
    RunResult run;
    long peakKb = 0;
    bool exact = false;
};

Measured measure(const std::vector<std::string> &argv, int boundMs) {
    Measured m;
    const char *timeBin = "/usr/bin/time";
    if (access(timeBin, X_OK) == 0) {
        std::vector<std::string> timed = {timeBin, "-f", "peak_rss_kib=%M"};
        timed.insert(timed.end(), argv.begin(), argv.end());
        m.run = runProcess(timed, boundMs);
        const size_t at = m.run.err.rfind("peak_rss_kib=");
        if (at != std::string::npos) {
            m.peakKb = std::atol(m.run.err.c_str() + at + 13);
            m.exact = true;
            // What time itself printed is not the program's.
            m.run.err.erase(at);
            const size_t exited = m.run.err.rfind("Command exited with non-zero status");
            if (exited != std::string::npos) m.run.err.erase(exited);
            return m;
        }
    }
    m.run = runProcess(argv, boundMs);
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    m.peakKb = u.ru_maxrss;
    return m;
}

// Pages 0 to 255, 16 lines each: every line valid.
std::string validBlock() {
    std::string block;
    char hex[4];
    for (unsigned address = 0; address < 0x10000; address += 16) {
        unsigned char bytes[21] = {0x10, static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address),
                                   0};
        unsigned sum = 0x10 + (address >> 8) + (address & 0xFF);
        for (int i = 0; i < 16; ++i) {
            bytes[4 + i] = static_cast<unsigned char>(address / 16 + i);
            sum += bytes[4 + i];
        }
        bytes[20] = static_cast<unsigned char>(-static_cast<int>(sum));
        block += "C:";
        for (unsigned char b : bytes) {
            std::snprintf(hex, sizeof hex, "%02X", b);
            block += hex;
        }
        if (address % 256 == 0) block += ":ABCD0000";
        block += "\r\n";
    }
    return block;
}

// 100 MB of valid lines load in bounded time and in the memory that 10 MB of
// them take: the peak must not grow with the file.  The files are made here
// and removed afterwards.
TEST_F(BadInput, HundredMegabytesOfValidLinesInConstantMemory) {
    const std::string block = validBlock();
    std::string pages;
    for (int p = 0; p < 256; ++p) pages += " " + std::to_string(p);

    Measured runs[2];
    size_t sizes[2] = {0, 0};
    const size_t targets[2] = {10u * 1000 * 1000, 100u * 1000 * 1000};
    for (int i = 0; i < 2; ++i) {
        const std::string path = dir + "/lines.chex";
        {
            std::ofstream f(path, std::ios::binary);
            while (sizes[i] < targets[i]) {
                f << block;
                sizes[i] += block.size();
            }
            ASSERT_TRUE(f.good());
        }
        runs[i] = measure({kChexflash, "-c", "verify", "-f", path, "-p", kNoPort}, 120000);
        std::remove(path.c_str());
        const RunResult &r = runs[i].run;
        ASSERT_FALSE(r.timedOut) << sizes[i] << " bytes: no end within 120 s";
        EXPECT_EQ(r.status, 1);
        // Nothing from the parser: only the explanation of the missing port.
        EXPECT_TRUE(r.err.starts_with("chexflash: " + kNoPort + ": No such file or directory\n")) << r.err;
        EXPECT_EQ(r.err.find("NOTE"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "argc: 7 \r\n" + listing(pages) + kPortFails);
    }
    EXPECT_LE(runs[1].peakKb, runs[0].peakKb + 1024) << "memory grows with the file";
    std::cout << sizes[1] << " bytes loaded in " << runs[1].run.seconds << " s, peak RSS " << runs[1].peakKb << " KiB; "
              << sizes[0] << " bytes: " << runs[0].run.seconds << " s, " << runs[0].peakKb << " KiB"
              << (runs[1].exact ? " (measured by GNU time)" : " (upper bound from RUSAGE_CHILDREN)") << "\n";
    RecordProperty("peak_rss_kib", std::to_string(runs[1].peakKb));
    RecordProperty("seconds", std::to_string(runs[1].run.seconds));
}

}  // namespace
