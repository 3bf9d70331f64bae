// chexflash.exe run under wine against the simulated board, each scenario
// also run with the Linux build: the two must print the same bytes, end with
// the same status and leave the same flash.
//
// The board's pseudo-terminal is the Windows program's COM port: a symlink
// $WINEPREFIX/dosdevices/comN -> /dev/pts/M.  All cases share one wine prefix,
// made fresh for the run and removed at its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "boardsim_process.h"
#include "harness.h"
#include "pty.h"

namespace fs = std::filesystem;

namespace {

const std::string kLinuxBin = CHEXFLASH_BIN;
const std::string kBoardsim = BOARDSIM_BIN;
const std::string kChexgen = CHEXGEN_BIN;
constexpr int kRunMs = 60000;
constexpr int kPageSize = 256;
constexpr int kFlashSize = 512 * kPageSize;

// What every case shares.
struct Shared {
    WinePrefix wine;
    std::string exe;     // chexflash.exe, absolute
    std::string exeDos;  // its name as the program sees it (argv[0])
    std::string dir;     // working directory of every run; fixtures live here
    int cases = 0;
};
Shared *shared = nullptr;

// Fixture pages, chosen so that every byte value and the bytes a serial
// layer might act on (NUL, XON/XOFF, CR/LF, Ctrl-Z, 0xFF) cross the line:
// pages 0 to 2, two lines of page 19 (the rest of it stays 0xFF), and
// page 300, above 0x10000 (behind the address-extension line).
struct Blob {
    const char *file;
    uint32_t address;
    std::string bytes;
};

std::vector<Blob> fixtureBlobs() {
    const unsigned char awkward[] = {0x00, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0xFF, 0x03, 0x04, 0x1C, 0x80};
    std::string low, part, high;
    for (int i = 0; i < kPageSize; ++i) low += static_cast<char>(i);
    for (int i = 0; i < kPageSize; ++i) low += static_cast<char>(255 - i);
    for (int i = 0; i < kPageSize; ++i) low += static_cast<char>(awkward[i % sizeof awkward]);
    for (int i = 0; i < 32; ++i) part += static_cast<char>((i * 37 + 11) & 0xFF);
    for (int i = 0; i < kPageSize; ++i) high += static_cast<char>(i ^ 0xA5);
    return {{"low.bin", 0x00000, low}, {"part.bin", 0x01340, part}, {"high.bin", 0x12C00, high}};
}

class WineEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        shared = new Shared;
        const char *exe = std::getenv("CHEXFLASH_WIN_EXE");
        ASSERT_TRUE(exe != nullptr && *exe) << "CHEXFLASH_WIN_EXE must name the chexflash.exe to test";
        shared->exe = fs::absolute(exe).string();
        ASSERT_TRUE(fs::is_regular_file(shared->exe)) << shared->exe;
        ASSERT_EQ(access(kBoardsim.c_str(), X_OK), 0) << kBoardsim;
        ASSERT_EQ(access(kChexgen.c_str(), X_OK), 0) << kChexgen;
        // Wine maps the Unix root to drive Z: and gives argv[0] as a DOS path.
        shared->exeDos = "Z:" + replaceAll(shared->exe, "/", "\\");

        std::string why;
        ASSERT_TRUE(shared->wine.create(&why)) << why;
        shared->dir = shared->wine.dir() + "/runs";
        fs::create_directories(shared->dir);

        // fixture.chex made by chexgen, image.bin what a board holds once it
        // is written, mismatch.bin that with one byte of page 2 changed.
        std::string image(kFlashSize, '\xFF');
        std::vector<std::string> gen = {kChexgen};
        for (const Blob &b : fixtureBlobs()) {
            ASSERT_TRUE(writeFile(shared->dir + "/" + b.file, b.bytes));
            image.replace(b.address, b.bytes.size(), b.bytes);
            gen.push_back("-i");
            gen.push_back(std::string(b.file) + "@" + std::to_string(b.address));
        }
        gen.push_back("-o");
        gen.push_back("fixture.chex");
        const RunResult made = runProcess(gen, kRunMs, shared->dir);
        ASSERT_EQ(made.status, 0) << made.err;
        std::string mismatch = image;
        mismatch[2 * kPageSize + 7] ^= 0x40;
        ASSERT_TRUE(writeFile(shared->dir + "/image.bin", image));
        ASSERT_TRUE(writeFile(shared->dir + "/mismatch.bin", mismatch));

        // Lines the parser neglects, one with a Ctrl-Z in it, and good lines
        // after them: a reader that stops at Ctrl-Z or eats the "\r" shows.
        std::string fixture = readFile(shared->dir + "/fixture.chex");
        ASSERT_NE(fixture.find("C:020000021000EC\r\n"), std::string::npos) << "the fixture lacks page 300";
        const std::string broken =
            "C:10134000000102030405060708090A0B0C0D0E0F00\r\n"
            "C:1013500000010203\x1a"
            "0405060708090A0B0C0D0E0F55\r\n"
            "C:101360\r\n";
        ASSERT_TRUE(writeFile(shared->dir + "/neglected.chex", broken + fixture));
    }

    void TearDown() override {
        if (shared == nullptr) return;
        shared->wine.destroy();
        delete shared;
        shared = nullptr;
    }
};

// One run of one build against a fresh board.
struct Side {
    std::string failure;  // set up problems; empty when the run happened
    RunResult r;
    std::string flash;     // the board's flash afterwards
    std::string port;      // the -p value
    std::string boardLog;  // the board's standard error
};

// Runs chexflash (Linux or Windows) with args + "-p PORT" against a fresh
// board started with the given options ("@name" stands for the fixture file
// name).  The Windows run opens winPort, and COMn with n = comNumber is
// linked to the board.
Side runSide(bool windows, const std::vector<std::string> &board, const std::vector<std::string> &args,
             const std::string &winPort = "COM5", int comNumber = 5, int timeoutMs = kRunMs) {
    Side s;
    const std::string caseDir = shared->wine.dir() + "/case" + std::to_string(++shared->cases);
    fs::create_directories(caseDir);
    const std::string link = caseDir + "/port";
    const std::string flashOut = caseDir + "/flash.bin";

    std::vector<std::string> bargs = {"--flash-out", flashOut};
    for (const auto &o : board) bargs.push_back(o[0] == '@' ? shared->dir + "/" + o.substr(1) : o);
    Boardsim sim = startBoardsim(kBoardsim, link, bargs, 10000, caseDir + "/boardsim.err");
    if (sim.pid < 0 || sim.ready != link) {
        s.failure = "boardsim not ready (\"" + sim.ready + "\"): " + readFile(caseDir + "/boardsim.err");
        stopBoardsim(sim);
        return s;
    }

    std::vector<std::string> argv;
    if (windows) {
        std::error_code ec;
        const fs::path pts = fs::read_symlink(link, ec);
        if (ec || !shared->wine.linkCom(comNumber, pts.string(), &s.failure)) {
            if (s.failure.empty()) s.failure = "cannot read the board's link: " + ec.message();
            return s;
        }
        s.port = winPort;
        std::vector<std::string> a = args;
        a.insert(a.end(), {"-p", winPort});
        argv = shared->wine.command(shared->exe, a);
    } else {
        s.port = link;
        argv = {kLinuxBin};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-p", link});
    }
    s.r = runProcess(argv, timeoutMs, shared->dir);
    stopBoardsim(sim, 5000);
    s.flash = readFile(flashOut);
    s.boardLog = readFile(caseDir + "/boardsim.err");
    return s;
}

// Output with the names that differ between the builds replaced.
std::string normalised(const Side &s, bool windows) {
    std::string out = replaceAll(s.r.out, windows ? shared->exeDos : kLinuxBin, "<program>");
    return replaceAll(out, s.port, "<port>");
}

// Standard error with the port's name as <port>: a port that is gone is
// named there.
// So are the board's timings: how late an answer came, and whether a byte out
// of turn was seen right after the answer before it or while the next command
// crossed the line, differ from run to run.
std::string errorText(const Side &s) {
    static const std::regex kMs("[0-9]+ ms");
    static const std::regex kWhen(
        "out of turn (\\(no command was owed (it|them)\\) during the [a-z ]+ of page [0-9]+|after the answer)");
    return std::regex_replace(std::regex_replace(replaceAll(s.r.err, s.port, "<port>"), kMs, "N ms"), kWhen,
                              "out of turn");
}

struct Scenario {
    const char *name;
    std::vector<std::string> board;  // boardsim options
    std::vector<std::string> args;   // chexflash options before -p
    int status;
    const char *shows;       // text the output must hold
    const char *flashAfter;  // file the board's flash must equal afterwards
};

const Scenario kScenarios[] = {
    {"TarvelinVerified",
     {"--mode", "tarvelin", "--flash-in", "@image.bin"},
     {"-c", "verify", "-f", "fixture.chex"},
     0,
     "Current State: TARVELIN \r\n",
     "image.bin"},
    {"ManVerified",
     {"--mode", "man", "--flash-in", "@image.bin"},
     {"-c", "verify", "-f", "fixture.chex"},
     0,
     "Current State: MAN \r\n",
     "image.bin"},
    {"BootVerified",
     {"--mode", "boot", "--flash-in", "@image.bin"},
     {"-c", "verify", "-f", "fixture.chex"},
     0,
     "Current State: BOOT \r\n",
     "image.bin"},
    {"M168IsUnknown",
     {"--mode", "m168"},
     {"-c", "verify", "-f", "fixture.chex"},
     1,
     "Current State: UNKNOWN!! Exit! \r\n",
     nullptr},
    {"WriteAt115200",
     {"--mode", "tarvelin"},
     {"-c", "write", "-f", "fixture.chex", "-s", "115200"},
     0,
     "Speed: 115200 \r\n",
     "image.bin"},
    {"VerifyMismatch",
     {"--mode", "boot", "--flash-in", "@mismatch.bin"},
     {"-c", "verify", "-f", "fixture.chex"},
     1,
     "Number of failed checksum: 1\r\n",
     "mismatch.bin"},
    {"OutOfSync",
     {"--mode", "boot", "--flash-in", "@image.bin", "--drop-address-always", "19"},
     {"-c", "verify", "-f", "fixture.chex"},
     1,
     "OUT OF SYNC unable to send address: 1300 \r\n",
     "image.bin"},
    {"SilentBoard",
     {"--silent"},
     {"-c", "write", "-f", "fixture.chex"},
     1,
     "Current State: UNKNOWN!! Exit! \r\n",
     nullptr},
    {"BoardVanishes",
     {"--mode", "tarvelin", "--vanish-after", "40"},
     {"-c", "write", "-f", "fixture.chex"},
     1,
     "Enter bootloader:",
     nullptr},
    {"UnconfirmedErase",
     {"--mode", "boot", "--drop-erase"},
     {"-c", "write", "-f", "fixture.chex"},
     1,
     "Erase page 503\r\nErase of page 503 not confirmed\r\nWrite Flash:\r\n",
     "image.bin"},
    // Every page matches, but the lines lost make the verify fail.
    {"NeglectedLines",
     {"--mode", "boot", "--flash-in", "@image.bin"},
     {"-c", "verify", "-f", "neglected.chex"},
     1,
     "Number of failed checksum: 0\r\n",
     "image.bin"},
    // Behind a line of finite speed, with a board that takes 5 ms per page.
    {"WriteOverLineAt19200",
     {"--mode", "tarvelin", "--line", "--busy", "5"},
     {"-c", "write", "-f", "fixture.chex"},
     0,
     " 300(OK)",
     "image.bin"},
    {"WriteOverLineAt115200",
     {"--mode", "tarvelin", "--line", "--busy", "5"},
     {"-c", "write", "-f", "fixture.chex", "-s", "115200"},
     0,
     " 300(OK)",
     "image.bin"},
    {"VerifyOverLineAt19200",
     {"--mode", "tarvelin", "--line", "--busy", "5", "--flash-in", "@image.bin"},
     {"-c", "verify", "-f", "fixture.chex"},
     0,
     "Number of failed checksum: 0\r\n",
     "image.bin"},
    // Behind a USB adapter that holds each answer for 16 ms, with a board
    // that takes 14 ms per page, answers its address commands with 'A' and
    // refuses page 1: each verdict is its own page's.
    {"WriteBehindAnAdapter",
     {"--mode", "tarvelin", "--line", "--busy", "14", "--rx-latency", "16", "--address-reply", "0x41", "--refuse-write",
      "1"},
     {"-c", "write", "-f", "fixture.chex"},
     1,
     "   0(OK)   1(Huston ...!)   2(OK)  19(OK) 300(OK)",
     nullptr},
    // Every answer its own command's, on the timed line.  Page 19's address
    // is answered with a byte before the carriage return, twice: its data is
    // not sent; page 300's address is not taken the first time: no page lands
    // on another.
    {"LeftoverByteAndAnAddressNotTaken",
     {"--mode", "boot", "--line", "--garbage", "1@19", "--drop-address", "300"},
     {"-c", "write", "-f", "fixture.chex"},
     1,
     "  19(out of turn) 300(OK)",
     nullptr},
    // A board that takes 100 ms per page: each answer is waited for and is
    // its own page's; a refused page never passes.
    {"SlowBoardRefusesAPage",
     {"--mode", "tarvelin", "--line", "--busy", "100", "--refuse-write", "1"},
     {"-c", "write", "-f", "fixture.chex"},
     1,
     "   0(OK)   1(Huston ...!)   2(OK)  19(OK) 300(OK)",
     nullptr},
    // The run ends only once the board has answered its last page.
    {"SlowBoardWritten",
     {"--mode", "tarvelin", "--line", "--busy", "100"},
     {"-c", "write", "-f", "fixture.chex"},
     0,
     "   0(OK)   1(OK)   2(OK)  19(OK) 300(OK)",
     "image.bin"},
};

void PrintTo(const Scenario &sc, std::ostream *os) { *os << sc.name; }

// The board protocol gives a reply 26 ms to begin.  On a busy machine either
// build now and then misses that window, which changes the dialogue (one more
// probe of the board and its "BUFF:" line), so a scenario runs up to
// kAttempts times and is judged on the first attempt in which all is as
// expected.  A fault of the Windows build shows in every attempt.
constexpr int kAttempts = 3;

bool asExpected(const Scenario &sc, const Side &lin, const Side &win) {
    return lin.r.status == sc.status && win.r.status == sc.status && normalised(win, true) == normalised(lin, false) &&
           errorText(win) == errorText(lin) && win.r.out.find(sc.shows) != std::string::npos &&
           win.flash.size() == kFlashSize && win.flash == lin.flash &&
           (sc.flashAfter == nullptr || win.flash == readFile(shared->dir + "/" + sc.flashAfter));
}

class SameAsLinux : public ::testing::TestWithParam<Scenario> {};

TEST_P(SameAsLinux, SameBytesStatusAndFlash) {
    const Scenario &sc = GetParam();
    Side lin, win;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        lin = runSide(false, sc.board, sc.args);
        ASSERT_EQ(lin.failure, "");
        win = runSide(true, sc.board, sc.args);
        ASSERT_EQ(win.failure, "");
        if (asExpected(sc, lin, win)) break;
        std::printf("note: attempt %d of %s did not match\n", attempt, sc.name);
        if (std::getenv("CHEXFLASH_WINE_VERBOSE") != nullptr) {
            std::printf("linux %d:\n%s\n%s\nwindows %d:\n%s\n%s\n", lin.r.status, lin.r.out.c_str(),
                        errorText(lin).c_str(), win.r.status, win.r.out.c_str(), errorText(win).c_str());
        }
    }

    EXPECT_FALSE(win.r.timedOut) << win.r.out;
    EXPECT_EQ(lin.r.status, sc.status) << lin.r.out << lin.r.err;
    EXPECT_EQ(win.r.status, sc.status) << win.r.out << win.r.err;
    EXPECT_EQ(normalised(win, true), normalised(lin, false));
    EXPECT_EQ(errorText(win), errorText(lin));
    EXPECT_NE(win.r.out.find(sc.shows), std::string::npos) << win.r.out;
    EXPECT_EQ(win.flash.size(), static_cast<size_t>(kFlashSize)) << win.boardLog;
    EXPECT_TRUE(win.flash == lin.flash) << "the two builds left different flash contents";
    if (sc.flashAfter != nullptr) {
        EXPECT_TRUE(win.flash == readFile(shared->dir + "/" + sc.flashAfter)) << "flash is not " << sc.flashAfter;
    }
}

INSTANTIATE_TEST_SUITE_P(Wine, SameAsLinux, ::testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario> &p) { return std::string(p.param.name); });

TEST(WindowsExe, NoCommandPrintsTheUsageAndExitsTwo) {
    const RunResult lin = runProcess({kLinuxBin}, kRunMs, shared->dir);
    const RunResult win = runProcess(shared->wine.command(shared->exe, {}), kRunMs, shared->dir);
    EXPECT_EQ(lin.status, 2);
    EXPECT_EQ(win.status, 2);
    EXPECT_EQ(win.out.rfind("argc: 1 \r\nusage:\n\t" + shared->exeDos + " [flags]  < chex_file \r\n", 0), 0u)
        << win.out;
    EXPECT_EQ(replaceAll(win.out, shared->exeDos, "<program>"), replaceAll(lin.out, kLinuxBin, "<program>"));
    EXPECT_EQ(win.err, "");
}

// A missing port: standard output as always, and on standard error the
// system's reason and the COM ports the system lists.
TEST(WindowsExe, UnopenablePortIsExplained) {
    const RunResult win =
        runProcess(shared->wine.command(shared->exe, {"-c", "verify", "-p", "COM42"}), kRunMs, shared->dir);
    EXPECT_EQ(win.status, 1);
    EXPECT_EQ(win.out, "argc: 5 \r\nUnable to open COM port : COM42\r\n");
    const std::string lead = "chexflash: COM42: ";
    ASSERT_EQ(win.err.rfind(lead, 0), 0u) << win.err;
    const size_t eol = win.err.find('\n');
    ASSERT_NE(eol, std::string::npos) << win.err;
    EXPECT_GT(eol, lead.size()) << "the system's reason follows the port name";
    EXPECT_EQ(win.err.find('\r'), std::string::npos) << "the system's line end is not passed on";

    const RunResult list = runProcess(shared->wine.command(shared->exe, {"--list-ports"}), kRunMs, shared->dir);
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err, "");
    std::string hint = "chexflash: no serial ports found\n";
    if (!list.out.empty()) {
        hint = "chexflash: serial ports on this machine:\n";
        size_t start = 0;
        for (size_t end; (end = list.out.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = list.out.substr(start, end - start);
            EXPECT_TRUE(line.size() > 3 && line.rfind("COM", 0) == 0 &&
                        line.find_first_not_of("0123456789", 3) == std::string::npos)
                << "not a COM port: " << line;
            hint += "chexflash:   " + line + "\n";
        }
    }
    EXPECT_EQ(win.err.substr(eol + 1), hint);
}

TEST(WindowsExe, VersionAndHelpEndWithStatusZero) {
    const RunResult version = runProcess(shared->wine.command(shared->exe, {"--version"}), kRunMs, shared->dir);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "chexflash " CHEXFLASH_VERSION "\n");
    const RunResult lin = runProcess({kLinuxBin, "-c", "write", "--help"}, kRunMs, shared->dir);
    const RunResult win = runProcess(shared->wine.command(shared->exe, {"-c", "write", "--help"}), kRunMs, shared->dir);
    EXPECT_EQ(win.status, 0);
    EXPECT_EQ(replaceAll(win.out, shared->exeDos, "<program>"), replaceAll(lin.out, kLinuxBin, "<program>"));
}

// COM10 and above exist only behind "\\.\"; the program adds it to plain
// COMn names, in either case, and takes a name given with it as it is.
TEST(WindowsExe, PortNamesReachTheBoard) {
    for (const std::string name : {"COM12", "com12", "\\\\.\\COM12", "COM7"}) {
        const int n = name == "COM7" ? 7 : 12;
        const std::string shows = "Port: " + name + " \r\nCurrent State: BOOT \r\n";
        Side s;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            s = runSide(true, {"--mode", "boot"}, {"-c", "verify"}, name, n);
            ASSERT_EQ(s.failure, "");
            if (s.r.status == 0 && s.r.out.find(shows) != std::string::npos) break;
        }
        EXPECT_EQ(s.r.status, 0) << name << "\n" << s.r.out;
        EXPECT_NE(s.r.out.find(shows), std::string::npos) << name << "\n" << s.r.out;
    }
}

// flood sends its pattern until it is stopped from outside.
TEST(WindowsExe, FloodSendsThePatternUntilStopped) {
    const std::string log = shared->wine.dir() + "/flood.log";
    const Side s = runSide(true, {"--log", log}, {"-c", "flood"}, "COM5", 5, 3000);
    ASSERT_EQ(s.failure, "");
    EXPECT_TRUE(s.r.timedOut);
    EXPECT_EQ(s.r.out, "argc: 5 \r\nSpeed: 19200 \r\nPort: COM5 \r\nFlood serial port\r\n ");
    const std::string wire = readFile(log);
    const std::string line =
        "> 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 53 "
        "53 53 53 53 53\n";
    EXPECT_EQ(wire.rfind(line, 0), 0u) << wire.substr(0, 200);
    EXPECT_GT(wire.size(), 10 * line.size()) << "the pattern went out more than a few times";
    EXPECT_EQ(wire.find("<"), std::string::npos) << "the board was never asked anything";
}

// A board with its COM port, for the runs below that need the board's port
// for more than one program at a time.
struct ComBoard {
    Boardsim sim;
    std::string failure;
    ComBoard(const std::string &name, int com, const std::vector<std::string> &args) {
        const std::string dir = shared->wine.dir() + "/" + name;
        fs::create_directories(dir);
        sim = startBoardsim(kBoardsim, dir + "/port", args, 10000, dir + "/boardsim.err");
        std::error_code ec;
        const fs::path pts = fs::read_symlink(dir + "/port", ec);
        if (sim.pid < 0 || ec)
            failure = "boardsim not ready: " + readFile(dir + "/boardsim.err");
        else
            shared->wine.linkCom(com, pts.string(), &failure);
    }
    ~ComBoard() { stopBoardsim(sim, 5000); }
};

// The port's settings as the program found them are back once it has ended:
// under wine a COM port's DCB is the terminal's settings.  No board answers.
TEST(WindowsExe, PortSettingsFoundAtOpenAreBackAfterTheRun) {
    Pty p = openPty();
    ASSERT_GE(p.master, 0);
    const int keep = open(p.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(keep, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(keep, &t), 0);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CSTOPB | HUPCL;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    ASSERT_EQ(tcsetattr(keep, TCSANOW, &t), 0);
    termios found{};
    ASSERT_EQ(tcgetattr(keep, &found), 0);
    std::string failure;
    ASSERT_TRUE(shared->wine.linkCom(14, p.slave, &failure)) << failure;

    const RunResult r =
        runProcess(shared->wine.command(shared->exe, {"-c", "verify", "-p", "COM14"}), kRunMs, shared->dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Speed: 19200 \r\nPort: COM14 \r\n"), std::string::npos) << r.out;
    termios after{};
    ASSERT_EQ(tcgetattr(keep, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&found));
    constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    EXPECT_EQ(after.c_cflag & kFraming, found.c_cflag & kFraming);
    close(keep);
    closePty(p);
}

// Windows gives a COM port to one program at a time, and the refusal is
// the "in use" message.  Wine opens the device underneath a second time
// without a word (wine 8 does), so there the case cannot be shown.
TEST(WindowsExe, SecondOpenOfTheSamePortSaysItIsInUse) {
    ComBoard board("in-use", 6, {"--mode", "boot", "--line", "--busy", "20"});
    ASSERT_EQ(board.failure, "");
    const std::vector<std::string> args = {"-c", "write", "-f", "fixture.chex", "-p", "COM6"};
    RunResult second;
    const RunResult first =
        runProcess(shared->wine.command(shared->exe, args), kRunMs, shared->dir,
                   {"Page Idx:\r\n",
                    [&](int) { second = runProcess(shared->wine.command(shared->exe, args), kRunMs, shared->dir); }});
    ASSERT_FALSE(second.out.empty()) << "the second run never started: " << first.out;
    if (second.out.find("Port: COM6") != std::string::npos) {
        GTEST_SKIP() << "wine opened COM6 a second time: it does not refuse a port in use";
    }
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(second.out.ends_with("Unable to open COM port : COM6\r\n")) << second.out;
    EXPECT_EQ(second.err,
              "chexflash: COM6: Access is denied.\n"
              "chexflash: COM6 is in use by another program\n"
              "chexflash: close that program or let it finish, then run chexflash again\n");
    EXPECT_EQ(first.status, 0) << first.out;
}

// Names beyond ASCII reach the file system and the record whole: the program
// runs with UTF-8 as its code page (its manifest), so its arguments, the
// files it opens and what it records agree on every character.
TEST(WindowsExe, RecordKeepsEveryCharacterOfAPath) {
    const std::string image = "d\u00e9mo J\u00fcrgen.chex", log = "l\u00f6g.jsonl", events = "\u00e9v.jsonl";
    ASSERT_TRUE(writeFile(shared->dir + "/" + image, readFile(shared->dir + "/fixture.chex")));
    const RunResult r = runProcess(shared->wine.command(shared->exe, {"-c", "verify", "-f", image, "-p", "COM41",
                                                                      "--log", log, "--events", events}),
                                   kRunMs, shared->dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Firmware pages in chex:"), std::string::npos) << "the image opened by its name: " << r.out;
    const nlohmann::json record = nlohmann::json::parse(readFile(shared->dir + "/" + log));
    EXPECT_EQ(record["image"], image);
    EXPECT_EQ(record["argv"][4], image);
    EXPECT_EQ(record["image_sha256"].get<std::string>().size(), 64u);
    const std::string stream = readFile(shared->dir + "/" + events);
    const nlohmann::json start = nlohmann::json::parse(stream.substr(0, stream.find('\n')));
    EXPECT_EQ(start["event"], "start");
    EXPECT_EQ(start["file"], image);
}

// The run record of --log: the Windows build appends (FILE_APPEND_DATA, its
// own lock) and hashes the image (BCrypt) to the same record as the Linux
// build, but for the names of the program and the port.
TEST(WindowsExe, LogKeepsTheSameRunRecord) {
    const std::vector<std::string> board = {"--mode", "tarvelin"};
    const std::vector<std::string> args = {"-c", "write", "-f", "fixture.chex", "--log"};
    nlohmann::json records[2];
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        for (const bool windows : {false, true}) {
            const std::string log = windows ? "windows.jsonl" : "linux.jsonl";
            std::remove((shared->dir + "/" + log).c_str());
            std::vector<std::string> a = args;
            a.push_back(log);
            const Side s = runSide(windows, board, a);
            ASSERT_EQ(s.failure, "");
            records[windows] = nlohmann::json::parse(readFile(shared->dir + "/" + log));
            for (const char *differs : {"time", "duration_s", "argv", "port"}) records[windows].erase(differs);
        }
        if (records[0] == records[1] && records[0]["exit_status"] == 0) break;
        std::printf("note: attempt %d of the run record did not match\n", attempt);
    }
    EXPECT_EQ(records[1].dump(), records[0].dump());
    EXPECT_EQ(records[1]["exit_status"], 0);
    EXPECT_EQ(records[1]["pages_written"], nlohmann::json({0, 1, 2, 19, 300}));
    EXPECT_EQ(records[1]["image_sha256"].get<std::string>().size(), 64u);
}

// The timer's resolution is raised once the port is open and put back when
// the run ends, with ntdll's call; nothing brings user32 or gdi32 into the
// process (winmm would): a console program that has loaded user32 is not
// told of a logoff or a shutdown.  Wine names each library it loads
// (+loaddll) and each call into its own (+relay).  The run also hashes the
// image for its record, with bcrypt.
TEST(WindowsExe, TimerResolutionIsRaisedWithoutUser32) {
    ComBoard board("timer", 16, {"--mode", "tarvelin"});
    ASSERT_EQ(board.failure, "");
    std::vector<std::string> argv = {"/usr/bin/env", "WINEDEBUG=+loaddll,+relay"};
    for (const auto &a : shared->wine.command(
             shared->exe, {"-c", "write", "-f", "fixture.chex", "--log", "timer.jsonl", "-p", "COM16"})) {
        argv.push_back(a);
    }
    const RunResult r = runProcess(argv, kRunMs, shared->dir);
    EXPECT_NE(r.out.find("Enter bootloader: OK!"), std::string::npos) << r.out;
    std::string loaded;
    for (size_t at = r.err.find("Loaded L\""); at != std::string::npos; at = r.err.find("Loaded L\"", at + 1)) {
        loaded += r.err.substr(at, r.err.find('\n', at) - at) + "\n";
    }
    for (char &c : loaded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(loaded.find("\\bcrypt.dll\""), std::string::npos) << "wine names no library it loads:\n" << loaded;
    for (const char *dll : {"\\user32.dll\"", "\\gdi32.dll\"", "\\winmm.dll\""}) {
        EXPECT_EQ(loaded.find(dll), std::string::npos) << dll << " is loaded:\n" << loaded;
    }
    // The port's own CreateFileA, whatever else the program opened before it.
    size_t open = r.err.find("CreateFileA(");
    while (open != std::string::npos &&
           r.err.substr(open, r.err.find('\n', open) - open).find("COM16") == std::string::npos) {
        open = r.err.find("CreateFileA(", open + 1);
    }
    const std::string raise = "Call ntdll.NtSetTimerResolution(00002710,00000001,";
    const std::string putBack = "Call ntdll.NtSetTimerResolution(00002710,00000000,";
    const size_t raised = r.err.find(raise), putBackAt = r.err.find(putBack);
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(raised, std::string::npos) << "the resolution is not raised to 1 ms";
    ASSERT_NE(putBackAt, std::string::npos) << "the resolution is not put back";
    EXPECT_LT(open, raised) << "raised before the port is open";
    EXPECT_LT(raised, putBackAt);
    EXPECT_EQ(r.err.find(raise, raised + 1), std::string::npos) << "raised twice";
    EXPECT_EQ(r.err.find(putBack, putBackAt + 1), std::string::npos) << "put back twice";
    EXPECT_EQ(r.err.find("timeBeginPeriod"), std::string::npos);
}

// Ctrl-C (wine turns SIGINT into it) ends the write between two pages, with
// status 130, which cmd's "if errorlevel 1" catches.  The page on its way
// when it came was either done, or sent with its answer not awaited, or its
// address was not answered yet.
TEST(WindowsExe, CtrlCEndsTheWriteBetweenPages) {
    ComBoard board("interrupt", 7, {"--mode", "boot", "--line", "--busy", "20"});
    ASSERT_EQ(board.failure, "");
    const RunResult r =
        runProcess(shared->wine.command(shared->exe, {"-c", "write", "-f", "fixture.chex", "-p", "COM7"}), kRunMs,
                   shared->dir, {"   0(OK)", [](int pid) { kill(pid, SIGINT); }});
    EXPECT_EQ(r.status, 130);
    const std::string pages = "Page Idx:\r\n   0(OK)";
    ASSERT_NE(r.out.find(pages), std::string::npos) << r.out;
    const std::string tail = ": the board is in its bootloader and page 503 is erased; run `write` again\n";
    const std::string head = "chexflash: interrupted (Ctrl-C) in the write pass at page ";
    const struct {
        const char *out;
        std::string err;
    } ends[] = {
        {"   0(OK)\r\n", head + "1, 1 of 5 pages sent" + tail},
        {"   1\r\n", head + "1, 1 of 5 pages sent" + tail},
        {"   1\r\n", head + "1, 2 of 5 pages sent, the last without its answer" + tail},
        {"   1(OK)\r\n", head + "2, 2 of 5 pages sent" + tail},
        {"   2\r\n", head + "2, 2 of 5 pages sent" + tail},
        {"   2\r\n", head + "2, 3 of 5 pages sent, the last without its answer" + tail},
        {"   2(OK)\r\n", head + "19, 3 of 5 pages sent" + tail},
    };
    bool known = false;
    for (const auto &e : ends) known = known || (r.out.ends_with(e.out) && r.err == e.err);
    EXPECT_TRUE(known) << r.out << r.err;
}

// chexflash-gang.exe, beside chexflash.exe, over two boards at once: it finds
// chexflash.exe next to itself, starts it per COM port, follows it through
// its event file and keeps each port's output; on a pipe, one line per port.
TEST(WindowsExe, GangWritesAndVerifiesTwoBoards) {
    const std::string gang = fs::path(shared->exe).parent_path().string() + "/chexflash-gang.exe";
    if (!fs::exists(gang)) GTEST_SKIP() << "no chexflash-gang.exe beside " << shared->exe;
    ComBoard first("gang1", 8, {"--serial", "PX3-00000008"});
    ComBoard second("gang2", 9, {"--serial", "PX3-00000009", "--refuse-write", "19"});
    ASSERT_EQ(first.failure, "");
    ASSERT_EQ(second.failure, "");
    const RunResult r = runProcess(shared->wine.command(gang, {"-c", "write,verify", "-f", "fixture.chex", "-s",
                                                               "115200", "--out", "gang-out", "COM8", "COM9"}),
                                   kRunMs, shared->dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The image's name and hash, then the elapsed time of each line, which no test can know.
    const std::string out = untimed(r.out);
    EXPECT_TRUE(out.starts_with("Image fixture.chex: ")) << r.out;
    const std::string good = "COM8  PX3-00000008  verify        5/5  Ts  OK\n";
    const std::string bad = "COM9  PX3-00000009  write         5/5  Ts  FAILED: page 19 refused by the board\n";
    EXPECT_TRUE(out.find(good + bad) != std::string::npos || out.find(bad + good) != std::string::npos)
        << r.out << readFile(shared->dir + "/gang-out/COM8-port.write.txt");
    EXPECT_TRUE(
        out.ends_with("\n2 ports: 1 OK, 1 failed (yield 50.0%)\nFailed:\n"
                      "  COM9 (PX3-00000009): page 19 refused by the board\n"
                      "Output and records: gang-out\n"))
        << r.out;
    // Each board's record, with the run records of its passes.
    const std::string records = readFile(shared->dir + "/gang-out/boards.jsonl");
    EXPECT_NE(records.find("\"serial\":\"PX3-00000008\""), std::string::npos) << records;
    EXPECT_NE(records.find("\"verdict\":\"ok\""), std::string::npos) << records;
    EXPECT_NE(readFile(shared->dir + "/gang-out/COM8-port.verify.txt").find("Number of failed checksum: 0\r\n"),
              std::string::npos);
    EXPECT_NE(readFile(shared->dir + "/gang-out/COM9-port.write.txt").find("  19(Huston ...!)"), std::string::npos);
    EXPECT_FALSE(fs::exists(shared->dir + "/gang-out/COM9-port.verify.txt"));
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);
    return RUN_ALL_TESTS();
}
