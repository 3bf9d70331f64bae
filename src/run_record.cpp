// The run record of --log FILE: filled as the run goes, written as one JSON
// line when it ends.  The same steps go to the event stream of --events PATH
// as they happen.
#include "run_record.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "board_layout.h"
#include "interface.h"
#include "platform/record_file.h"
#include "platform/serial_port.h"
#include "platform/sha256.h"
#include "run_events.h"

namespace {

using json = nlohmann::ordered_json;

constexpr int kSerialLength = 12;
constexpr int kUnknown = -1;  // a step the run has not reached
constexpr int kMaxNotes = 8;
constexpr int kTextSize = 192;

struct run_record_t {
    bool active;  // --log given
    bool written;
    const char *logPath;  // borrowed from argv
    const char *command;  // the command word given; null for none
    const char *port;
    int speed;
    record_file_t file;
    int argc;  // the arguments the option scan sees
    char **argv;
    std::chrono::system_clock::time_point startTime;
    std::chrono::steady_clock::time_point startClock;
    bool started;           // the start event is out
    const char *imagePath;  // as given, "-" for standard input; null for none

    bool imageRead;    // loaded, whole or not
    bool imageHashed;  // imageSha256 holds the hash of the bytes loaded
    bool imageWhole;
    char imageSha256[65];
    int firmwarePages;
    int bootloaderPages;
    int portResult;  // init_serialPort's result; 0 before the port
    bool hasPortById;
    char portById[256];
    bool portGone;
    int state;        // as getState gives it; 0 before the board
    int serialCount;  // bytes of the serial number; kUnknown before it is asked
    uint8_t serial[kSerialLength];
    int bootloader;               // 1 entered, 0 not; kUnknown before
    int erase;                    // 1 confirmed, 0 not; kUnknown without a write pass
    const pass_position_t *pass;  // the pass's position; null before a pass
    int16_t pages[kPageVerdicts][kPageCount];
    int pageCounts[kPageVerdicts];
    int failedPages;  // pages of the pass that failed
    int firstFailedPage;
    page_verdict_t firstFailedVerdict;
    int firstFailedReply;  // the bytes of its answer; kUnknown when not told
    int outOfSyncPage;     // kUnknown when none
    bool interrupted;
    int lateAnswers;     // answers that came after their window
    int latestAnswerMs;  // the latest of them, past its window
    int bytesOutOfTurn;  // bytes no command was owed
    char notes[kMaxNotes][kTextSize];
    int noteCount;
    char failure[kTextSize];  // why the run failed, as the step that decided it told
};

run_record_t runRecord = {};
uint8_t hashBuffer[64 * 1024];

void clearSteps() {
    runRecord.started = false;
    runRecord.imagePath = nullptr;
    runRecord.imageRead = runRecord.imageHashed = runRecord.imageWhole = false;
    runRecord.firmwarePages = runRecord.bootloaderPages = 0;
    runRecord.portResult = 0;
    runRecord.hasPortById = false;
    runRecord.portGone = false;
    runRecord.state = 0;
    runRecord.serialCount = kUnknown;
    runRecord.bootloader = kUnknown;
    runRecord.erase = kUnknown;
    runRecord.pass = nullptr;
    for (int &n : runRecord.pageCounts) n = 0;
    runRecord.failedPages = 0;
    runRecord.firstFailedPage = kUnknown;
    runRecord.outOfSyncPage = kUnknown;
    runRecord.interrupted = false;
    runRecord.lateAnswers = runRecord.latestAnswerMs = runRecord.bytesOutOfTurn = 0;
    runRecord.noteCount = 0;
    runRecord.failure[0] = '\0';
}

// Whether anything keeps what the run does: a log or an event stream.
bool kept() { return runRecord.active || eventsOn(); }

// The SHA-256 in hex of the bytes the image was loaded from.  Only a stream
// that goes back to its start (a file) is read again: from a pipe or a FIFO
// the bytes are gone, and opening the path anew could wait for a writer.
bool hashStream(std::FILE *f, char hex[65]) {
    if (std::fseek(f, 0, SEEK_SET) != 0) return false;
    sha256_state_t sha;
    sha256_begin(&sha);
    std::size_t n = 0;
    while ((n = std::fread(hashBuffer, 1, sizeof hashBuffer, f)) > 0) sha256_add(&sha, hashBuffer, n);
    const bool readWhole = std::ferror(f) == 0;
    uint8_t digest[32];
    if (!sha256_end(&sha, digest) || !readWhole) return false;
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return true;
}

json orNull(bool known, const json &value) { return known ? value : json(nullptr); }

// A text that may not be there: null when it is not.
json textOrNull(const char *text) { return text != nullptr ? json(text) : json(nullptr); }

const char *stateName(int state) {
    switch (state) {
        case kStateBoot:
            return "BOOT";
        case kStateTarvelin:
            return "TARVELIN";
        case kStateMan:
            return "MAN";
        case kStateM168:
            return "M168";
        default:
            return "UNKNOWN";
    }
}

bool recognised(int state) { return state == kStateBoot || state == kStateTarvelin || state == kStateMan; }

const char *passName(const pass_position_t &pass) { return pass.stage == run_stage_t::write_pass ? "write" : "verify"; }

// The first failed page of the pass, in words.
std::string pageFailure() {
    const run_record_t &r = runRecord;
    const std::string page = "page " + std::to_string(r.firstFailedPage);
    if (r.firstFailedVerdict == page_verdict_t::checksum_failure) {
        if (r.firstFailedReply == 0) return page + ": no answer from the board";
        if (r.firstFailedReply > 0 && r.firstFailedReply < 4) return page + ": short reply";
        if (r.firstFailedReply == 4) return page + ": checksum differs";
    }
    const char *words = verdictInfo(r.firstFailedVerdict).failure;
    return page + (words != nullptr ? words : " failed");
}

// What failed in the pass, from its erase and its pages; empty when nothing
// did.
std::string passFailure() {
    const run_record_t &r = runRecord;
    std::string why;
    if (r.erase == 0) why = "no answer from the board to the erase of page 503";
    if (r.failedPages > 0) {
        if (why.empty()) {
            why = pageFailure();
            if (r.failedPages > 1) why += " (" + std::to_string(r.failedPages - 1) + " more page(s) failed)";
        } else {
            why += " (" + std::to_string(r.failedPages) + " page(s) failed)";
        }
    }
    return why;
}

// Why the run failed, in words an operator understands; empty when it did
// not fail.
std::string failure(int status) {
    const run_record_t &r = runRecord;
    if (r.interrupted) {
        if (r.pass != nullptr) {
            return std::string("interrupted in the ") + passName(*r.pass) + " pass, " + std::to_string(r.pass->done) +
                   " of " + std::to_string(r.pass->total) + " pages done";
        }
        return "interrupted before any page was sent";
    }
    if (status == kExitOk) return "";
    if (r.failure[0] != '\0') return r.failure;
    const std::string why = passFailure();
    return why.empty() ? "failed" : why;
}

json pageList(page_verdict_t verdict) {
    const int v = static_cast<int>(verdict);
    json list = json::array();
    for (int i = 0; i < runRecord.pageCounts[v]; ++i) list.push_back(runRecord.pages[v][i]);
    return list;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    char text[40] = "";
    if (const std::tm *utc = std::gmtime(&seconds)) {
        char day[32];
        std::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", utc);
        std::snprintf(text, sizeof text, "%s.%03dZ", day, static_cast<int>(ms));
    }
    return text;
}

// The serial number's bytes in hex, with `gap` between two of them.
std::string serialHex(const char *gap) {
    std::string hex;
    for (int i = 0; i < runRecord.serialCount; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", runRecord.serial[i]);
        if (i > 0) hex += gap;
        hex += byte;
    }
    return hex;
}

// The serial number as text: a byte that is no printable ASCII shows as '?'.
// Null when no byte came.
json serialText() {
    if (runRecord.serialCount <= 0) return nullptr;
    std::string text;
    for (int i = 0; i < runRecord.serialCount; ++i) {
        const uint8_t c = runRecord.serial[i];
        text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return text;
}

json recordObject(int status) {
    const run_record_t &r = runRecord;
    json args = json::array();
    for (int i = 0; i < r.argc; ++i) args.push_back(r.argv[i] != nullptr ? r.argv[i] : "");
    const bool boardSeen = r.state != 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.startClock).count();
    const std::string why = failure(status);
    json notes = json::array();
    for (int i = 0; i < r.noteCount; ++i) notes.push_back(r.notes[i]);

    json j;
    j["time"] = isoTime(r.startTime);
    j["version"] = CHEXFLASH_VERSION;
    j["command"] = textOrNull(r.command);
    j["argv"] = args;
    j["port"] = textOrNull(r.port);
    j["port_by_id"] = orNull(r.hasPortById, r.portById);
    j["speed"] = r.speed;
    j["image"] = textOrNull(r.imagePath);
    j["image_sha256"] = orNull(r.imageHashed, r.imageSha256);
    j["image_whole"] = orNull(r.imageRead, r.imageWhole);
    j["firmware_pages"] = orNull(r.imageRead, r.firmwarePages);
    j["bootloader_pages"] = orNull(r.imageRead, r.bootloaderPages);
    j["board_state"] = orNull(boardSeen, stateName(r.state));
    j["serial_number"] = orNull(r.serialCount != kUnknown, serialHex(""));
    j["serial_text"] = r.serialCount == kUnknown ? json(nullptr) : serialText();
    j["bootloader_entered"] = orNull(r.bootloader != kUnknown, r.bootloader == 1);
    j["erase_confirmed"] = orNull(r.erase != kUnknown, r.erase == 1);
    for (const page_verdict_info_t &v : kPageVerdictTable) j[v.listKey] = pageList(v.verdict);
    j["out_of_sync_page"] = orNull(r.outOfSyncPage != kUnknown, r.outOfSyncPage);
    j["port_gone"] = r.portGone;
    j["exit_status"] = orNull(status != kUnknown, status);
    j["failure"] = orNull(!why.empty(), why);
    j["duration_s"] = static_cast<double>(static_cast<long long>(seconds * 1000 + 0.5)) / 1000;
    j["interrupted"] = r.interrupted;
    j["late_answers"] = r.lateAnswers;
    j["latest_answer_ms"] = orNull(r.lateAnswers > 0, r.latestAnswerMs);
    j["bytes_out_of_turn"] = r.bytesOutOfTurn;
    j["notes"] = notes;
    return j;
}

// The start event, once, before any other: with what is known when it goes.
void startEvents() {
    if (runRecord.started || !eventsOn()) return;
    runRecord.started = true;
    const char *file = runRecord.imagePath;
    json e;
    e["command"] = textOrNull(runRecord.command);
    e["file"] = textOrNull(file);
    e["port"] = textOrNull(runRecord.port);
    e["speed"] = runRecord.speed;
    e["pid"] = record_process_id();
    e["version"] = CHEXFLASH_VERSION;
    eventWrite("start", e);
}

void event(const char *name, const json &fields) {
    if (!eventsOn()) return;
    startEvents();
    eventWrite(name, fields);
}

void boardEvent() {
    event("board", {{"state", stateName(runRecord.state)},
                    {"serial_hex", serialHex(" ")},
                    {"serial", runRecord.serialCount == kUnknown ? json(nullptr) : serialText()}});
}

// Whether the port is gone; says so on standard error, once, when it is.
bool portGone() {
    if (runRecord.portGone) return true;
    if (runRecord.portResult <= 0 || serial_port_present(runRecord.port)) return false;
    runRecord.portGone = true;
    char text[kTextSize];
    std::snprintf(text, sizeof text, "%s is gone: the port disappeared during the run (its adapter unplugged?)",
                  runRecord.port);
    recordNote(text);
    return true;
}

constexpr char kPortGone[] = "the port is gone (its adapter unplugged?)";

// Why the port did not open, in words for an operator.
void describePortFailure(int result, char *why, std::size_t size) {
    if (result == -2) {
        if (BaudStateUnreadable()) {
            std::snprintf(why, size, "the line settings of the port cannot be read");
        } else {
            std::snprintf(why, size, "the port does not take %d baud", runRecord.speed);
        }
        return;
    }
    char text[128] = "";
    switch (serial_last_error(text, sizeof text)) {
        case serial_error_t::no_device:
            std::snprintf(why, size, "the port does not exist");
            break;
        case serial_error_t::permission:
            std::snprintf(why, size, "no permission to open the port");
            break;
        case serial_error_t::busy:
            std::snprintf(why, size, "the port is in use by another program");
            break;
        case serial_error_t::not_a_port:
            std::snprintf(why, size, "not a serial port");
            break;
        default:
            std::snprintf(why, size, "the port cannot be opened: %s", text);
            break;
    }
}

// Takes `option` PATH (or `option`=PATH) out of the argument vector, wherever
// it stands; the last one counts.  False when one lacks its path.
bool takeOption(int *argc, char *argv[], const char *option, const char **path) {
    const std::size_t n = std::strlen(option);
    bool whole = true;
    int kept = 0;
    for (int i = 0; i < *argc; ++i) {
        const char *arg = argv[i];
        if (i > 0 && arg != nullptr && std::strncmp(arg, option, n) == 0 && (arg[n] == '\0' || arg[n] == '=')) {
            if (arg[n] == '=') {
                *path = arg + n + 1;
            } else if (i + 1 < *argc && argv[i + 1] != nullptr) {
                *path = argv[++i];
            } else {
                whole = false;
            }
            continue;
        }
        argv[kept++] = argv[i];
    }
    for (int i = kept; i < *argc; ++i) argv[i] = nullptr;
    *argc = kept;
    return whole && (*path == nullptr || (*path)[0] != '\0');
}

// A run that ends by some other way than recordExit still leaves a record,
// with its status unknown.
void writeAtExit() {
    if (runRecord.written) return;
    recordExit(kUnknown);
}

}  // namespace

int recordStart(int *argc, char *argv[]) {
    clearSteps();
    runRecord.startTime = std::chrono::system_clock::now();
    runRecord.startClock = std::chrono::steady_clock::now();
    const char *logPath = nullptr;
    const char *eventsPath = nullptr;
    const bool logWhole = takeOption(argc, argv, "--log", &logPath);
    const bool eventsWhole = takeOption(argc, argv, "--events", &eventsPath);
    runRecord.argc = *argc;
    runRecord.argv = argv;
    if (!logWhole) {
        std::fprintf(stderr, "chexflash: --log needs the name of the file to append the run record to\n");
        return kExitUsage;
    }
    if (!eventsWhole) {
        std::fprintf(stderr, "chexflash: --events needs the path to write the run's events to\n");
        return kExitUsage;
    }
    if (logPath != nullptr) {
        char reason[256] = "";
        runRecord.file = record_file_open(logPath, reason, sizeof reason);
        if (runRecord.file == kRecordFileInvalid) {
            std::fprintf(stderr, "chexflash: %s: %s: the run record cannot be kept there\n", logPath, reason);
            return kExitFailure;
        }
        runRecord.logPath = logPath;
        runRecord.active = true;
    }
    if (eventsPath != nullptr && !eventsOpen(eventsPath)) {
        record_file_close(runRecord.file);
        runRecord.file = kRecordFileInvalid;
        runRecord.active = false;
        return kExitFailure;
    }
    if (kept()) std::atexit(writeAtExit);
    return -1;
}

void recordImageSource(const char *path) {
    runRecord.imagePath = path;
    startEvents();
}

void recordOptions(const char *command, const char *port, int speed) {
    runRecord.command = command;
    runRecord.port = port;
    runRecord.speed = speed;
}

void recordImage(std::FILE *stream, bool whole, int firmwarePages, int bootloaderPages) {
    runRecord.imageRead = stream != nullptr;
    runRecord.imageHashed = kept() && stream != nullptr && hashStream(stream, runRecord.imageSha256);
    runRecord.imageWhole = stream != nullptr && whole;
    runRecord.firmwarePages = firmwarePages;
    runRecord.bootloaderPages = bootloaderPages;
    if (stream == nullptr) return;
    event("image", {{"path", runRecord.imagePath != nullptr ? runRecord.imagePath : ""},
                    {"sha256", orNull(runRecord.imageHashed, runRecord.imageSha256)},
                    {"pages", runRecord.firmwarePages + runRecord.bootloaderPages},
                    {"firmware_pages", runRecord.firmwarePages},
                    {"whole", runRecord.imageWhole}});
}

void recordPort(int result) {
    runRecord.portResult = result;
    runRecord.hasPortById = kept() && serial_port_by_id(runRecord.port, runRecord.portById, sizeof runRecord.portById);
    if (result > 0) {
        event("port", {{"opened", true}});
        return;
    }
    char why[kTextSize] = "";
    if (result < 0) describePortFailure(result, why, sizeof why);
    recordFailure("%s", why);
    event("port", {{"opened", false}, {"reason", why}});
}

void recordState(int state) {
    runRecord.state = state;
    if (recognised(state)) return;
    if (portGone()) recordFailure("%s", kPortGone);
    // Its serial number is not asked for: the board is told of now.
    boardEvent();
}

void recordSerialNumber(const uint8_t *bytes, int count) {
    runRecord.serialCount = count < 0 ? 0 : (count > kSerialLength ? kSerialLength : count);
    std::memcpy(runRecord.serial, bytes, static_cast<std::size_t>(runRecord.serialCount));
    boardEvent();
}

void recordBootloader(bool entered) {
    runRecord.bootloader = entered ? 1 : 0;
    if (!entered && portGone()) {
        recordFailure("%s", kPortGone);
    } else if (!entered) {
        recordFailure("the board (found in %s) did not enter its bootloader", stateName(runRecord.state));
    }
    event("bootloader", {{"entered", entered}});
}

void recordPass(const pass_position_t *pass) {
    runRecord.pass = pass;
    event("pass", {{"pass", passName(*pass)}, {"total", pass->total}});
}

void recordErase(bool confirmed) {
    runRecord.erase = confirmed ? 1 : 0;
    event("erase", {{"confirmed", confirmed}});
}

void recordPage(int page, page_verdict_t verdict, int replyBytes) {
    run_record_t &r = runRecord;
    const page_verdict_info_t &info = verdictInfo(verdict);
    const int v = static_cast<int>(verdict);
    if (r.pageCounts[v] < kPageCount) r.pages[v][r.pageCounts[v]++] = static_cast<int16_t>(page);
    const bool ok = info.ok;
    if (!ok && r.failedPages++ == 0) {
        r.firstFailedPage = page;
        r.firstFailedVerdict = verdict;
        r.firstFailedReply = replyBytes;
    }
    if (!eventsOn()) return;
    startEvents();
    char members[192];
    std::snprintf(members, sizeof members,
                  "\"pass\":\"%s\",\"page\":%d,\"verdict\":\"%s\",\"ok\":%s,\"done\":%d,\"total\":%d",
                  passName(*r.pass), page, info.key, ok ? "true" : "false", r.pass->done, r.pass->total);
    eventWriteMembers("page", members);
}

void recordOutOfSync(int page) {
    runRecord.outOfSyncPage = page;
    if (portGone()) {
        recordFailure("%s at page %d", kPortGone, page);
    } else {
        recordFailure("page %d: no answer from the board to its address (out of sync)", page);
    }
}

void recordLateAnswer(int lateMs) {
    ++runRecord.lateAnswers;
    if (lateMs > runRecord.latestAnswerMs) runRecord.latestAnswerMs = lateMs;
}

void recordOutOfTurn(int bytes) { runRecord.bytesOutOfTurn += bytes; }

void recordNote(const char *text) {
    std::fflush(stdout);
    std::fprintf(stderr, "chexflash: %s\n", text);
    if (runRecord.noteCount < kMaxNotes) {
        std::snprintf(runRecord.notes[runRecord.noteCount++], kTextSize, "%s", text);
    }
    event("note", {{"text", text}});
}

void recordFailure(const char *format, ...) {
    if (runRecord.failure[0] != '\0') return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(runRecord.failure, sizeof runRecord.failure, format, args);
    va_end(args);
}

int recordExit(int status) {
    if (runRecord.written || !kept()) return status;
    runRecord.written = true;
    const json record = recordObject(status);
    int final = status;
    json why = record["failure"];
    if (runRecord.active) {
        const std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        char reason[256] = "";
        const bool ok = record_file_append(runRecord.file, line.data(), line.size(), reason, sizeof reason);
        record_file_close(runRecord.file);
        runRecord.file = kRecordFileInvalid;
        if (!ok) {
            std::fflush(stdout);
            std::fprintf(stderr, "chexflash: %s: %s: the run record was not written\n", runRecord.logPath, reason);
            if (status == kExitOk) {
                final = kExitFailure;
                why = std::string("the run record was not written: ") + reason;
            }
        }
    }
    if (eventsOn()) {
        startEvents();
        if (final != kExitOk && why.is_null()) why = "failed";
        eventWrite("end", {{"exit_status", orNull(final != kUnknown, final)},
                           {"ok", final == kExitOk},
                           {"reason", why},
                           {"record", record}});
        eventsClose();
    }
    return final;
}

int recordInterrupted(int status) {
    runRecord.interrupted = true;
    return recordExit(status);
}
