// boardsim run as a process, reached through its pseudo-terminal link the
// way the loader reaches it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "board.h"
#include "board_bytes.h"
#include "proc_util.h"

namespace {

TEST(BoardsimProcess, FullSessionSavesFlashAndLogsTheWire) {
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // One page of 0x11 bytes is the flash input, so the saved image must keep page 0 from the
    // file.
    std::string flash_in(kBoardPageSize, '\x11');
    writeFile(dir + "/in.bin", flash_in);
    const std::string outBin = dir + "/out.bin";
    const std::string log = dir + "/wire.log";
    // With --exit-on-end the process ends after E; --serial sets what mci. answers.
    Boardsim b = start_board({"--flash-in", dir + "/in.bin", "--flash-out", outBin, "--exit-on-end", "--log", log,
                              "--serial", "SIM-TEST-001"});
    ASSERT_GT(b.pid, 0);
    // The ready line is the link path, and the link itself is a symlink.
    ASSERT_EQ(b.ready, b.link);
    ASSERT_TRUE(is_symlink(b.link));
    int fd = open_link(b.link);
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(send_bytes(fd, ".S."));
    EXPECT_EQ(recv_bytes(fd, 17), kBoardIdTarvelin);
    ASSERT_TRUE(send_bytes(fd, "mci."));
    EXPECT_EQ(recv_bytes(fd, 12), "SIM-TEST-001");
    // kToBoot and S. go in the same write; the 8-byte boot id in reply shows the switch took
    // effect before the S.
    ASSERT_TRUE(send_bytes(fd, kToBoot + "S."));
    EXPECT_EQ(recv_bytes(fd, 8), kBoardIdBoot);

    uint8_t data[kBoardPageSize];
    trickyPage(data, 42);
    ASSERT_TRUE(send_bytes(fd, cmdSelect(300)));
    EXPECT_EQ(recv_bytes(fd, 1), "\r");
    ASSERT_TRUE(send_bytes(fd, cmdErase()));
    EXPECT_EQ(recv_bytes(fd, 1), "\r");
    ASSERT_TRUE(send_bytes(fd, cmdWrite(data)));
    EXPECT_EQ(recv_bytes(fd, 1), "\r");
    // The page is in the file once the board has answered its next command.
    const std::string page300(reinterpret_cast<const char *>(data), kBoardPageSize);
    ASSERT_TRUE(send_bytes(fd, kCmdChecksum));
    EXPECT_EQ(recv_bytes(fd, 4), be32(boardsimPageChecksum(data)));
    EXPECT_EQ(readFile(outBin).substr(300 * kBoardPageSize, kBoardPageSize), page300);
    ASSERT_TRUE(send_bytes(fd, "E"));

    // E ends the process with status 0; afterwards the link is gone and no out.bin.part remains.
    EXPECT_EQ(waitBoardsim(b, IO_TIMEOUT_MS), 0);
    close(fd);
    EXPECT_FALSE(exists(b.link));
    // Expected image: erased flash, page 0 from in.bin, and page 300 from the write.
    std::string expect(kBoardFlashSize, '\xFF');
    expect.replace(0, flash_in.size(), flash_in);
    expect.replace(300 * kBoardPageSize, kBoardPageSize, page300);
    std::string flash = readFile(outBin);
    ASSERT_EQ(flash.size(), kBoardFlashSize);
    EXPECT_TRUE(flash == expect);
    EXPECT_FALSE(exists(outBin + ".part"));

    std::string wire = readFile(log);
    // Each log line holds a direction, > for bytes from the host and < for bytes from the board,
    // then those bytes in hex; the log must start with the first three exchanges.
    EXPECT_EQ(wire.rfind("> 2E 53 2E\n< 4F 52 56 41 20 50 6C 69 6E 74 68 65 78 20 76 33 2C\n> 6D 63 69 2E\n", 0), 0u)
        << wire;
    char tail[64];
    uint32_t sum = boardsimPageChecksum(data);
    // The log must end with the checksum command, its four reply bytes most significant first, and
    // the final E.
    std::snprintf(tail, sizeof tail, "> 44 43 43\n< %02X %02X %02X %02X\n> 45\n", sum >> 24, (sum >> 16) & 0xFF,
                  (sum >> 8) & 0xFF, sum & 0xFF);
    ASSERT_GE(wire.size(), std::strlen(tail));
    EXPECT_EQ(wire.substr(wire.size() - std::strlen(tail)), tail) << wire;
}

TEST(BoardsimProcess, ServesAcrossReopenAndStopsCleanlyOnSigterm) {
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // A stale symlink from an earlier run is replaced.
    ASSERT_EQ(symlink((dir + "/gone").c_str(), (dir + "/ttyBOARD").c_str()), 0);
    Boardsim p = startBoardsim(BOARDSIM_EXE, dir + "/ttyBOARD", {"--flash-out", dir + "/f.bin", "--mode", "man"});
    ASSERT_GT(p.pid, 0);
    ASSERT_EQ(p.ready, dir + "/ttyBOARD");
    // First as a host that keeps the board's raw settings (no echo, no line
    // buffering, CR untouched), then reopened as one that sets its own.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // Round 0 opens without touching the line settings and round 1 makes them raw; both must
        // give the same replies.
        int fd = open_link(dir + "/ttyBOARD", round == 1);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_bytes(fd, "mxc.mci.Mankq72kq.S."));
        EXPECT_EQ(recv_bytes(fd, 23 + 12 + 8), kBoardIdMan + std::string(kBoardDefaultSerial) + kBoardIdBoot);
        // Back to MAN through the firmware, for the next round.
        ASSERT_TRUE(send_bytes(fd, cmdSelect(1) + "EEov.mxc."));
        EXPECT_EQ(recv_bytes(fd, 1 + 23), "\r" + std::string(kBoardIdMan));
        // No stray bytes may follow within 200 ms.
        EXPECT_EQ(recv_bytes(fd, 1, 200), "");
        close(fd);
    }
    // stopBoardsim ends the process and expects status 0. The link is then removed, and f.bin
    // holds a fully erased flash because nothing was programmed.
    EXPECT_EQ(stopBoardsim(p), 0);
    EXPECT_FALSE(exists(dir + "/ttyBOARD"));
    EXPECT_EQ(readFile(dir + "/f.bin"), std::string(kBoardFlashSize, '\xFF'));
}

TEST(BoardsimProcess, DelaysEveryReply) {
    Boardsim b = start_board({"--delay", "300"});
    ASSERT_EQ(b.ready, b.link);
    int fd = open_link(b.link);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2; i++) {
        int64_t t0 = ms_now();
        ASSERT_TRUE(send_bytes(fd, "S."));
        EXPECT_EQ(recv_bytes(fd, 17), kBoardIdTarvelin);
        // Each of the two replies takes at least 290 ms, close to the 300 ms delay.
        EXPECT_GE(ms_now() - t0, 290);
    }
    close(fd);
    EXPECT_EQ(stopBoardsim(b), 0);
}

TEST(BoardsimProcess, VanishesAfterNBytes) {
    // With --vanish-after 3 the two bytes of S. are answered. The third byte closes the line, and
    // the process exits with status 3 and removes the link.
    Boardsim b = start_board({"--vanish-after", "3"});
    ASSERT_EQ(b.ready, b.link);
    int fd = open_link(b.link);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, "S."));
    EXPECT_EQ(recv_bytes(fd, 17), kBoardIdTarvelin);
    ASSERT_TRUE(send_bytes(fd, "."));
    EXPECT_TRUE(line_closed(fd));
    EXPECT_EQ(waitBoardsim(b, IO_TIMEOUT_MS), 3);
    EXPECT_FALSE(exists(b.link));
    close(fd);
}

TEST(BoardsimProcess, StartupErrors) {
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // Not a symlink: left alone.
    writeFile(dir + "/file", "keep");
    // A link path that is a regular file exits with 1 and leaves the file as it was. A flash image
    // one byte larger than the flash or a missing image also gives 1. A start without --link gives
    // 2, and no failing start creates the link l.
    EXPECT_EQ(runProcess({BOARDSIM_EXE, "--link", dir + "/file"}, IO_TIMEOUT_MS).status, 1);
    EXPECT_EQ(readFile(dir + "/file"), "keep");
    // Flash image too large.
    writeFile(dir + "/big.bin", std::string(kBoardFlashSize + 1, '\0'));
    EXPECT_EQ(runProcess({BOARDSIM_EXE, "--link", dir + "/l", "--flash-in", dir + "/big.bin"}, IO_TIMEOUT_MS).status,
              1);
    EXPECT_EQ(
        runProcess({BOARDSIM_EXE, "--link", dir + "/l", "--flash-in", dir + "/missing.bin"}, IO_TIMEOUT_MS).status, 1);
    EXPECT_EQ(runProcess({BOARDSIM_EXE, "--mode", "boot"}, IO_TIMEOUT_MS).status, 2);
    EXPECT_FALSE(exists(dir + "/l"));
}

}  // namespace
