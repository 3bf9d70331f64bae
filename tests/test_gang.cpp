// chexflash-gang: its reader of chexflash's event stream, its checks of the
// image, its ports and its screen; and the program run as a process over
// several simulated boards, on a pipe and in a terminal, with boards that come
// and go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardsim_process.h"
#include "gang.h"
#include "process.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The three paths come from the GANG_BIN, BOARDSIM_BIN and CHEXGEN_BIN macros. Each test that runs
// a program starts it as a separate process through runProcess rather than calling into it.
const std::string kGang = GANG_BIN;
const std::string kBoardsim = BOARDSIM_BIN;
const std::string kChexgen = CHEXGEN_BIN;
// This bound is the timeout in milliseconds given to every whole-program run and to runInTmux. A
// run that passes it comes back with timedOut set, and the tests assert against that.
constexpr int kGangBound = 60000;  // ms; eight boards of four pages take a few seconds

// getline drops each '\n', so "a\n\nb\n" gives {"a", "", "b"}. A blank line in the middle is kept,
// which the summary check relies on, while a final newline adds no empty element and empty text
// gives no lines.
std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A chex image of pages 0 .. pages-1 made by chexgen; empty when it failed.
std::string makeImage(const std::string &dir, int pages, const std::string &name = "image.chex") {
    // Each page is 256 bytes, so pages 4 makes 1024 bytes. The value i*31+7 is cut to a char,
    // giving byte 0 = 7, byte 1 = 38 and byte 2 = 69. Because 31 is odd, every run of 256 bytes
    // holds each byte value once.
    std::string bytes(static_cast<size_t>(pages) * 256, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    if (!writeFile(dir + "/image.bin", bytes)) return "";
    // chexgen gets ten seconds to turn the raw file into a chex image beside it. A second image in
    // the same folder overwrites image.bin first.
    const RunResult gen = runProcess({kChexgen, "-i", dir + "/image.bin@0", "-o", dir + "/" + name}, 10000);
    // Only a zero exit status yields the path. Callers assert that the result is not empty, so a
    // failed chexgen stops the test at setup.
    return gen.status == 0 ? dir + "/" + name : "";
}

// ---- the event stream ------------------------------------------------------------------

const char kStart[] =
    R"({"v":1,"event":"start","command":"write","file":"/s/image.chex","port":"/dev/x","speed":115200,"pid":7})";
// These canned lines are all version 1 and carry no newline, because gangEventLine is handed one
// line at a time with its length. kImage and the verdicts below agree on the sha256 text "SHA".
const char kImage[] =
    R"({"v":1,"event":"image","path":"/s/image.chex","sha256":"SHA","pages":4,"firmware_pages":4,"whole":true})";
// TheRowKnowsAFailure expects exactly this line's state, serial and serial_hex to reach
// gang_events_t. The hex text is compared as given and never converted.
const char kBoard[] =
    R"({"v":1,"event":"board","state":"TARVELIN","serial_hex":"50 58 33 2D 30 30 30 31 32 33 34 35","serial":"PX3-00012345"})";

// ok is true only for the verdicts "written" and "verified". So page("write", 1, "refused", 2, 4)
// gives
// {"v":1,"event":"page","pass":"write","page":1,"verdict":"refused","ok":false,"done":2,"total":4}.
std::string page(const char *pass, int n, const char *verdict, int done, int total) {
    const bool ok = std::string(verdict) == "written" || std::string(verdict) == "verified";
    return std::string(R"({"v":1,"event":"page","pass":")") + pass + R"(","page":)" + std::to_string(n) +
           R"(,"verdict":")" + verdict + R"(","ok":)" + (ok ? "true" : "false") + R"(,"done":)" + std::to_string(done) +
           R"(,"total":)" + std::to_string(total) + "}";
}

// ok follows status == 0, and a null reason becomes JSON null rather than a quoted string. written
// and verified are pasted between brackets, so "" gives [] and "0,1" gives [0,1]. The argv entry
// holds braces, a bracket and an escaped quote inside a string, so a reader that matched brackets
// without skipping strings would lose its place in the record.
std::string end(int status, const char *reason, const std::string &written, const std::string &verified,
                const char *sha = "SHA") {
    return R"({"v":1,"event":"end","exit_status":)" + std::to_string(status) + R"(,"ok":)" +
           (status == 0 ? "true" : "false") + R"(,"reason":)" + (reason ? "\"" + std::string(reason) + "\"" : "null") +
           R"(,"record":{"time":"t","image_sha256":")" + sha + R"(","pages_written":[)" + written +
           R"(],"pages_verified":[)" + verified + R"(],"argv":["x","{\"]}"],"interrupted":false}})";
}

// Each case feeds its event lines to a fresh gang_events_t and then asks gangRunVerdict for a
// reason. An empty reason means the run is accepted. A non-empty one is the exact text that the
// row and the board record would carry.
TEST(GangEvents, FollowsARunAndJudgesItByItsWork) {
    gang_image_t img;
    // "SHA" matches end()'s default, so only the case that passes "OTHERSHA" gives a record for
    // another image.
    std::snprintf(img.sha256, sizeof img.sha256, "SHA");
    img.firmwarePages = 4;
    // With four firmware pages and one bootloader page, a write pass is judged against 4 pages and
    // a verify pass against 4 + 1 = 5. The expected texts "4 pages written" and "5 pages verified"
    // show this.
    img.bootloaderPages = 1;
    const std::string writePass = R"({"v":1,"event":"pass","pass":"write","total":4})";
    const std::string verifyPass = R"({"v":1,"event":"pass","pass":"verify","total":5})";
    // Cases whose exitStatus is 0 but whose record lists too few pages, or an empty or foreign
    // image, still get a failure. The verdict rests on the end record's page lists and hash, not
    // on the status alone.
    const struct {
        const char *name;
        // pass is the pass the run was started for (kGangPassWrite or kGangPassVerify). It picks
        // which page list of the record is counted and against which total.
        int pass;
        std::vector<std::string> lines;
        // exitStatus is what the process returned. With no end event, a status of 1 gives
        // "chexflash ended with status 1 before its report".
        int exitStatus;
        // The refused case expects the end event's own reason text word for word. In the last case
        // the version-2 end event, the unknown event and the non-JSON line are skipped without
        // changing the verdict, so only the later version-1 end counts.
        const char *reason;
    } cases[] = {
        {"good write",
         kGangPassWrite,
         {kStart, kImage, kBoard, writePass, page("write", 0, "written", 1, 4), page("write", 1, "written", 2, 4),
          page("write", 2, "written", 3, 4), page("write", 3, "written", 4, 4), end(0, nullptr, "0,1,2,3", "")},
         0,
         ""},
        {"refused page: the run's own words",
         kGangPassWrite,
         {kStart, kImage, kBoard, writePass, page("write", 0, "written", 1, 4), page("write", 1, "refused", 2, 4),
          end(1, "page 1 refused by the board", "0", "")},
         1,
         "page 1 refused by the board"},
        {"success claimed with pages missing",
         kGangPassWrite,
         {kStart, kImage, kBoard, writePass, end(0, nullptr, "0,1,2", "")},
         0,
         "only 3 of the image's 4 pages written"},
        {"success claimed with an empty image",
         kGangPassWrite,
         {kStart, end(0, nullptr, "", "")},
         0,
         "only 0 of the image's 4 pages written"},
        {"another image than the session's",
         kGangPassWrite,
         {kStart, end(0, nullptr, "0,1,2,3", "", "OTHERSHA")},
         0,
         "the run loaded another image than the session's (SHA-256 OTHERSHA...)"},
        {"good verify, with the bootloader section",
         kGangPassVerify,
         {kStart, kImage, verifyPass, end(0, nullptr, "", "0,1,2,3,504")},
         0,
         ""},
        {"verify that checked too little",
         kGangPassVerify,
         {kStart, kImage, verifyPass, end(0, nullptr, "", "0,1,2,3")},
         0,
         "only 4 of the image's 5 pages verified"},
        {"ended without its report",
         kGangPassWrite,
         {kStart, kImage, kBoard, writePass, page("write", 0, "written", 1, 4)},
         1,
         "chexflash ended with status 1 before its report"},
        {"unknown events, fields and versions are passed over",
         kGangPassWrite,
         {kStart, R"({"v":1,"event":"weather","sun":true})", R"({"v":2,"event":"end","exit_status":1})", "not json",
          R"({"v":1,"new":{"a":[1,{"b":"}"}]},"event":"board","state":"MAN","serial_hex":"","serial":null})",
          end(0, nullptr, "0,1,2,3", "")},
         0,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh init for each case keeps pages, failures and the ended flag of one case from
        // leaking into the next.
        gang_events_t e;
        gangEventsInit(&e);
        // Each line goes in without a newline, with its byte count passed explicitly.
        for (const std::string &line : c.lines) gangEventLine(&e, line.data(), static_cast<int>(line.size()));
        gang_run_t run;
        run.pass = c.pass;
        run.exitStatus = c.exitStatus;
        // 512 bytes leaves room for the longest expected reason, the foreign-image text with its
        // hash.
        char reason[512];
        gangRunVerdict(&e, &run, &img, reason, sizeof reason);
        EXPECT_STREQ(reason, c.reason);
    }
}

// What the row shows comes as the run reports it: the board, the pages, and
// a failed page at once, before the run has ended.
TEST(GangEvents, TheRowKnowsAFailureAsSoonAsItIsReported) {
    // Five lines reach the state of a run still writing: a board, a pass of 4 pages, one page
    // written and one refused, with no end event yet.
    gang_events_t e;
    gangEventsInit(&e);
    for (const std::string &line :
         {std::string(kStart), std::string(kBoard), std::string(R"({"v":1,"event":"pass","pass":"write","total":4})"),
          page("write", 0, "written", 1, 4), page("write", 1, "refused", 2, 4)}) {
        gangEventLine(&e, line.data(), static_cast<int>(line.size()));
    }
    EXPECT_STREQ(e.state, "TARVELIN");
    EXPECT_STREQ(e.serialText, "PX3-00012345");
    EXPECT_STREQ(e.serialHex, "50 58 33 2D 30 30 30 31 32 33 34 35");
    EXPECT_EQ(e.pass, kGangPassWrite);
    // done copies the page event's done field (2). good counts only pages whose ok was true, here
    // page 0 alone, so the two differ by the refused page.
    EXPECT_EQ(e.done, 2);
    EXPECT_EQ(e.good, 1);
    EXPECT_EQ(e.total, 4);
    // The refused page is listed by its number (1), and firstFailure keeps the verdict text of the
    // first failed page.
    ASSERT_EQ(e.failedCount, 1);
    EXPECT_EQ(e.failedPages[0], 1);
    EXPECT_STREQ(e.firstFailure, "refused");
    // ended stays false until an end event arrives, so the row can show the failure while the run
    // goes on.
    EXPECT_FALSE(e.ended);
    // Escapes in the text: \u00e9 and a pair for one character beyond 16 bits.
    const std::string note = R"({"v":1,"event":"note","text":"d\u00e9mo \ud83d\ude00 \"late\"\tanswer"})";
    gangEventLine(&e, note.data(), static_cast<int>(note.size()));
    EXPECT_STREQ(e.note, "d\xC3\xA9mo \xF0\x9F\x98\x80 \"late\"\tanswer");
}

// The file is read as chexflash appends to it: a line is taken once whole.
TEST(GangEvents, TheFileIsReadAsItGrows) {
    TempDir tmp("chexflash-gang-events");
    const std::string path = tmp.path + "/run.events.jsonl";
    // The file exists empty before gangEventFileOpen, as chexflash's file would when a run starts.
    ASSERT_TRUE(writeFile(path, ""));
    gang_event_file_t f;
    ASSERT_TRUE(gangEventFileOpen(&f, path.c_str()));
    gang_events_t e;
    gangEventsInit(&e);
    const std::string board = std::string(kBoard) + "\n";
    // The file is opened in append mode so that a second writer adds to the file the reader
    // already holds open.
    std::FILE *w = std::fopen(path.c_str(), "ab");
    ASSERT_NE(w, nullptr);
    // Only the first 40 bytes of the board line are written, with no newline, so the first poll
    // finds a partial line.
    std::fwrite(board.data(), 1, 40, w);
    std::fflush(w);
    gangEventFilePoll(&f, &e);
    // The partial line is not parsed, so the serial is still empty after this poll.
    EXPECT_STREQ(e.serialText, "");
    // The rest of the board line and its newline follow, then a whole end line. The next poll must
    // join the held-back bytes to the new ones.
    std::fwrite(board.data() + 40, 1, board.size() - 40, w);
    const std::string theEnd = end(0, nullptr, "0", "") + "\n";
    std::fwrite(theEnd.data(), 1, theEnd.size(), w);
    std::fclose(w);
    gangEventFilePoll(&f, &e);
    gangEventFileClose(&f);
    EXPECT_STREQ(e.serialText, "PX3-00012345");
    EXPECT_TRUE(e.ended);
    // pagesWritten is 1 because the end record lists only page 0.
    EXPECT_EQ(e.pagesWritten, 1);
    // No line was counted unreadable, which shows the split board line was joined rather than
    // parsed in two pieces.
    EXPECT_EQ(e.unreadLines, 0);
}

// ---- options, image, ports -------------------------------------------------------------

TEST(GangOptions, ValuesAreCheckedBeforeAnyRun) {
    // status is gangParseOptions' result. In these cases -1 means the options were taken and 2
    // means they were refused. The taken cases include "9600baud" and --all next to a built-in
    // port, while "0", a word, an out-of-range number, retries of 10 or -1, a meta without '=' or
    // without a key, and a zero time limit are refused. --meta is taken both as a separate value
    // and after '='.
    const struct {
        std::vector<const char *> args;
        int status;
    } cases[] = {
        {{"-s", "115200"}, -1},
        {{"-s", "9600baud"}, -1},
        {{"-s", "0"}, 2},
        {{"-s", "fast"}, 2},
        {{"-s", "99999999999"}, 2},
        {{"--retries", "3", "--meta", "station=S1", "--meta=lot=L42", "--time-limit", "90"}, -1},
        {{"--retries", "10"}, 2},
        {{"--retries", "-1"}, 2},
        {{"--meta", "station"}, 2},
        {{"--meta", "=S1"}, 2},
        {{"--time-limit", "0"}, 2},
        {{"--all", "/dev/ttyS0"}, -1},  // --all with a built-in port named
        {{"--bogus"}, 2},
    };
    for (const auto &c : cases) {
        // Every case shares the same command and image and ends with one port, so only the options
        // under test vary.
        std::vector<const char *> argv = {"chexflash-gang", "-c", "write", "-f", "x.chex"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("/dev/ttyUSB0");
        SCOPED_TRACE(c.args[0] + std::string(" ") + (c.args.size() > 1 ? c.args[1] : ""));
        gang_options_t o;
        ::testing::internal::CaptureStderr();
        // gangParseOptions takes argv in main's form, hence the cast of the literal pointers. Its
        // complaints on stderr are captured and thrown away so the test output stays readable.
        EXPECT_EQ(gangParseOptions(static_cast<int>(argv.size()), const_cast<char **>(argv.data()), &o), c.status);
        ::testing::internal::GetCapturedStderr();
    }
}

TEST(GangImage, OnlyAWholeImageWithFirmwareStartsASession) {
    TempDir tmp("chexflash-gang-image");
    // A good three-page image. Its text and lines are kept to build the damaged copy and, later, a
    // changed file.
    const std::string good = makeImage(tmp.path, 3);
    ASSERT_FALSE(good.empty());
    const std::string text = readFile(good);
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_TRUE(writeFile(tmp.path + "/empty.chex", ""));
    // A three-line text file that is not chex, expected to be refused with all 3 of its lines
    // rejected.
    ASSERT_TRUE(writeFile(tmp.path + "/readme.md", "# A firmware loader\n\nNot a chex image.\n"));
    std::string damaged = text;
    damaged[12] ^= 1;  // a data digit of the first line, which its checksum no longer covers
    ASSERT_TRUE(writeFile(tmp.path + "/damaged.chex", damaged));
    const std::string sum = "0000000000000000000000000000000000000000000000000000000000000000";
    // expect is the SHA-256 required by the caller, null for none. why is a part that the reason
    // must contain, and an empty why marks the only case that should load.
    const struct {
        std::string path;
        const char *expect;
        const char *why;  // part of the reason; empty when it is taken
    } cases[] = {
        {good, nullptr, ""},
        {tmp.path + "/empty.chex", nullptr, "holds no firmware page"},
        {tmp.path + "/readme.md", nullptr, "not a whole chex image: 3 line(s) rejected"},
        {tmp.path + "/damaged.chex", nullptr, "not a whole chex image: 1 line(s) rejected"},
        {tmp.path + "/missing.chex", nullptr, "cannot be read"},
        {tmp.path, nullptr, "a folder, not a chex image"},
        {good, sum.c_str(), "not the expected 0000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Each case gets the same session folder, where gangImageLoad places its copy of the
        // image.
        const std::string out = tmp.path + "/session";
        fs::create_directories(out);
        gang_image_t img;
        // why starts empty, so a taken image with no reason still passes the contains check, since
        // every text contains "".
        char why[1024] = "";
        const bool taken = gangImageLoad(&img, c.path.c_str(), out.c_str(), c.expect, why, sizeof why);
        // An image is taken exactly when no reason is expected. The reason is printed when this
        // fails.
        EXPECT_EQ(taken, std::string(c.why).empty()) << why;
        EXPECT_TRUE(contains(why, c.why)) << why;
        if (!taken) continue;
        EXPECT_EQ(img.firmwarePages, 3);
        EXPECT_EQ(img.bootloaderPages, 0);
        EXPECT_EQ(std::string(img.sha256).size(), 64u);
        // The copy holds the bytes checked, by an absolute path.
        EXPECT_EQ(img.copy[0], '/');
        // The copy's bytes must equal the checked text, so the session flashes what it checked
        // even if the original changes later.
        EXPECT_EQ(readFile(img.copy), text);
        // The same bytes named by their hash are expected in any case of hex.
        std::string upper = img.sha256;
        for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        gang_image_t again;
        // Loading again with the hash in upper case must succeed, so the expected-hash comparison
        // ignores the case of hex digits.
        EXPECT_TRUE(gangImageLoad(&again, c.path.c_str(), out.c_str(), upper.c_str(), why, sizeof why)) << why;
        // Straight after loading, the file on disk is still the one checked.
        EXPECT_FALSE(gangImageChanged(&again));
        // Appending a copy of the first line makes the named file differ from the checked bytes,
        // and gangImageChanged must then report it.
        ASSERT_TRUE(writeFile(c.path, text + lines[0] + "\n"));
        EXPECT_TRUE(gangImageChanged(&again));
    }
}

TEST(GangPorts, WildcardsMatchWholeNames) {
    // '*' matches any run of characters and '?' exactly one. The pattern must cover the whole
    // name, so "ttyUSB?" misses "ttyUSB10" and "b*x" misses "board7", which does not end in x.
    EXPECT_TRUE(gangWildcardMatch("b*", "board7"));
    EXPECT_TRUE(gangWildcardMatch("ttyUSB?", "ttyUSB3"));
    EXPECT_TRUE(gangWildcardMatch("*-if00-*", "usb-FTDI_X-if00-port0"));
    EXPECT_FALSE(gangWildcardMatch("ttyUSB?", "ttyUSB10"));
    EXPECT_FALSE(gangWildcardMatch("b*x", "board7"));
}

TEST(GangPorts, OnePortWhateverItIsCalled) {
    TempDir tmp("chexflash-gang-identity");
    const std::string device = tmp.path + "/ttyUSB0", link = tmp.path + "/by-id-link";
    ASSERT_TRUE(writeFile(device, ""));
    fs::create_symlink(device, link);
    // Each identity is written into a buffer of kGangPathSize and returned as a string so two
    // ports can be compared.
    const auto identity = [](const std::string &port) {
        char out[kGangPathSize];
        gangPortIdentity(port.c_str(), out, sizeof out);
        return std::string(out);
    };
    // A symbolic link and its target, and a path with "/./" in it, all give the device's identity.
    // A port named twice in another form therefore counts as one.
    EXPECT_EQ(identity(link), identity(device));
    EXPECT_EQ(identity(tmp.path + "/./ttyUSB0"), identity(device));
    // The "\\.\" prefix is dropped and COM names compare without case. COM3 and COM13 stay
    // distinct, and so do b1 and B1 as file paths, where case is kept.
    EXPECT_EQ(identity("\\\\.\\com3"), identity("COM3"));
    EXPECT_NE(identity("COM3"), identity("COM13"));
    EXPECT_NE(identity(tmp.path + "/b1"), identity(tmp.path + "/B1"));
    // Only /dev/ttyS followed by a number counts as built-in. A bare /dev/ttyS, a letter before
    // the digit, USB, ACM and COM ports do not.
    for (const char *builtin : {"/dev/ttyS0", "/dev/ttyS31"}) EXPECT_TRUE(gangBuiltinPort(builtin)) << builtin;
    for (const char *usb : {"/dev/ttyUSB0", "/dev/ttyS", "/dev/ttySx1", "COM1", "/dev/ttyACM0"})
        EXPECT_FALSE(gangBuiltinPort(usb)) << usb;
}

TEST(GangPorts, OutputFilesAreNamedAfterThePort) {
    TempDir tmp("chexflash-gang-names");
    const struct {
        const char *port;
        const char *base;
    } cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0", "usb-FTDI_FT232R_A50285BI-if00-port0"},
        {"\\\\.\\COM10", "COM10"},
        {"COM3", "COM3-port"},  // a device name on Windows, whatever follows it
        {"com3", "com3-port"},
        {"/tmp/b 1:x", "b_1_x"},
    };
    // The base is the output folder joined with the port's last name. Characters such as space and
    // colon become '_', so "/tmp/b 1:x" gives "b_1_x". COM3 and com3 get "-port" added while COM10
    // keeps its name.
    for (const auto &c : cases) {
        char base[kGangPathSize];
        ASSERT_TRUE(gangOutputBase(tmp.path.c_str(), c.port, base, sizeof base));
        EXPECT_EQ(std::string(base), tmp.path + "/" + c.base) << c.port;
    }
    // A port seen again gets a number.
    ASSERT_TRUE(writeFile(tmp.path + "/ttyUSB0.write.txt", ""));
    char base[kGangPathSize];
    EXPECT_TRUE(gangOutputBase(tmp.path.c_str(), "/dev/ttyUSB0", base, sizeof base));
    EXPECT_EQ(std::string(base), tmp.path + "/ttyUSB0-2");
    // A folder whose name leaves no room: no name, rather than a search
    // through names that all come out the same once cut.
    const std::string longDir = tmp.path + "/" + std::string(kGangPathSize, 'd');
    EXPECT_FALSE(gangOutputBase(longDir.c_str(), "/dev/ttyUSB0", base, sizeof base));
}

// ---- the screen -------------------------------------------------------------------------

// Ports as a session shows them: by-id names that differ only in the
// adapter's serial, every fifth failed, one failing while it runs.
struct Line {
    // The screen only reads image, ports and totals. Line builds them by hand so gangLayout can be
    // tested without running a session.
    gang_image_t image;
    std::vector<gang_port_t> ports;
    gang_totals_t totals;

    // With n = 8, port 3 is the only one where i % 5 == 3 and fails with 503 of 504 pages good.
    // Port 1 is turned into a running port with page 17 unanswered. That leaves totals of 6 OK, 1
    // failed and 1 running, and a yield of 6 / 7 = 85.7% over the finished boards.
    explicit Line(int n) : ports(static_cast<size_t>(n)) {
        // "%064d" pads the number to the 64 digits of a SHA-256 text.
        std::snprintf(image.sha256, sizeof image.sha256, "%064d", 7);
        image.given = "firmware-2026-12.chex";
        image.firmwarePages = 504;
        image.bootloaderPages = 8;
        for (int i = 0; i < n; ++i) {
            gang_port_t &p = ports[static_cast<size_t>(i)];
            p.used = true;
            std::snprintf(p.port, sizeof p.port, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A5%06d-if00-port0", i);
            std::snprintf(p.serialText, sizeof p.serialText, "PX3-%08d", i);
            p.pass = kGangPassWrite;
            p.events.total = 504;
            p.events.done = p.events.good = 504;
            p.state = kGangOk;
            if (i % 5 == 3) {
                p.state = kGangFailed;
                p.events.good = 503;
                // The reason reuses the port's index as the page number, so each failed port's
                // reason is unique and can be searched for.
                std::snprintf(p.reason, sizeof p.reason, "page %d refused by the board", i);
            }
            // Totals are counted before port 1 is changed. The block below moves the OK it was
            // counted as over to running, which keeps the sum equal to n.
            totals.ok += p.state == kGangOk ? 1 : 0;
            totals.failed += p.state == kGangFailed ? 1 : 0;
            if (i == 1) {
                --totals.ok;
                ++totals.running;
                p.state = kGangRunning;
                p.events.done = 200;
                p.events.good = 199;
                p.events.failedCount = 1;
                p.events.failedPages[0] = 17;
                std::snprintf(p.events.firstFailure, sizeof p.events.firstFailure, "unanswered");
            }
        }
    }
    // lines is static, so each call overwrites the rows of the last one. The rows are copied into
    // the returned vector before another layout can run. gangLayout returns how many rows it
    // filled, at most kGangMaxPorts + 16.
    std::vector<std::string> layout(int columns, int rows) {
        gang_screen_t s;
        s.image = &image;
        s.command = "write,verify";
        s.speed = 115200;
        s.columns = columns;
        s.rows = rows;
        s.totals = totals;
        static char lines[kGangMaxPorts + 16][1024];
        const int n = gangLayout(ports.data(), static_cast<int>(ports.size()), 10, &s, lines, kGangMaxPorts + 16);
        return std::vector<std::string>(lines, lines + n);
    }
};

TEST(GangScreen, TheTableFitsAndTellsThePortsApart) {
    // Each width lays out 8 ports in 24 rows, expecting two header lines, a column heading, eight
    // port rows and a totals line: 12 in all.
    for (const int columns : {80, 160}) {
        SCOPED_TRACE(columns);
        Line line(8);
        const std::vector<std::string> shown = line.layout(columns, 24);
        ASSERT_EQ(shown.size(), 2u + 1 + 8 + 1);
        // Every row must be strictly shorter than the terminal width, which leaves the last column
        // free.
        for (const std::string &l : shown) EXPECT_LT(l.size(), static_cast<size_t>(columns)) << l;
        EXPECT_TRUE(contains(shown[2], "RESULT")) << shown[2];
        std::vector<std::string> names;
        for (int i = 0; i < 8; ++i) {
            const std::string &row = shown[3 + static_cast<size_t>(i)];
            // The first word of each row is the port name as shown. After sorting, unique must
            // find no duplicates, so shortening at 80 columns still keeps the eight by-id names
            // apart.
            names.push_back(row.substr(0, row.find(' ')));
            // Both the failed port and the running port with a failed page must show "FAILED:
            // page" and must not show a bar that ends full.
            if (i % 5 == 3 || i == 1) {
                EXPECT_TRUE(contains(row, "FAILED: page")) << row;
                // No full bar on a failed row.
                EXPECT_FALSE(contains(row, "##]")) << row;
            } else {
                EXPECT_TRUE(row.ends_with("  OK")) << row;
            }
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << shown[3] << "\n" << shown[4];
        EXPECT_TRUE(contains(shown.back(), "8 boards: 6 OK, 1 failed, 1 running; yield 85.7%")) << shown.back();
        if (columns == 160) {
            // At 160 columns the whole by-id path fits, followed by two spaces of padding.
            EXPECT_TRUE(contains(shown[3], "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A5000000-if00-port0  "));
            // A full bar for a good board; the failing one's bar marked where its good pages end.
            const auto barOf = [](const std::string &row) {
                const size_t open = row.find('['), close = row.find(']');
                return open == std::string::npos || close == std::string::npos ? std::string()
                                                                               : row.substr(open + 1, close - open - 1);
            };
            const std::string full = barOf(shown[3]), failed = barOf(shown[4]);
            EXPECT_GE(full.size(), 10u) << shown[3];
            EXPECT_EQ(full, std::string(full.size(), '#')) << shown[3];
            EXPECT_EQ(failed.size(), full.size()) << shown[4];
            // The failing row's bar is as wide as the full one. Its first character that is not
            // '#' is the 'x', so the mark sits just after the part filled for good pages.
            EXPECT_EQ(failed.find('x'), failed.find_first_not_of('#')) << shown[4];
            EXPECT_NE(failed.find('x'), std::string::npos) << shown[4];
        }
    }
}

// Thirty-two ports cannot get a row each in 24 rows. The layout has to fit in 23 lines and still
// show every port as a tile.
TEST(GangScreen, MoreBoardsThanRowsShowEveryFailure) {
    Line line(32);
    const std::vector<std::string> shown = line.layout(80, 24);
    ASSERT_LE(shown.size(), 23u);
    std::string all;
    for (const std::string &l : shown) {
        EXPECT_LT(l.size(), 80u) << l;
        all += l + "\n";
    }
    for (int i = 0; i < 32; ++i) {
        char tile[32];
        // A tile is the end of the port name, from "A5" on, followed by FAIL or OK. The running
        // port 1, with its failed page, counts as FAIL.
        std::snprintf(tile, sizeof tile, "A5%06d %s", i, i % 5 == 3 || i == 1 ? "FAIL" : "OK");
        EXPECT_TRUE(contains(all, tile)) << tile << "\n" << all;
        if (i % 5 == 3) {
            EXPECT_TRUE(contains(all, "page " + std::to_string(i) + " refused by the board")) << all;
        }
    }
    // A failing board's page is told in the run's own words while it runs.
    EXPECT_TRUE(contains(all, "page 17: no answer from the board")) << all;
    // Fewer rows: the failures that do not fit are counted, the tiles still say FAIL.
    const std::vector<std::string> small = line.layout(80, 14);
    ASSERT_LE(small.size(), 13u);
    EXPECT_TRUE(contains(small[small.size() - 2], "more FAIL above")) << small[small.size() - 2];
}

TEST(GangScreen, NamesAreShortenedFromTheLeft) {
    const struct {
        const char *name;
        int width;
        const char *shown;
    } cases[] = {
        {"/dev/ttyUSB0", 12, "/dev/ttyUSB0"},
        {"/dev/ttyUSB0", 9, "..ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", 21, "..A50285BI-if00-port0"},
    };
    // The name keeps its right-hand end and gets ".." in front, so the result is exactly width
    // characters. For example, "/dev/ttyUSB0" at 9 becomes ".." plus the last 7 characters,
    // "ttyUSB0". A name already as short as the width is left whole.
    for (const auto &c : cases) {
        char out[128];
        gangShortName(c.name, c.width, out, sizeof out);
        EXPECT_STREQ(out, c.shown);
    }
}

// ---- the program ---------------------------------------------------------------------

// A terminal that tmux draws, with a program running in it.
struct Tmux {
    // This is the tmux command prefix, with a config of /dev/null so no user settings apply. It
    // uses a socket inside the test's folder, so the server is private to this test.
    std::vector<std::string> tmux;  // empty when there is no tmux
    explicit Tmux(const std::string &dir) {
        // The shell's "command -v" finds tmux on the PATH. Its trailing newline is stripped before
        // the path is used.
        std::string path = runProcess({"/bin/sh", "-c", "command -v tmux"}, 5000).out;
        while (!path.empty() && path.back() == '\n') path.pop_back();
        if (!path.empty()) tmux = {path, "-f", "/dev/null", "-S", dir + "/tmux.socket"};
    }
    ~Tmux() {
        // The private server and any session in it end with this object.
        if (!tmux.empty()) run({"kill-server"});
    }
    RunResult run(const std::vector<std::string> &args) const {
        std::vector<std::string> all = tmux;
        all.insert(all.end(), args.begin(), args.end());
        return runProcess(all, 10000);
    }
    // The session runs detached at the given size. After the program, "echo GANG-EXIT=$?" puts its
    // exit status on screen and "sleep 120" keeps the pane, so the last screen can still be
    // captured once the program has ended.
    void start(int columns, int rows, const std::string &command) const {
        run({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows),
             command + "; echo GANG-EXIT=$?; sleep 120"});
    }
    // capture-pane -p prints the pane's text. -e keeps the colour escape sequences, which the
    // colour check looks for.
    std::string screen(bool colour = false) const {
        return run(colour ? std::vector<std::string>{"capture-pane", "-p", "-e"}
                          : std::vector<std::string>{"capture-pane", "-p"})
            .out;
    }
    // The screen once it shows text (bounded by timeoutMs).
    std::string waitFor(const std::string &text, int timeoutMs) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string shown;
        // The screen is polled every 100 ms. If the text never appears, the last capture is
        // returned anyway, and callers check its content themselves.
        while (std::chrono::steady_clock::now() < deadline) {
            shown = screen();
            if (contains(shown, text)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return shown;
    }
};

// A terminal of columns x rows, the program run in it; the screen as it
// stands once the program has ended.  Empty when tmux is missing.
struct TmuxScreen {
    std::string screen;    // what the terminal shows
    std::string coloured;  // the same, with the colour controls
    // status stays -1 when tmux is missing or the exit line never shows up.
    int status = -1;
};

TmuxScreen runInTmux(const std::string &dir, int columns, int rows, const std::string &command, int timeoutMs) {
    TmuxScreen t;
    const Tmux tmux(dir);
    // Without tmux, an empty screen and a status of -1 are returned, which callers take as a
    // reason to skip.
    if (tmux.tmux.empty()) return t;
    tmux.start(columns, rows, command);
    t.screen = tmux.waitFor("GANG-EXIT=", timeoutMs);
    const size_t at = t.screen.find("GANG-EXIT=");
    if (at != std::string::npos) {
        // The offset of 10 skips the characters of "GANG-EXIT=", so atoi reads the status after
        // them.
        t.status = std::atoi(t.screen.c_str() + at + 10);
        // The coloured capture is taken only after the program has ended, so it shows the same
        // final screen as the plain one.
        t.coloured = tmux.screen(true);
    }
    return t;
}

// Boards on links in a temporary folder, each with its own serial number and
// faults; the boards answer at once (a pty without the line model): many line
// models on a busy two-CPU machine answer late now and then, and the pages
// that fail then are not what these tests look at.
class Gang : public ::testing::Test {
  protected:
    // Each test gets its own temporary folder, which holds the image, the board links and the
    // gang's output.
    TempDir tmp{"chexflash-gang"};
    const std::string dir = tmp.path;
    const std::string out = dir + "/out";
    std::string chex;
    // Every board started through startBoards is kept here so TearDown stops it. Boards started
    // into local variables have to be stopped by the test itself.
    std::vector<Boardsim> boards;

    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        // A four-page image made in SetUp is the default for every Gang test. A test may replace
        // it, as the interrupt test does.
        chex = makeImage(dir, 4);
        ASSERT_FALSE(chex.empty());
    }
    void TearDown() override {
        for (auto &b : boards) stopBoardsim(b);
    }

    // Board n's link, such as dir + "/b3", is the port name the gang is given.
    std::string link(int n) const { return dir + "/b" + std::to_string(n); }
    // With "PX3-%08d" the serial is 12 characters, which fits in 16 with its terminator.
    static std::string serial(int n) {
        char s[16];
        std::snprintf(s, sizeof s, "PX3-%08d", n);
        return s;
    }
    // Board n's faults: the fifth refuses page 2, the seventh is in its m168
    // bootloader, every tenth checks page 1 wrongly.
    static std::vector<std::string> faults(int n) {
        // The order of the checks decides a board's fault. n % 8 == 5 wins, then n % 8 == 7, then
        // n % 10 == 0. Board 13 refuses page 2, board 15 is in m168, and boards 10, 20 and 30 give
        // a bad checksum, since none of them is 5 or 7 mod 8.
        if (n % 8 == 5) return {"--refuse-write", "2"};
        if (n % 8 == 7) return {"--mode", "m168"};
        if (n % 10 == 0) return {"--bad-checksum", "1"};
        return {};
    }
    // This keeps the same order as faults, so each board's expected reason text matches its fault.
    // It gives "" for a board with no fault. Among 8 boards only 5 and 7 fail; among 32 boards, 11
    // fail.
    static std::string reason(int n) {
        if (n % 8 == 5) return "page 2 refused by the board";
        if (n % 8 == 7) return "m168";
        if (n % 10 == 0) return "page 1";
        return "";
    }
    // Boards are numbered from 1. where puts their links in another folder. Each board is pushed
    // before the assert, so a board that failed to start is still stopped in TearDown. ASSERT_GT
    // here ends only this helper, not the test.
    void startBoards(int count, const std::string &where = "") {
        for (int n = 1; n <= count; ++n) {
            std::vector<std::string> args = {"--serial", serial(n)};
            for (const auto &f : faults(n)) args.push_back(f);
            boards.push_back(
                startBoardsim(kBoardsim, where.empty() ? link(n) : where + "/b" + std::to_string(n), args));
            ASSERT_GT(boards.back().pid, 0) << "board " << n << " did not start";
        }
    }
    std::vector<std::string> gangArgs(int count) const {
        // Every port gets a write pass and then a verify pass at 115200 baud, with output under
        // out.
        std::vector<std::string> args = {kGang, "-c", "write,verify", "-f", chex, "-s", "115200", "--out", out};
        for (int n = 1; n <= count; ++n) args.push_back(link(n));
        return args;
    }
    // boards.jsonl holds one JSON record per line. json::parse throws on a line it cannot read,
    // which fails the test.
    std::vector<json> boardRecords() const {
        std::vector<json> records;
        for (const std::string &line : splitLines(readFile(out + "/boards.jsonl")))
            records.push_back(json::parse(line));
        return records;
    }
};

TEST_F(Gang, EightBoardsOnAPipeOneLineEachThenTheSummaryAndTheRecords) {
    startBoards(8);
    const std::string log = dir + "/runs.jsonl";
    std::vector<std::string> args = gangArgs(8);
    // --log goes to every run; the same port named twice, or through a link, is one port.
    fs::create_symlink(link(3), dir + "/by-id-3");
    // The log and meta options go straight after the program name. link(1) and by-id-3 are added
    // at the end, and both must be dropped with a message each, leaving 8 ports.
    args.insert(args.begin() + 1, {"--log", log, "--meta", "station=S1", "--meta", "lot=L42"});
    args.insert(args.end(), {link(1), dir + "/by-id-3"});
    const RunResult r = runProcess(args, kGangBound);
    ASSERT_FALSE(r.timedOut);
    // The status is 1 because boards 5 and 7 fail.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "chexflash-gang: " + link(1) + " is named twice: one port, flashed once\nchexflash-gang: " + dir +
                         "/by-id-3 is " + link(3) + ": one port, flashed once\n");
    const std::vector<std::string> lines = splitLines(r.out);
    // The expected output is two header lines, eight result lines, a blank line and five summary
    // lines. Of the summary lines only the totals and the output folder lines are checked.
    ASSERT_EQ(lines.size(), 2u + 8 + 1 + 5) << r.out;
    EXPECT_EQ(lines[0], "Image " + chex + ": 4 pages; write,verify at 115200 baud");
    EXPECT_TRUE(lines[1].starts_with("SHA-256 ")) << lines[1];
    // The hash follows the 8 characters of "SHA-256 ".
    const std::string sha = lines[1].substr(8);
    // One line per port as it finishes, in whatever order they finish.
    std::vector<std::string> done(lines.begin() + 2, lines.begin() + 10);
    // untimed puts "Ts" where each line's time was, as the expected lines show. Sorting by link
    // path then makes the check independent of the order in which boards finish.
    for (auto &l : done) l = untimed(l);
    std::sort(done.begin(), done.end());
    for (int n = 1; n <= 8; ++n) {
        const std::string &l = done[static_cast<size_t>(n - 1)];
        if (n == 5) {
            // Board 5 shows its write pass at 4/4: its four pages were handled, one refused, and
            // no verify pass followed.
            EXPECT_EQ(l, link(5) + "  " + serial(5) + "  write         4/4  Ts  FAILED: page 2 refused by the board");
        } else if (n == 7) {
            EXPECT_TRUE(l.starts_with(link(7) + "  ")) << l;
            EXPECT_TRUE(contains(l, "FAILED: ") && contains(l, "m168")) << l;
        } else {
            EXPECT_EQ(l, link(n) + "  " + serial(n) + "  verify        4/4  Ts  OK");
        }
    }
    EXPECT_EQ(lines[10], "");
    // Here every board has finished, so the yield is 6 / 8 = 75.0%.
    EXPECT_EQ(lines[11], "8 ports: 6 OK, 2 failed (yield 75.0%)");
    EXPECT_EQ(lines[15], "Output and records: " + out);

    // One record per board: its verdict, and the run records of its passes.
    const std::vector<json> records = boardRecords();
    ASSERT_EQ(records.size(), 8u);
    for (const json &b : records) {
        // link(0).size() - 1 is the length of dir + "/b", so atoi reads the board number after it.
        // For example, ".../b7" gives 7.
        const int n = std::atoi(b["port"].get<std::string>().c_str() + link(0).size() - 1);
        SCOPED_TRACE(b.dump());
        EXPECT_EQ(b["session"], records[0]["session"]);
        EXPECT_FALSE(b["host"].get<std::string>().empty());
        EXPECT_EQ(b["meta"], json({{"station", "S1"}, {"lot", "L42"}}));
        EXPECT_EQ(b["image"], chex);
        EXPECT_EQ(b["image_sha256"], sha);
        EXPECT_EQ(b["tries"], 1);
        // Board 7's serial is not checked.
        if (n != 7) {
            EXPECT_EQ(b["serial"], serial(n));
        }
        // A board that fails in its write pass has only that one run, and written is false.
        if (n == 5 || n == 7) {
            EXPECT_EQ(b["verdict"], "failed");
            EXPECT_TRUE(contains(b["reason"], reason(n)));
            EXPECT_EQ(b["written"], false);
            ASSERT_EQ(b["runs"].size(), 1u);
            continue;
        }
        EXPECT_EQ(b["verdict"], "ok");
        EXPECT_EQ(b["written"], true);
        EXPECT_EQ(b["verified"], true);
        ASSERT_EQ(b["runs"].size(), 2u);
        EXPECT_EQ(b["runs"][0]["pass"], "write");
        EXPECT_EQ(b["runs"][0]["record"]["pages_written"], json({0, 1, 2, 3}));
        EXPECT_EQ(b["runs"][1]["pass"], "verify");
        EXPECT_EQ(b["runs"][1]["record"]["pages_verified"], json({0, 1, 2, 3}));
        // The verify run's own record carries the serial number the board record reports.
        EXPECT_EQ(b["runs"][1]["record"]["serial_number"], b["serial_number"]);
    }
    // The question a line asks, answered from the board records alone.
    int answers = 0;
    for (const json &b : records) {
        if (b["serial"] != serial(4)) continue;
        ++answers;
        EXPECT_EQ(b["image"], chex);
        EXPECT_EQ(b["verified"], true);
    }
    EXPECT_EQ(answers, 1);
    const json summary = json::parse(readFile(out + "/summary.json"));
    EXPECT_EQ(summary["ok"], 6);
    EXPECT_EQ(summary["failed"], 2);
    // The summary's yield is the fraction 0.75, where the printed line shows a percentage.
    EXPECT_EQ(summary["yield"], 0.75);
    EXPECT_EQ(summary["list"].size(), 8u);
    const std::vector<std::string> csv = splitLines(readFile(out + "/summary.csv"));
    // The CSV holds a header line plus one row per board. Every row carries both meta values as
    // their own columns.
    ASSERT_EQ(csv.size(), 9u);
    EXPECT_TRUE(csv[0].starts_with("session,host,station,lot,time,port,serial,")) << csv[0];
    EXPECT_EQ(std::count_if(csv.begin(), csv.end(), [](const std::string &l) { return contains(l, ",S1,L42,"); }), 8);
    // chexflash's own records: eight writes, six verifies.
    EXPECT_EQ(splitLines(readFile(log)).size(), 8u + 6) << readFile(log);
}

// The last screen in a terminal of 80 x 24 and of 160 x 50, and 32 boards in
// 24 rows: every port's result shows, in colour unless NO_COLOR says not to.
TEST_F(Gang, TheLastScreenFitsTheTerminal) {
    // Only the first case asks for no colour, through NO_COLOR. The 32-board case is drawn as
    // tiles, since 24 rows cannot hold a row per board.
    const struct {
        int boards, columns, rows;
        bool colour;
    } cases[] = {{8, 80, 24, false}, {8, 160, 50, true}, {32, 80, 24, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.boards) + " boards in " + std::to_string(c.columns) + "x" +
                     std::to_string(c.rows));
        // The boards and the output folder of the last case are cleared, so each case starts with
        // fresh boards and an empty output folder.
        for (auto &b : boards) stopBoardsim(b);
        boards.clear();
        fs::remove_all(out);
        startBoards(c.boards);
        std::string command = c.colour ? "" : "NO_COLOR=1 ";
        // Each argument is put in single quotes so the shell in the pane passes paths through as
        // single words.
        for (const std::string &a : gangArgs(c.boards)) command += "'" + a + "' ";
        const TmuxScreen t = runInTmux(dir, c.columns, c.rows, command, kGangBound);
        if (t.status < 0 && t.screen.empty()) GTEST_SKIP() << "tmux is needed";
        EXPECT_EQ(t.status, 1) << t.screen;
        const std::vector<std::string> shown = splitLines(t.screen);
        for (const std::string &l : shown) EXPECT_LT(l.size(), static_cast<size_t>(c.columns)) << l;
        // Escape sequences appear in the coloured capture exactly when colour was allowed.
        EXPECT_EQ(contains(t.coloured, "\x1b["), c.colour);
        EXPECT_TRUE(contains(t.screen, "SHA-256 ")) << t.screen;
        EXPECT_TRUE(contains(t.screen, std::to_string(c.boards) + " boards: ")) << t.screen;
        for (int n = 1; n <= c.boards; ++n) {
            const bool fails = !reason(n).empty();
            const std::string name = "b" + std::to_string(n);
            bool found = false;
            for (const std::string &l : shown) {
                if (c.boards > 8) {
                    // Tiles: each board's state beside its name.
                    std::string single = " " + l + " ";
                    // Runs of spaces are squeezed to one, with a space added at each end. A tile
                    // such as "  b5   FAIL  " then reads " b5 FAIL ", and padding or the tile's
                    // place on the line does not matter.
                    for (size_t at; (at = single.find("  ")) != std::string::npos;) single.erase(at, 1);
                    found = found || contains(single, " " + name + (fails ? " FAIL " : " OK "));
                } else if (l.starts_with(link(n) + " ") || l.starts_with(name + " ")) {
                    found = true;
                    EXPECT_TRUE(contains(l, fails ? "  FAILED: " : "  OK")) << l;
                    if (fails) {
                        EXPECT_FALSE(contains(l, "##]")) << l;
                    }
                }
            }
            EXPECT_TRUE(found) << name << "\n" << t.screen;
            // Below a table, every failure with its reason; below tiles, as many as fit.
            if (fails && c.boards <= 8) {
                EXPECT_TRUE(contains(t.screen, reason(n))) << t.screen;
            }
        }
    }
}

TEST_F(Gang, NoBoardIsTouchedWithAnImageThatWouldFlashNothing) {
    startBoards(1);
    // A file whose name starts with '-' is an image like any other.
    fs::copy_file(chex, dir + "/-demo.chex");
    ASSERT_TRUE(writeFile(dir + "/empty.chex", ""));
    ASSERT_TRUE(writeFile(dir + "/README.md", "# chexflash\n\nA firmware loader.\n"));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-f", "-demo.chex"}, 0, ""},
        {{"-f", "empty.chex"},
         1,
         "chexflash-gang: empty.chex: holds no firmware page (pages 0 to 503): nothing to flash: no board is "
         "flashed\n"},
        {{"-f", "README.md"},
         1,
         "chexflash-gang: README.md: not a whole chex image: 3 line(s) rejected, 0 damaged page code(s): no board is "
         "flashed\n"},
        {{"-f", "-demo.chex", "--expect-sha256", std::string(64, 'a')}, 1, "its SHA-256 is "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        fs::remove_all(out);
        std::vector<std::string> args = {kGang, "-c", "write", "--out", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(link(1));
        // The gang runs in dir, so the relative image names resolve there.
        const RunResult r = runProcess(args, kGangBound, dir);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // An empty err in a case means nothing may appear on stderr. Otherwise the text must
        // appear in it.
        EXPECT_TRUE(c.err.empty() ? r.err.empty() : contains(r.err, c.err)) << r.err;
        // A refused image leaves no folder behind, and no board was spoken to.
        EXPECT_EQ(fs::exists(out), c.status == 0);
        if (c.status == 0) {
            EXPECT_TRUE(contains(r.out, "  OK\n")) << r.out;
        }
    }
}

TEST_F(Gang, InterruptStopsEveryRunAndSaysWhere) {
    // Boards that take 15 ms to program a page.
    for (int n = 1; n <= 2; ++n) {
        // Each board spends 15 ms on every page it programs.
        boards.push_back(startBoardsim(kBoardsim, link(n), {"--busy", "15", "--serial", serial(n)}));
        ASSERT_GT(boards.back().pid, 0);
    }
    // With 128 pages, a write takes at least 128 × 15 ms ≈ 1.9 s per board. That leaves time to
    // interrupt the gang while both boards are mid-write.
    chex = makeImage(dir, 128);
    ASSERT_FALSE(chex.empty());
    // runProcess calls this hook with the gang's pid. It polls both write logs every 50 ms, for up
    // to 200 tries or 10 s, until page 3 is OK on both. It then sends SIGINT, even if that never
    // showed.
    const auto interruptWhenWriting = [&](int pid) {
        // Once both passes are under way.
        for (int i = 0; i < 200; ++i) {
            const std::string a = readFile(out + "/b1.write.txt"), b = readFile(out + "/b2.write.txt");
            if (contains(a, "   3(OK)") && contains(b, "   3(OK)")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGINT);
    };
    const RunResult r = runProcess({kGang, "-c", "write", "-f", chex, "--out", out, link(1), link(2)}, kGangBound, "",
                                   {"", interruptWhenWriting});
    ASSERT_FALSE(r.timedOut);
    // 130 is the status the gang returns once it has been interrupted.
    EXPECT_EQ(r.status, 130) << r.out;
    for (int n = 1; n <= 2; ++n) {
        const std::string file = readFile(out + "/b" + std::to_string(n) + ".write.txt");
        EXPECT_TRUE(contains(file, "chexflash: interrupted (SIGINT) in the write pass at page ")) << file;
    }
    EXPECT_TRUE(contains(r.out, "interrupted in the write pass")) << r.out;
    EXPECT_TRUE(contains(r.out, "2 ports: 0 OK, 2 failed")) << r.out;
    // The last line tells how many ports were cut off and must be flashed again. Every board
    // record's verdict is "cut".
    EXPECT_TRUE(contains(r.out, "2 ports interrupted: flash them again\n")) << r.out;
    const std::vector<json> records = boardRecords();
    ASSERT_EQ(records.size(), 2u);
    for (const json &b : records) EXPECT_EQ(b["verdict"], "cut") << b.dump();
}

// A run that does not end in its time is stopped; a failed board is tried
// again, every try kept; a run inherits no file of the gang.  chexflash is
// played by a script beside a copy of the gang.
TEST_F(Gang, RunsThatHangAreStoppedAndFailedBoardsTriedAgain) {
    const std::string bin = dir + "/bin";
    fs::create_directories(bin);
    // A copy of the gang is placed beside the script named chexflash, and that script is what the
    // copy runs for each board.
    fs::copy_file(kGang, bin + "/chexflash-gang");
    ASSERT_TRUE(writeFile(bin + "/chexflash",
                          "#!/bin/sh\n"
                          "ls -l /proc/$$/fd\n"
                          "case \"$*\" in *hang*) exec sleep 60;; esac\n"
                          "exit 3\n"));
    // owner_all gives the owner read, write and execute, so the script can be run.
    fs::permissions(bin + "/chexflash", fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    // Two retries give three tries per port. The 1 s limit stops each hanging try long before its
    // 60 s sleep ends.
    const RunResult r = runProcess({bin + "/chexflash-gang", "-c", "write", "-f", chex, "--out", out, "--retries", "2",
                                    "--time-limit", "1", dir + "/hang", dir + "/fail"},
                                   kGangBound);
    ASSERT_FALSE(r.timedOut);
    // Three tries of the hanging port at 1 s each must finish far inside 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, dir + "/hang: stopped after ")) << r.out;
    EXPECT_TRUE(contains(r.out, "longer than a run may take (1 s)")) << r.out;
    EXPECT_TRUE(contains(r.out, dir + "/fail: chexflash ended with status 3 before its report")) << r.out;
    const std::vector<json> records = boardRecords();
    ASSERT_EQ(records.size(), 2u);
    for (const json &b : records) {
        SCOPED_TRACE(b.dump());
        const bool hang = b["port"] == dir + "/hang";
        // The run stopped for its time is tried again too.
        ASSERT_EQ(b["runs"].size(), 3u);
        EXPECT_EQ(b["tries"], 3);
        for (int i = 0; i < 3; ++i) {
            const json &run = b["runs"][static_cast<size_t>(i)];
            EXPECT_EQ(run["try"], i + 1);
            // Only a run stopped for its time has ended_by "time limit", and it has no exit
            // status. The failing run has status 3 and no ended_by.
            EXPECT_EQ(run["ended_by"], hang ? json("time limit") : json(nullptr));
            EXPECT_EQ(run["exit_status"], hang ? json(nullptr) : json(3));
            const std::string output = readFile(run["output"]);
            // What the run had open: the null device and its one pipe, nothing of the gang's.
            EXPECT_FALSE(contains(output, out + "/")) << output;
            size_t pipes = 0;
            // Every "pipe:[" entry in the listing is counted, and two are expected.
            for (size_t at = 0; (at = output.find("pipe:[", at)) != std::string::npos; ++at) ++pipes;
            EXPECT_EQ(pipes, 2u) << output;
        }
    }
    // Each try keeps its own output file, and the third try's name carries "try3".
    EXPECT_TRUE(fs::exists(out + "/fail.write.try3.txt"));
}

// --watch over a folder: a board present at the start is left alone and
// named; boards plugged in one after another are flashed once each; one
// pulled out in the middle of its write fails, and the next board on its port
// is flashed; the image changed on disk changes nothing the session flashes.
TEST_F(Gang, WatchFlashesEachBoardOnceAndKeepsItsImage) {
    const std::string places = dir + "/boards";
    fs::create_directory(places);
    const auto at = [&](const std::string &name) { return places + "/" + name; };
    // The "old" board is present before the gang starts. It must be reported as left alone and
    // never flashed.
    boards.push_back(startBoardsim(kBoardsim, at("old"), {"--serial", serial(9)}));
    ASSERT_GT(boards.back().pid, 0);

    // The gang runs on its own thread until interrupted. Its pid comes from runProcess's hook so
    // the main thread can send SIGINT at the end.
    std::atomic<int> gangPid{-1};
    RunResult r;
    std::thread gang([&] {
        r = runProcess({kGang, "--watch", "-c", "write", "-f", chex, "--out", out, places}, kGangBound, "",
                       {"", [&](int pid) { gangPid = pid; }});
    });
    // A file is polled every 25 ms for up to 400 tries, or 10 s, until it contains the text.
    const auto waitFor = [&](const std::string &file, const std::string &text) {
        for (int i = 0; i < 400; ++i) {
            if (contains(readFile(file), text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    };
    // The loop waits until the pid is known and the output folder exists, then waits another 300
    // ms before plugging in the first board.
    for (int i = 0; i < 400 && (gangPid < 0 || !fs::is_directory(out)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // b1, then b2 pulled out after its first page, then b2 again.
    Boardsim b = startBoardsim(kBoardsim, at("b1"), {"--serial", serial(1)});
    EXPECT_TRUE(waitFor(out + "/b1.write.events.jsonl", "\"event\":\"end\""));
    // The image on disk is doubled after b1's run. The 1200 ms wait gives the gang time to notice
    // the change before the next board.
    ASSERT_TRUE(writeFile(chex, readFile(chex) + readFile(chex)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    stopBoardsim(b);
    // A 300 ms wait per page keeps b2 in the middle of its write when it is stopped after its
    // first page event.
    b = startBoardsim(kBoardsim, at("b2"), {"--serial", serial(2), "--busy", "300"});
    EXPECT_TRUE(waitFor(out + "/b2.write.events.jsonl", "\"event\":\"page\""));
    stopBoardsim(b);
    EXPECT_TRUE(waitFor(out + "/b2.write.events.jsonl", "\"event\":\"end\""));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // A new board on the same b2 path gets "b2-2" as its output name, because b2's files already
    // exist.
    b = startBoardsim(kBoardsim, at("b2"), {"--serial", serial(3)});
    EXPECT_TRUE(waitFor(out + "/b2-2.write.events.jsonl", "\"event\":\"end\""));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stopBoardsim(b);
    if (gangPid > 0) kill(gangPid, SIGINT);
    gang.join();
    ASSERT_FALSE(r.timedOut);
    // The status is 1 because one board in the session failed.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::vector<std::string> lines;
    // The change of the image is said once, when the gang looks next.
    const std::string changed = chex + " has changed: this session goes on flashing the image it checked at its start";
    int told = 0;
    for (const std::string &l : splitLines(r.out)) {
        if (l == changed) {
            ++told;
        } else {
            lines.push_back(untimed(l));
        }
    }
    EXPECT_EQ(told, 1) << r.out;
    ASSERT_EQ(lines.size(), 11u) << r.out;
    EXPECT_EQ(lines[2], "Watching " + places + "; left alone: " + at("old"));
    EXPECT_EQ(lines[3], at("b1") + "  " + serial(1) + "  write         4/4  Ts  OK");
    EXPECT_TRUE(lines[4].starts_with(at("b2") + "  " + serial(2) + "  write ")) << lines[4];
    EXPECT_TRUE(contains(lines[4], "FAILED: ")) << lines[4];
    EXPECT_EQ(lines[5], at("b2") + "  " + serial(3) + "  write         4/4  Ts  OK");
    // Two of the three boards are OK, a yield of 2 / 3 = 66.7%.
    EXPECT_EQ(lines[7], "Totals: 3 boards: 2 OK, 1 failed (yield 66.7%)");
    const std::vector<json> records = boardRecords();
    ASSERT_EQ(records.size(), 3u);
    for (const json &rec : records) EXPECT_EQ(rec["image_sha256"], records[0]["image_sha256"]);
    // The third board's chexflash run loaded the session's image, not the doubled file on disk.
    EXPECT_EQ(records[2]["runs"][0]["record"]["image_sha256"], records[0]["image_sha256"]);
}

// --watch in a terminal: a failed board keeps its row when it is taken out,
// until the next board comes to its port; a good board's row goes with it;
// the screen is drawn anew for a smaller terminal.
TEST_F(Gang, WatchOnATerminalKeepsFailedRowsUntilTheNextBoard) {
    const Tmux tmux(dir);
    if (tmux.tmux.empty()) GTEST_SKIP() << "tmux is needed";
    const std::string places = dir + "/boards";
    fs::create_directory(places);
    // NO_COLOR keeps colour codes out of the plain captures that are compared below.
    std::string command = "NO_COLOR=1 ";
    for (const std::string &a : {kGang, std::string("--watch"), std::string("-c"), std::string("write"),
                                 std::string("-f"), chex, std::string("--out"), out, places})
        command += "'" + a + "' ";
    tmux.start(100, 30, command);
    // The empty session must say it is waiting and show zero totals before any board appears.
    std::string shown = tmux.waitFor("Waiting for boards on " + places + ": plug one in", 10000);
    ASSERT_TRUE(contains(shown, "0 boards: 0 OK, 0 failed, 0 running")) << shown;
    // The first board refuses page 1 and the second is good. The wait ends when both have
    // finished.
    Boardsim bad = startBoardsim(kBoardsim, places + "/b1", {"--serial", serial(1), "--refuse-write", "1"});
    Boardsim good = startBoardsim(kBoardsim, places + "/b2", {"--serial", serial(2)});
    shown = tmux.waitFor("2 boards: 1 OK, 1 failed, 0 running; yield 50.0%", 20000);
    EXPECT_TRUE(contains(shown, "FAILED: page 1 refused by the board")) << shown;
    stopBoardsim(bad);
    stopBoardsim(good);
    // Once both boards are removed, the failed board's row and reason stay on screen and the good
    // board's row is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    shown = tmux.screen();
    EXPECT_TRUE(contains(shown, serial(1))) << shown;
    EXPECT_TRUE(contains(shown, "FAILED: page 1 refused by the board")) << shown;
    EXPECT_FALSE(contains(shown, serial(2))) << shown;
    // The next board on the failed one's port takes its row.
    good = startBoardsim(kBoardsim, places + "/b1", {"--serial", serial(3)});
    // The totals still count the removed failed board, so they read 3 boards with 1 failed.
    shown = tmux.waitFor("3 boards: 2 OK, 1 failed, 0 running", 20000);
    EXPECT_TRUE(contains(shown, serial(3))) << shown;
    EXPECT_FALSE(contains(shown, serial(1))) << shown;
    EXPECT_FALSE(contains(shown, "FAILED")) << shown;
    // A smaller terminal: the screen is drawn again within it.
    tmux.run({"resize-window", "-x", "60", "-y", "20"});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    shown = tmux.screen();
    for (const std::string &l : splitLines(shown)) EXPECT_LT(l.size(), 60u) << l;
    EXPECT_TRUE(contains(shown, "3 boards: 2 OK")) << shown;
    const std::vector<std::string> lines = splitLines(shown);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.starts_with("PORT"); }), 1)
        << shown;
    // The Ctrl-C key in the pane ends the watch. The totals line and the exit status must then be
    // on screen.
    tmux.run({"send-keys", "C-c"});
    shown = tmux.waitFor("GANG-EXIT=", 20000);
    EXPECT_TRUE(contains(shown, "Totals: 3 boards: 2 OK, 1 failed (yield 66.7%)")) << shown;
    EXPECT_TRUE(contains(shown, "GANG-EXIT=1")) << shown;
    // Only this board is still running: bad was stopped above, and the first good board was
    // stopped before this variable was reused.
    stopBoardsim(good);
}

}  // namespace
