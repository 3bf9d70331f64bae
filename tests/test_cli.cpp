// chexflash run as a process: paths that need no board.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "pty.h"

namespace {

const std::string kBin = CHEXFLASH_BIN;

const char kUsage[] = "usage:\n\t" CHEXFLASH_BIN
                      " [flags]  < chex_file \r\n"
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
    "\t\t--events file: write the run's events to file as they happen (JSON Lines)\r\n"
    "\t\t--help, --version\r\n";

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::string tempPath(const char *name) { return testing::TempDir() + name + std::to_string(getpid()); }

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
        {"verify", good + ":12G40000\r\n",
         listing +
             "1 page code(s) of the chex file have a character that is not a hex digit: this verify cannot pass\r\n"
             "Unable to open COM port : /nonexistent-port\r\n",
         "ERROR: not a hexa digit: G\n"},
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

// An image that did not load whole is never written: whatever rejected a
// line, and any page code that is not 8 hex digits.  The run stops before
// the port is opened, so the board hears nothing.
TEST(Cli, WriteRefusesAnImageThatDidNotLoadWhole) {
    const std::string good = "C:10120000000102030405060708090A0B0C0D0E0F66";
    const std::string listing18 = "Firmware pages in chex:\r\n 18\r\nBootloader section pages in chex:\r\n\r\n";
    const std::string listingNone = "Firmware pages in chex:\r\n\r\nBootloader section pages in chex:\r\n\r\n";
    const std::string nothing = ": nothing will be written\r\n";
    std::string binary(300, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 151 + 7);
    struct {
        const char *name;
        std::string file;
        std::string out;  // after the argument count
    } cases[] = {
        {"cut mid-line", good + ":12340000\r\n" + good.substr(0, 30),
         listing18 + "1 line(s) of the chex file have the wrong length" + nothing},
        {"plain Intel HEX", ":10120000000102030405060708090A0B0C0D0E0F66\r\n:00000001FF\r\n",
         listingNone + "2 line(s) of the chex file do not start with the token C" + nothing},
        {"a binary", binary, listingNone + "3 line(s) of the chex file do not start with the token C" + nothing},
        {"a 6-digit page code", good + ":123456\r\n",
         listing18 + "1 page code(s) of the chex file are not 8 hex digits long" + nothing},
        {"a 9-digit page code", good + ":123456789\r\n",
         listing18 + "1 page code(s) of the chex file are not 8 hex digits long" + nothing},
        {"lead token missing", good + "\r\n" + good.substr(1) + "\r\n",
         listing18 + "1 line(s) of the chex file do not start with the token C" + nothing},
        {"another record type", good + "\r\nC:10121001000102030405060708090A0B0C0D0E0F54\r\n",
         listing18 + "1 line(s) of the chex file are records of another type than data" + nothing},
        {"several causes", good + ":12G40000\r\nC:10121000000102030405060708090A0B0C0D0E0F55\r\nC\r\n",
         listing18 + "1 line(s) of the chex file failed their checksum" + nothing +
             "1 line(s) of the chex file have the wrong length" + nothing +
             "1 page code(s) of the chex file have a character that is not a hex digit" + nothing},
    };
    const std::string path = tempPath("whole.chex");
    Pty pty = openPty();
    ASSERT_GE(pty.master, 0);
    for (const auto &c : cases) {
        ASSERT_TRUE(writeFile(path, c.file));
        const RunResult r = runProcess({kBin, "-c", "write", "-f", path, "-p", pty.slave}, 10000);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "argc: 7 \r\n" + c.out) << c.name;
        EXPECT_TRUE(readFor(pty.master, 1, 100).empty()) << c.name << ": something was sent to the board";
    }
    closePty(pty);
    std::remove(path.c_str());
}

// After a thousand notes about rejected lines, one line says how many more
// there were.
TEST(Cli, NotesStopAfterAThousandRejectedLines) {
    const std::string path = tempPath("noisy.chex");
    std::string file;
    for (int i = 0; i < 1003; ++i) file += "C:" + std::to_string(i) + "\n";
    ASSERT_TRUE(writeFile(path, file));
    const RunResult r = runProcess({kBin, "-c", "write", "-f", path, "-p", "/nonexistent-port"}, 10000);
    EXPECT_EQ(r.status, 1);
    std::string err;
    for (int i = 0; i < 1000; ++i) {
        err += "getLineBytes() error!!!\nNOTE: getLineTokens() value -1NOTE: hexfile line neglected (length): C:" +
               std::to_string(i) + "\n";
    }
    EXPECT_EQ(r.err, err + "NOTE: 3 more line(s) neglected, not shown\n");
    std::remove(path.c_str());
}

// A file that never ends or never opens (a FIFO without a writer, /dev/zero)
// gives way to an interrupt within a second.
TEST(Cli, InterruptWhileTheImageLoadsEndsTheRunAtOnce) {
    const std::string fifo = tempPath("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Standard input that stays open and says nothing: the FIFO opened for
    // reading and writing, so that it never ends.
    const std::string silentInput = "<> " + fifo;
    for (const std::string &file : {fifo, std::string("/dev/zero"), silentInput}) {
        using Clock = std::chrono::steady_clock;
        Clock::time_point signalled{};
        std::vector<std::string> argv = {kBin, "-c", "write", "-f", file, "-p", "/nonexistent-port"};
        if (file == silentInput) {
            // -x and -y, options nobody reads, keep the count of the others.
            argv = {
                "/bin/sh",          "-c", "exec \"$0\" \"$@\" " + silentInput, kBin, "-c", "write", "-x", "-y", "-p",
                "/nonexistent-port"};
        }
        const RunResult r =
            runProcess(argv, 10000, "", {"argc: 7 \r\n", [&](int pid) {
                                             std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                             signalled = Clock::now();
                                             ::kill(pid, SIGINT);
                                         }});
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - signalled).count(), 1.0) << file;
        EXPECT_EQ(r.status, 130) << file;
        EXPECT_EQ(r.out, "argc: 7 \r\n") << file;
        EXPECT_TRUE(r.err.ends_with(
            "chexflash: interrupted (SIGINT) before the port was opened: nothing was sent to the board\n"))
            << file << ": " << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
        EXPECT_LT(r.err.size(), 200000u) << file << ": the notes are not bounded";
    }
    ::unlink(fifo.c_str());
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

// --log or --events without a path, or with one that cannot be written:
// nothing is run, and nothing is printed on standard output.  --help and the
// like answer before any run, and leave no record.
TEST(Cli, LogThatCannotBeKeptStopsBeforeTheRun) {
    const std::string missingValue = "chexflash: --log needs the name of the file to append the run record to\n";
    const std::string missingEvents = "chexflash: --events needs the path to write the run's events to\n";
    // A FIFO that nobody reads is waited on for a few seconds, not for ever.
    const std::string fifo = tempPath("unread-events");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-c", "write", "--log"}, 2, missingValue},
        {{"--log=", "-c", "write"}, 2, missingValue},
        {{"-c", "write", "--log", "/nonexistent-dir/runs.jsonl"},
         1,
         "chexflash: /nonexistent-dir/runs.jsonl: No such file or directory: the run record cannot be kept there\n"},
        {{"-c", "write", "--events"}, 2, missingEvents},
        {{"--events=", "-c", "write"}, 2, missingEvents},
        {{"-c", "write", "--events", "/nonexistent-dir/events"},
         1,
         "chexflash: /nonexistent-dir/events: No such file or directory: the run's events cannot be written there\n"},
        {{"-c", "write", "--events", fifo},
         1,
         "chexflash: " + fifo + ": no process reads it: the run's events cannot be written there\n"},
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
    ::unlink(fifo.c_str());
}

// A record that the file system takes only in part (a disk that filled up;
// here the limit on the size of a file) is cut off again: the log still
// reads as whole lines, and the next run's record stands on a line of its own.
TEST(Cli, RecordWrittenOnlyInPartIsCutBack) {
    const std::string log = tempPath("cut.jsonl");
    const std::string first = "{\"filler\":\"" + std::string(1900, 'x') + "\"}\n";
    ASSERT_TRUE(writeFile(log, first));
    const std::vector<std::string> run = {kBin, "--log", log, "-c", "write", "-p", "/nonexistent-port"};
    // 2048 bytes at most: the record goes over by far less than its length.
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    std::vector<std::string> limited = {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=2048 -- \"$@\"",
                                        "sh"};
    limited.insert(limited.end(), run.begin(), run.end());
    const RunResult r = runProcess(limited, 10000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("chexflash: " + log + ": File too large: the run record was not written\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(log), first);

    const RunResult next = runProcess(run, 10000);
    EXPECT_EQ(next.status, 1);
    const std::string after = readFile(log);
    ASSERT_TRUE(after.starts_with(first));
    const std::string record = after.substr(first.size());
    EXPECT_TRUE(record.starts_with("{\"time\":") && record.ends_with("}\n")) << record;
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;
    std::remove(log.c_str());
}

// -f takes the word after it as the file's name; a word that starts with '-'
// would be read as an option and the run would go on without its image.
// Without -f, a write or a verify reads the image from standard input, unless
// a person sits there: a write from a terminal has nothing to write and is
// refused before the port is touched; a verify goes on as it always did.
TEST(Cli, ImageIsNamedWithoutDoubtOrComesOnStandardInput) {
    const std::string dir = tempPath("dashdir");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(writeFile(dir + "/-demo.chex", "C:10120000000102030405060708090A0B0C0D0E0F66:12340000\r\n"));
    Pty terminal = openPty();
    Pty port = openPty();
    ASSERT_GE(terminal.master, 0);
    ASSERT_GE(port.master, 0);
    const std::string fromTerminal = "exec \"$0\" \"$@\" < " + terminal.slave;
    struct {
        std::vector<std::string> args;
        bool onTerminal;  // standard input is a terminal, not /dev/null
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-c", "write", "-f", "-demo.chex"},
         false,
         2,
         "argc: 7 \r\n",
         "chexflash: -f is followed by -demo.chex, which is read as an option: name a file that starts with '-' as "
         "./-demo.chex\n"},
        {{"-f", "-c", "write"},
         false,
         2,
         "argc: 6 \r\n",
         "chexflash: -f is followed by -c, which is read as an option: name a file that starts with '-' as ./-c\n"},
        {{"-c", "write", "-f", "-"},
         false,
         2,
         "argc: 7 \r\n",
         "chexflash: -f is followed by -, which is read as an option: to read the image from standard input, leave "
         "-f out (< FILE)\n"},
        {{"-c", "write"},
         true,
         2,
         "argc: 5 \r\n",
         "chexflash: no image to write: give the chex file with -f FILE, or on standard input (< FILE)\n"},
        {{"-c", "verify"}, true, 1, "argc: 5 \r\nUnable to open COM port : /nonexistent-port\r\n", "?"},
        {{"-c", "write", "-f", "./-demo.chex"},
         true,
         1,
         "argc: 7 \r\nFirmware pages in chex:\r\n 18\r\nBootloader section pages in chex:\r\n\r\nUnable to open COM "
         "port : /nonexistent-port\r\n",
         "?"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {kBin};
        if (c.onTerminal) argv = {"/bin/sh", "-c", fromTerminal, kBin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Usage errors are found before the port: the board's line hears nothing.
        const bool usage = c.status == 2;
        argv.insert(argv.end(), {"-p", usage ? port.slave : "/nonexistent-port"});
        const RunResult r = runProcess(argv, 10000, dir);
        const std::string name = c.args.back();
        ASSERT_FALSE(r.timedOut) << name;
        EXPECT_EQ(r.status, c.status) << name;
        EXPECT_EQ(r.out, c.out) << name;
        if (c.err != "?") {
            EXPECT_EQ(r.err, c.err) << name;
        }
        if (usage) {
            EXPECT_TRUE(readFor(port.master, 1, 100).empty()) << name << ": the port was touched";
        }
    }
    closePty(terminal);
    closePty(port);
    std::filesystem::remove_all(dir);
}

// Ports that exist but cannot be had, as a user without privileges: the
// hint names a group only when joining it would help, and otherwise the
// owner and mode, or the folder that blocks the way.  Needs root to run the
// program as that user.
TEST(Cli, PortHintsAreTrue) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run chexflash as an unprivileged user";
    std::string setpriv;
    for (const char *p : {"/usr/bin/setpriv", "/bin/setpriv"}) {
        if (access(p, X_OK) == 0) setpriv = p;
    }
    if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no unprivileged user 'nobody'";
    // getgrnam() keeps its answer in one static record.
    const group *g = getgrnam("dialout");
    const gid_t dialoutGid = g != nullptr ? g->gr_gid : 0;
    g = getgrnam("tty");
    const gid_t ttyGid = g != nullptr ? g->gr_gid : 0;
    if (dialoutGid == 0 || ttyGid == 0) GTEST_SKIP() << "needs the groups dialout and tty";

    // The program where nobody can reach it, and a folder nobody may not pass.
    TempDir dir("chexflash-perm");
    ASSERT_FALSE(dir.path.empty());
    ::chmod(dir.path.c_str(), 0755);
    const std::string bin = dir.path + "/chexflash";
    std::filesystem::copy_file(kBin, bin);
    const std::string locked = dir.path + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);

    Pty pty = openPty();
    ASSERT_GE(pty.master, 0);
    const std::string port = pty.slave;
    const std::string behind = locked + "/port";
    ASSERT_EQ(::symlink(port.c_str(), behind.c_str()), 0);
    const auto run = [&](const std::string &path, const std::string &groups) {
        return runProcess(
            {setpriv, "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
             groups.empty() ? "--clear-groups" : "--groups=" + groups, bin, "-c", "verify", "-p", path},
            10000);
    };
    const struct {
        const char *name;
        gid_t gid;
        mode_t mode;
        std::string groups;  // nobody's supplementary groups
        std::string path;
        std::string hint;
    } cases[] = {
        {"a group that may read and write", dialoutGid, 0660, "", port,
         "join group dialout to use " + port + ": sudo usermod -aG dialout $USER, then log out and in again"},
        {"a group that may only write, as a terminal's", ttyGid, 0620, "", port,
         port + " belongs to user root and group tty with mode 0620, which lets this user neither read and write it "
                "nor join a group that may: ask the administrator of this machine"},
        {"root's alone", 0, 0600, "", port,
         port + " belongs to user root and group root with mode 0600, which lets this user neither read and write "
                "it nor join a group that may: ask the administrator of this machine"},
        {"a group the user is in already", dialoutGid, 0600, std::to_string(dialoutGid), port,
         port + " belongs to user root and group dialout with mode 0600, which lets this user neither read and "
                "write it nor join a group that may: ask the administrator of this machine"},
        {"a folder on the way", dialoutGid, 0666, "", behind,
         "the folder " + locked + " (user root, group root, mode 0700) does not let this user reach " + behind +
             ": ask the administrator of this machine"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(::chown(port.c_str(), 0, c.gid), 0);
        ASSERT_EQ(::chmod(port.c_str(), c.mode), 0);
        const RunResult r = run(c.path, c.groups);
        if (r.status == 126 || r.status == 127) GTEST_SKIP() << "setpriv cannot run the program here: " << r.err;
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "argc: 5 \r\nUnable to open COM port : " + c.path + "\r\n") << c.name;
        EXPECT_EQ(r.err, "chexflash: " + c.path + ": Permission denied\nchexflash: " + c.hint + "\n") << c.name;
    }

    // Held exclusively (TIOCEXCL; root would be let in) by no program that
    // can be found: the holder is this test, which also has the other end of
    // the pseudo-terminal, taken for the board and never named.
    ASSERT_EQ(::chmod(port.c_str(), 0666), 0);
    const int held = ::open(port.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::ioctl(held, TIOCEXCL), 0);
    const RunResult r = run(port, "");
    ::close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "argc: 5 \r\nUnable to open COM port : " + port + "\r\n");
    EXPECT_EQ(r.err, "chexflash: " + port +
                         ": Device or resource busy\n"
                         "chexflash: " +
                         port +
                         " is in use, but no program that holds it was found: a run that was "
                         "killed may have left it exclusive\n"
                         "chexflash: to clear that, plug the adapter in again or restart the program at the other end "
                         "of the line; or end the program that holds it, if it runs as another user\n");
    closePty(pty);
}

}  // namespace
