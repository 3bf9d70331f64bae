// chexflash run as a process: paths that need no board.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "process.h"

namespace {

const std::string kBin = CHEXFLASH_BIN;

const char kUsage[] =
    "usage:\n\t" CHEXFLASH_BIN " [flags]  < chex_file \r\n"
    "\tOptional flags:\r\n"
    "\t\t-p port: default: /dev/ttyS0\r\n"
    "\t\t-s speed: default: 19200\r\n"
    "\tMandatory flag:\r\n"
    "\t\t-c command: [verify|write|flood]\r\n";

std::string tempPath(const char *name) {
    return testing::TempDir() + name + std::to_string(getpid());
}

TEST(Cli, NoArgumentsIsAUsageError) {
    const RunResult r = runProcess({kBin}, 10000);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, std::string("argc: 1 \r\n") + kUsage + "Command is missing\r\n ");
    EXPECT_EQ(r.err, "");
}

TEST(Cli, UnreadableFileFailsWithStatusOne) {
    const std::string dir = tempPath("chexdir");
    ::mkdir(dir.c_str(), 0700);
    for (const std::string &path : {std::string("/nonexistent/x.chex"), dir}) {
        const RunResult r = runProcess({kBin, "-c", "verify", "-f", path}, 10000);
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.out, "argc: 5 \r\nCan't open file: " + path + "\r\n");
    }
    ::rmdir(dir.c_str());
}

TEST(Cli, WriteRefusesAnImageWithChecksumErrors) {
    const std::string path = tempPath("bad.chex");
    {
        std::ofstream f(path, std::ios::binary);
        f << "C:10120000000102030405060708090A0B0C0D0E0F66:12340000\r\n"
          << "C:10121000000102030405060708090A0B0C0D0E0F55\r\n";  // wrong checksum
    }
    const RunResult r = runProcess({kBin, "-c", "write", "-f", path, "-p", "/nonexistent-port"}, 10000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "argc: 7 \r\n"
              "Firmware pages in chex:\r\n 18\r\n"
              "Bootloader section pages in chex:\r\n\r\n"
              "1 line(s) of the chex file failed their checksum: nothing will be written\r\n");
    EXPECT_EQ(r.err, "NOTE: hexfile line neglected (checksum): C:10121000000102030405060708090A0B0C0D0E0F55\n");
    std::remove(path.c_str());
}

}  // namespace
