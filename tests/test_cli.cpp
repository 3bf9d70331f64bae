// chexflash run as a process: paths that need no board.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "pty.h"

namespace {

const std::string kBin = CHEXFLASH_BIN;

const char kUsage[] =
    "usage:\n\t" CHEXFLASH_BIN " [flags]  < chex_file \r\n"
    "\tOptional flags:\r\n"
    "\t\t-p port: default: /dev/ttyS0\r\n"
    "\t\t-s speed: default: 19200\r\n"
    "\tMandatory flag:\r\n"
    "\t\t-c command: [verify|write|flood]\r\n";

const char kHelpTail[] =
    "\tOther flags:\r\n"
    "\t\t-f file: the chex file to load\r\n"
    "\t\t--list-ports: the serial ports present\r\n"
    "\t\t--log file: append a record of the run to file (JSON Lines)\r\n"
    "\t\t--help, --version\r\n";

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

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

// A page code with a character that is no hex digit would be written as a
// made-up code: write refuses the image before the port is opened, verify
// goes on (and reports the page as failed on a board).
TEST(Cli, WriteRefusesAnImageWithADamagedPageCode) {
    const std::string path = tempPath("code.chex");
    const std::string good = "C:10120000000102030405060708090A0B0C0D0E0F66";
    const std::string listing = "Firmware pages in chex:\r\n 18\r\nBootloader section pages in chex:\r\n\r\n";
    const std::string refusal =
        "1 page code(s) of the chex file have a character that is not a hex digit: nothing will be written\r\n";
    struct {
        const char *command;
        std::string file;
        std::string out;
        std::string err;
    } cases[] = {
        {"write", good + ":12G40000\r\n", listing + refusal, "ERROR: not a hexa digit: G\n"},
        {"write", good + ":12G40000\r\nC:10121000000102030405060708090A0B0C0D0E0F55\r\n",
         listing + "1 line(s) of the chex file failed their checksum: nothing will be written\r\n" + refusal,
         "ERROR: not a hexa digit: G\n"
         "NOTE: hexfile line neglected (checksum): C:10121000000102030405060708090A0B0C0D0E0F55\n"},
        {"verify", good + ":12G40000\r\n", listing + "Unable to open COM port : /nonexistent-port\r\n",
         "ERROR: not a hexa digit: G\n"},
        // A code of the wrong length is reported but no code is made up from it.
        {"write", good + ":1234567\r\n", listing + "Unable to open COM port : /nonexistent-port\r\n",
         "getCryptoCheckSum() error!!! length: 7\n"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(writeFile(path, c.file));
        const RunResult r = runProcess({kBin, "-c", c.command, "-f", path, "-p", "/nonexistent-port"}, 10000);
        EXPECT_EQ(r.status, 1) << c.command << " " << c.file;
        EXPECT_EQ(r.out, "argc: 7 \r\n" + c.out) << c.file;
        // The port explanation follows the parser's messages.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.file;
    }
    std::remove(path.c_str());
}

TEST(Cli, HelpVersionAndListPortsAnswerWithoutTouchingAPort) {
    const RunResult ports = runProcess({kBin, "--list-ports"}, 10000);
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--help"}, std::string(kUsage) + kHelpTail},
        {{"-c", "write", "-p", "/nonexistent-port", "--help"}, std::string(kUsage) + kHelpTail},
        {{"--version"}, "chexflash " CHEXFLASH_VERSION "\n"},
        {{"-c", "flood", "-p", "/dev/null", "--version", "--help"}, "chexflash " CHEXFLASH_VERSION "\n"},
        {{"-p", "/nonexistent-port", "-c", "write", "--list-ports"}, ports.out},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {kBin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = runProcess(argv, 10000);
        EXPECT_EQ(r.status, 0) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, "") << c.args.back();
    }

    // One port a line: a device, or a link and the device it leads to.
    EXPECT_EQ(ports.status, 0);
    for (const std::string &line : lines(ports.out)) {
        const auto arrow = line.find(" -> ");
        const std::string name = line.substr(0, arrow);
        EXPECT_TRUE(std::filesystem::exists(name)) << line;
        if (arrow != std::string::npos) {
            EXPECT_EQ(std::filesystem::canonical(name).string(), line.substr(arrow + 4)) << line;
        }
    }
}

// --log without a file, or with one that cannot be kept: nothing is run, and
// nothing is printed on standard output.  --help and the like answer before
// any run, and leave no record.
TEST(Cli, LogThatCannotBeKeptStopsBeforeTheRun) {
    const std::string missingValue = "chexflash: --log needs the name of the file to append the run record to\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-c", "write", "--log"}, 2, missingValue},
        {{"--log=", "-c", "write"}, 2, missingValue},
        {{"-c", "write", "--log", "/nonexistent-dir/runs.jsonl"}, 1,
         "chexflash: /nonexistent-dir/runs.jsonl: No such file or directory: the run record cannot be kept there\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {kBin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = runProcess(argv, 10000);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }

    const std::string log = tempPath("help-log");
    const RunResult help = runProcess({kBin, "--log", log, "--help"}, 10000);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, std::string(kUsage) + kHelpTail);
    EXPECT_FALSE(std::filesystem::exists(log));
}

// Ports that exist but cannot be had: as a user without the right group, and
// one that another program holds exclusively.  Needs root to run the program
// as that user.
TEST(Cli, PortWithoutPermissionOrHeldElsewhereIsExplained) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run chexflash as an unprivileged user";
    std::string setpriv;
    for (const char *p : {"/usr/bin/setpriv", "/bin/setpriv"}) {
        if (access(p, X_OK) == 0) setpriv = p;
    }
    if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
    const group *dialout = getgrnam("dialout");
    const std::string groupName = dialout != nullptr ? "dialout" : "tty";

    // The program where nobody can reach it.
    TempDir dir("chexflash-perm");
    ASSERT_FALSE(dir.path.empty());
    ::chmod(dir.path.c_str(), 0755);
    const std::string bin = dir.path + "/chexflash";
    std::filesystem::copy_file(kBin, bin);

    Pty pty = openPty();
    ASSERT_GE(pty.master, 0);
    const std::string port = pty.slave;
    const std::vector<std::string> run = {setpriv,
                                          "--reuid=" + std::to_string(nobody->pw_uid),
                                          "--regid=" + std::to_string(nobody->pw_gid),
                                          "--clear-groups",
                                          bin,
                                          "-c",
                                          "write",
                                          "-p",
                                          port};
    const std::string out = "argc: 5 \r\nUnable to open COM port : " + port + "\r\n";

    // No permission: the device belongs to root and its group only.
    if (dialout != nullptr) {
        ASSERT_EQ(::chown(port.c_str(), 0, dialout->gr_gid), 0);
    }
    ASSERT_EQ(::chmod(port.c_str(), 0660), 0);
    RunResult r = runProcess(run, 10000);
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "setpriv cannot run the program here: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "chexflash: " + port + ": Permission denied\n"
                     "chexflash: join group " + groupName + " to use " + port + ": sudo usermod -aG " + groupName +
                     " $USER, then log out and in again\n");

    // Held exclusively by another program (TIOCEXCL; root would be let in).
    ASSERT_EQ(::chmod(port.c_str(), 0666), 0);
    const int held = ::open(port.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::ioctl(held, TIOCEXCL), 0);
    r = runProcess(run, 10000);
    ::close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out);
    // The holder is this test, which also has the other end of the
    // pseudo-terminal: that is taken for the board and never named.
    EXPECT_EQ(r.err, "chexflash: " + port + ": Device or resource busy\n"
                     "chexflash: " + port + " is in use by another program\n"
                     "chexflash: close that program or let it finish, then run chexflash again\n");
    closePty(pty);
}

}  // namespace
