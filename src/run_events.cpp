// The event stream: lines written as they come, to a file, a FIFO or a pipe.
// A reader that stops reading holds the run up for a bounded time only: the
// stream is then given up, once, and the run goes on.
#include "run_events.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/record_file.h"

namespace {

constexpr int kReaderWaitMs = 5000;  // for a FIFO's reader to come
constexpr int kRoomWaitMs = 10000;   // for the reader to take a line

struct events_t {
    record_file_t file = kRecordFileInvalid;
    const char *path = nullptr;  // borrowed from argv
};
events_t events;

char lineBuffer[512];

void writeLine(const char *data, std::size_t len) {
    if (events.file == kRecordFileInvalid) return;
    char reason[256] = "";
    if (record_stream_write(events.file, data, len, kRoomWaitMs, reason, sizeof reason)) return;
    std::fflush(stdout);
    std::fprintf(stderr, "chexflash: %s: %s: no more events are written\n", events.path, reason);
    eventsClose();
}

}  // namespace

bool eventsOpen(const char *path) {
    eventsClose();
    char reason[256] = "";
    events.file = record_stream_open(path, kReaderWaitMs, reason, sizeof reason);
    if (events.file == kRecordFileInvalid) {
        std::fprintf(stderr, "chexflash: %s: %s: the run's events cannot be written there\n", path, reason);
        return false;
    }
    events.path = path;
    return true;
}

bool eventsOn() { return events.file != kRecordFileInvalid; }

void eventWrite(const char *name, const nlohmann::ordered_json &fields) {
    if (!eventsOn()) return;
    nlohmann::ordered_json line;
    line["v"] = kEventsVersion;
    line["event"] = name;
    for (const auto &[key, value] : fields.items()) line[key] = value;
    // Names and paths are bytes to the system; what is no UTF-8 shows as U+FFFD.
    const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    writeLine(text.data(), text.size());
}

void eventWriteMembers(const char *name, const char *members) {
    if (!eventsOn()) return;
    const int n =
        std::snprintf(lineBuffer, sizeof lineBuffer, "{\"v\":%d,\"event\":\"%s\",%s}\n", kEventsVersion, name, members);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof lineBuffer) writeLine(lineBuffer, static_cast<std::size_t>(n));
}

void eventsClose() {
    if (events.file != kRecordFileInvalid) record_file_close(events.file);
    events.file = kRecordFileInvalid;
}
