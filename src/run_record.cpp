// The run record of --log FILE: filled as the run goes, written as one JSON
// line when it ends.
#include "run_record.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "flasher.h"
#include "platform/record_file.h"
#include "platform/serial_port.h"

namespace {

using json = nlohmann::ordered_json;

constexpr int kSerialLength = 12;
constexpr int kUnknown = -1;  // a step the run has not reached

struct run_record_t {
    bool active;  // --log given
    bool written;
    const char *logPath;  // borrowed from argv
    record_file_t file;
    int argc;  // the arguments the option scan sees
    char **argv;
    std::chrono::system_clock::time_point startTime;
    std::chrono::steady_clock::time_point startClock;

    bool imageRead;    // loaded, whole or not
    bool imageHashed;  // imageSha256 holds the hash of the bytes loaded
    char imageSha256[65];
    int firmwarePages;
    int bootloaderPages;
    int portResult;  // init_serialPort's result; 0 before the port
    bool hasPortById;
    char portById[256];
    int state;        // as getState gives it; 0 before the board
    int serialCount;  // bytes of the serial number; kUnknown before it is asked
    uint8_t serial[kSerialLength];
    int bootloader;  // 1 entered, 0 not; kUnknown before
    int erase;       // 1 confirmed, 0 not; kUnknown without a write pass
    int16_t pages[kPageVerdicts][kPageCount];
    int pageCounts[kPageVerdicts];
    int outOfSyncPage;  // kUnknown when none
    bool interrupted;
    int lateAnswers;     // answers that came after their window
    int latestAnswerMs;  // the latest of them, past its window
    int bytesOutOfTurn;  // bytes no command was owed
};

run_record_t runRecord = {};
uint8_t hashBuffer[64 * 1024];

void clearSteps() {
    runRecord.imageRead = runRecord.imageHashed = false;
    runRecord.firmwarePages = runRecord.bootloaderPages = 0;
    runRecord.portResult = 0;
    runRecord.hasPortById = false;
    runRecord.state = 0;
    runRecord.serialCount = kUnknown;
    runRecord.bootloader = kUnknown;
    runRecord.erase = kUnknown;
    for (int &n : runRecord.pageCounts) n = 0;
    runRecord.outOfSyncPage = kUnknown;
    runRecord.interrupted = false;
    runRecord.lateAnswers = runRecord.latestAnswerMs = runRecord.bytesOutOfTurn = 0;
}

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

bool isCommand(const char *word) { return command != nullptr && std::strcmp(command, word) == 0; }

// A few words on why the run failed; empty when it did not.
std::string failure(int status) {
    const run_record_t &r = runRecord;
    if (r.interrupted) return "interrupted";
    if (status == kExitOk) return "";
    if (command == nullptr) return "no command";
    if (fileName != nullptr && !r.imageRead) return "image not readable";
    if (r.portResult == 0) return fileName != nullptr ? "image refused" : "failed";
    if (r.portResult == -1) return "port not opened";
    if (r.portResult == -2) return "speed not set";
    if (r.state != kStateBoot && r.state != kStateTarvelin && r.state != kStateMan) return "board not recognised";
    if (!isCommand("write") && !isCommand("verify")) return "unknown command word";
    if (r.bootloader == 0) return "bootloader not entered";
    if (r.outOfSyncPage != kUnknown) return "out of sync";
    std::string why;
    const auto add = [&why](int count, const char *what) {
        if (count == 0) return;
        if (!why.empty()) why += ", ";
        why += std::to_string(count) + " " + what;
    };
    if (r.erase == 0) why = "erase of page 503 not confirmed";
    add(r.pageCounts[static_cast<int>(page_verdict_t::refused)], "page(s) refused");
    add(r.pageCounts[static_cast<int>(page_verdict_t::unanswered)], "page(s) unanswered");
    add(r.pageCounts[static_cast<int>(page_verdict_t::bad_reply)], "page(s) with a bad reply");
    add(r.pageCounts[static_cast<int>(page_verdict_t::out_of_turn)], "page(s) not known to be written (bytes out of turn)");
    add(r.pageCounts[static_cast<int>(page_verdict_t::checksum_failure)], "checksum failure(s)");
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

std::string recordLine(int status) {
    const run_record_t &r = runRecord;
    json args = json::array();
    for (int i = 0; i < r.argc; ++i) args.push_back(r.argv[i] != nullptr ? r.argv[i] : "");
    char serial[2 * kSerialLength + 1] = "";
    for (int i = 0; i < r.serialCount; ++i) std::snprintf(serial + 2 * i, 3, "%02X", r.serial[i]);
    const bool boardSeen = r.state != 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.startClock).count();
    const std::string why = failure(status);

    json j;
    j["time"] = isoTime(r.startTime);
    j["version"] = CHEXFLASH_VERSION;
    j["command"] = orNull(command != nullptr, command != nullptr ? command : "");
    j["argv"] = args;
    j["port"] = rs232.port;
    j["port_by_id"] = orNull(r.hasPortById, r.portById);
    j["speed"] = rs232.baudrate;
    j["image"] = orNull(fileName != nullptr, fileName != nullptr ? fileName : "");
    j["image_sha256"] = orNull(r.imageHashed, r.imageSha256);
    j["firmware_pages"] = orNull(r.imageRead, r.firmwarePages);
    j["bootloader_pages"] = orNull(r.imageRead, r.bootloaderPages);
    j["board_state"] = orNull(boardSeen, stateName(r.state));
    j["serial_number"] = orNull(r.serialCount != kUnknown, serial);
    j["bootloader_entered"] = orNull(r.bootloader != kUnknown, r.bootloader == 1);
    j["erase_confirmed"] = orNull(r.erase != kUnknown, r.erase == 1);
    j["pages_written"] = pageList(page_verdict_t::written);
    j["pages_refused"] = pageList(page_verdict_t::refused);
    j["pages_unanswered"] = pageList(page_verdict_t::unanswered);
    j["pages_bad_reply"] = pageList(page_verdict_t::bad_reply);
    j["pages_out_of_turn"] = pageList(page_verdict_t::out_of_turn);
    j["pages_verified"] = pageList(page_verdict_t::verified);
    j["checksum_failures"] = pageList(page_verdict_t::checksum_failure);
    j["out_of_sync_page"] = orNull(r.outOfSyncPage != kUnknown, r.outOfSyncPage);
    j["exit_status"] = orNull(status != kUnknown, status);
    j["failure"] = orNull(!why.empty(), why);
    j["duration_s"] = static_cast<double>(static_cast<long long>(seconds * 1000 + 0.5)) / 1000;
    j["interrupted"] = r.interrupted;
    j["late_answers"] = r.lateAnswers;
    j["latest_answer_ms"] = orNull(r.lateAnswers > 0, r.latestAnswerMs);
    j["bytes_out_of_turn"] = r.bytesOutOfTurn;
    // Names and paths are bytes to the system; what is no UTF-8 shows as U+FFFD.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// A run that ends by some other way than recordExit still leaves a record,
// with its status unknown.
void writeAtExit() {
    if (!runRecord.active || runRecord.written) return;
    recordExit(kUnknown);
}

}  // namespace

int recordStart(int *argc, char *argv[]) {
    clearSteps();
    const char *path = nullptr;
    int kept = 0;
    for (int i = 0; i < *argc; ++i) {
        const char *arg = argv[i];
        if (i > 0 && arg != nullptr && std::strncmp(arg, "--log", 5) == 0 && (arg[5] == '\0' || arg[5] == '=')) {
            if (arg[5] == '=') {
                path = arg + 6;
            } else if (i + 1 < *argc && argv[i + 1] != nullptr) {
                path = argv[++i];
            } else {
                std::fprintf(stderr, "chexflash: --log needs the name of the file to append the run record to\n");
                return kExitUsage;
            }
            continue;
        }
        argv[kept++] = argv[i];
    }
    for (int i = kept; i < *argc; ++i) argv[i] = nullptr;
    *argc = kept;
    runRecord.argc = kept;
    runRecord.argv = argv;
    runRecord.startTime = std::chrono::system_clock::now();
    runRecord.startClock = std::chrono::steady_clock::now();
    if (path == nullptr) return -1;
    if (path[0] == '\0') {
        std::fprintf(stderr, "chexflash: --log needs the name of the file to append the run record to\n");
        return kExitUsage;
    }
    char reason[256] = "";
    runRecord.file = record_file_open(path, reason, sizeof reason);
    if (runRecord.file == kRecordFileInvalid) {
        std::fprintf(stderr, "chexflash: %s: %s: the run record cannot be kept there\n", path, reason);
        return kExitFailure;
    }
    runRecord.logPath = path;
    runRecord.active = true;
    std::atexit(writeAtExit);
    return -1;
}

void recordImage(std::FILE *stream) {
    runRecord.imageRead = stream != nullptr;
    runRecord.imageHashed = runRecord.active && stream != nullptr && hashStream(stream, runRecord.imageSha256);
    runRecord.firmwarePages = presentPages(kFirmwarePages);
    runRecord.bootloaderPages = presentPages(kPageCount) - runRecord.firmwarePages;
}

void recordPort(int result) {
    runRecord.portResult = result;
    runRecord.hasPortById =
        runRecord.active && serial_port_by_id(rs232.port, runRecord.portById, sizeof runRecord.portById);
}

void recordState(int state) { runRecord.state = state; }

void recordSerialNumber(const uint8_t *bytes, int count) {
    runRecord.serialCount = count < 0 ? 0 : (count > kSerialLength ? kSerialLength : count);
    std::memcpy(runRecord.serial, bytes, static_cast<std::size_t>(runRecord.serialCount));
}

void recordBootloader(bool entered) { runRecord.bootloader = entered ? 1 : 0; }

void recordErase(bool confirmed) { runRecord.erase = confirmed ? 1 : 0; }

void recordPage(int page, page_verdict_t verdict) {
    const int v = static_cast<int>(verdict);
    if (runRecord.pageCounts[v] < kPageCount)
        runRecord.pages[v][runRecord.pageCounts[v]++] = static_cast<int16_t>(page);
}

void recordOutOfSync(int page) { runRecord.outOfSyncPage = page; }

void recordLateAnswer(int lateMs) {
    ++runRecord.lateAnswers;
    if (lateMs > runRecord.latestAnswerMs) runRecord.latestAnswerMs = lateMs;
}

void recordOutOfTurn(int bytes) { runRecord.bytesOutOfTurn += bytes; }

int recordExit(int status) {
    if (!runRecord.active || runRecord.written) return status;
    runRecord.written = true;
    const std::string line = recordLine(status);
    char reason[256] = "";
    const bool ok = record_file_append(runRecord.file, line.data(), line.size(), reason, sizeof reason);
    record_file_close(runRecord.file);
    runRecord.file = kRecordFileInvalid;
    if (ok) return status;
    std::fflush(stdout);
    std::fprintf(stderr, "chexflash: %s: %s: the run record was not written\n", runRecord.logPath, reason);
    return status == kExitOk ? kExitFailure : status;
}

int recordInterrupted(int status) {
    runRecord.interrupted = true;
    return recordExit(status);
}
