// The session's records in its output folder: one line of JSON per board in
// boards.jsonl as each board ends, with its final verdict and the run record
// of every chexflash run it took; summary.json and summary.csv at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "gang.h"
#include "platform/record_file.h"

namespace fs = std::filesystem;

namespace {

using json = nlohmann::ordered_json;

// Turns milliseconds since the epoch into UTC ISO 8601 text with milliseconds: 1234 gives whole
// second 1 and the ending ".234Z". Returns empty text when gmtime fails.
std::string isoTime(long long ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    char text[40] = "";
    if (const std::tm *utc = std::gmtime(&seconds)) {
        char day[32];
        std::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", utc);
        std::snprintf(text, sizeof text, "%s.%03dZ", day, static_cast<int>(ms % 1000));
    }
    return text;
}

std::string pathIn(const gang_session_t *s, const char *name) { return (fs::path(s->outDir) / name).string(); }

// Text as JSON takes it: bytes that are no UTF-8 show as U+FFFD.
std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Builds an object from the KEY=VALUE strings, each split at its first '=' (gangParseOptions
// ensured one exists past the first character): "lot=7=b" gives key "lot" with value "7=b". A key
// given twice keeps its first place and takes its last value.
json meta(const gang_options_t *o) {
    json m = json::object();
    for (int i = 0; i < o->metaCount; ++i) {
        const char *eq = std::strchr(o->meta[i], '=');
        m[std::string(o->meta[i], static_cast<size_t>(eq - o->meta[i]))] = eq + 1;
    }
    return m;
}

// The run record that the run's end event carries; null when it has none
// (a run that was killed, or did not start).
json runRecord(const char *eventsPath) {
    // Returns null at once when the events file cannot be opened, as for a run that never started.
    std::FILE *f = child_private_fopen(eventsPath, "rb");
    if (f == nullptr) return nullptr;
    // Static, to keep 256 KiB off the stack; a longer line arrives in pieces, and a piece that
    // does not parse is skipped.
    static char line[256 * 1024];
    json record = nullptr;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // A cheap text test, so that only lines that may carry a record are parsed.
        if (std::strstr(line, "\"record\"") == nullptr) continue;
        // Parsing without exceptions: a bad line comes back marked as discarded instead of
        // throwing.
        const json event = json::parse(line, nullptr, false);
        // When several end events carry a record, the last one in the file wins.
        if (!event.is_discarded() && event.is_object() && event.value("event", "") == "end" && event.contains("record"))
            record = event["record"];
    }
    std::fclose(f);
    return record;
}

// A board that is not OK reads "cut" when an interrupt stopped it, and "failed" otherwise.
const char *verdictOf(const gang_port_t *p) {
    if (p->state == kGangOk) return "ok";
    return p->cut ? "cut" : "failed";
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles each quote:
// a"b,c becomes "a""b,c".
std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string csvValue(const json &v) {
    if (v.is_null()) return "";
    if (v.is_string()) return csvField(v.get<std::string>());
    return csvField(dump(v));
}

}  // namespace

// Wall-clock time for the records, apart from the steady clock that durations are measured with.
long long gangUtcMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Keeps the options and the image as pointers, so both must outlive the session; outDir is copied,
// cut to the field's size.
void gangSessionInit(gang_session_t *s, const gang_options_t *o, const gang_image_t *img, const char *outDir) {
    s->options = o;
    s->image = img;
    std::snprintf(s->outDir, sizeof s->outDir, "%s", outDir);
    s->startedUtcMs = gangUtcMs();
    if (!child_host_name(s->host, sizeof s->host)) std::snprintf(s->host, sizeof s->host, "unknown");
    // The start in UTC, and a random part for sessions started in the same second.
    const std::time_t seconds = static_cast<std::time_t>(s->startedUtcMs / 1000);
    char stamp[24] = "";
    if (const std::tm *utc = std::gmtime(&seconds)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", utc);
    std::random_device random;
    // The UTC start stamp plus eight hex digits from two 16-bit random draws, so sessions started
    // in the same second are unlikely to share an id.
    std::snprintf(s->id, sizeof s->id, "%s-%04x%04x", stamp, random() & 0xFFFF, random() & 0xFFFF);
}

// Builds one JSON line for board p from its runs and their run records, and appends it to
// boards.jsonl. Returns false, with the path and reason in why, when the file cannot be opened or
// appended to.
bool gangWriteBoardRecord(const gang_session_t *s, const gang_port_t *p, char *why, int whySize) {
    const gang_options_t *o = s->options;
    const gang_image_t *img = s->image;
    json runs = json::array();
    json lastRecord = nullptr;
    bool written = false, verified = false;
    for (int i = 0; i < p->runCount; ++i) {
        const gang_run_t &r = p->runs[i];
        json run;
        run["pass"] = r.pass == kGangPassWrite ? "write" : "verify";
        run["try"] = r.attempt;
        run["output"] = r.output;
        run["events"] = r.events;
        // Null unless the run exited on its own with a status of 0 or more.
        run["exit_status"] = r.exitStatus >= 0 && r.signal == 0 && !r.killed ? json(r.exitStatus) : json(nullptr);
        // A run stopped by the time limit reads "time limit", and one killed otherwise reads
        // "force"; the time-limit check comes first.
        run["ended_by"] = r.bounded ? json("time limit") : r.killed ? json("force") : json(nullptr);
        // Rounded to milliseconds: 2.34567 s gives 2345.67 + 0.5, cut to 2346, so 2.346.
        run["duration_s"] = static_cast<double>(static_cast<long long>((r.ended - r.started) * 1000 + 0.5)) / 1000;
        run["record"] = runRecord(r.events);
        // The last run that has a record supplies port_by_id below.
        if (!run["record"].is_null()) lastRecord = run["record"];
        runs.push_back(run);
    }
    // The last try's passes tell what the board holds.
    for (int i = 0; i < p->runCount; ++i) {
        const gang_run_t &r = p->runs[i];
        if (r.attempt != p->attempt) continue;
        const json &rec = runs[static_cast<size_t>(i)]["record"];
        // A pass counts only if its run record says exit_status 0 and the board as a whole is OK,
        // so a passed write on a failed board still reads false.
        const bool passed = rec.is_object() && rec.value("exit_status", json(nullptr)) == json(0);
        if (r.pass == kGangPassWrite) written = passed && p->state == kGangOk;
        if (r.pass == kGangPassVerify) verified = passed && p->state == kGangOk;
    }
    json j;
    j["record"] = "board";
    j["session"] = s->id;
    j["host"] = s->host;
    j["meta"] = meta(o);
    j["time"] = isoTime(p->startedUtcMs);
    j["duration_s"] = static_cast<double>(static_cast<long long>((p->ended - p->started) * 1000 + 0.5)) / 1000;
    j["port"] = p->port;
    // Null when no run left a record.
    j["port_by_id"] = lastRecord.is_object() ? lastRecord.value("port_by_id", json(nullptr)) : json(nullptr);
    j["serial"] = p->serialText[0] != '\0' ? json(p->serialText) : json(nullptr);
    j["serial_number"] = p->serialHex[0] != '\0' ? json(p->serialHex) : json(nullptr);
    j["board_state"] = p->boardState[0] != '\0' ? json(p->boardState) : json(nullptr);
    j["command"] = o->command;
    j["image"] = img->given;
    j["image_sha256"] = img->sha256;
    j["image_pages"] = img->firmwarePages + img->bootloaderPages;
    j["image_copy"] = img->copy;
    j["verdict"] = verdictOf(p);
    j["reason"] = p->state == kGangOk ? json(nullptr) : json(p->reason);
    // Null, not false, when the command had no write, so "not asked" differs from "not done";
    // verified works the same way.
    j["written"] = o->write ? json(written) : json(nullptr);
    j["verified"] = o->verify ? json(verified) : json(nullptr);
    j["tries"] = p->attempt;
    j["runs"] = runs;
    // A compact dump with no indentation, so each board stays on one line of the file.
    const std::string line = dump(j) + "\n";
    const std::string path = pathIn(s, "boards.jsonl");
    char reason[256] = "";
    const record_file_t f = record_file_open(path.c_str(), reason, sizeof reason);
    bool ok = f != kRecordFileInvalid && record_file_append(f, line.data(), line.size(), reason, sizeof reason);
    // Closed whenever it was opened, whether or not the append worked.
    if (f != kRecordFileInvalid) record_file_close(f);
    if (!ok) std::snprintf(why, static_cast<size_t>(whySize), "%s: %s", path.c_str(), reason);
    return ok;
}

// Reads boards.jsonl back and keeps only this session's boards, since a folder given with --out
// may hold lines from other sessions. Then writes summary.json and summary.csv, and returns false
// with the path in why at the first file that cannot be written.
bool gangWriteSummary(const gang_session_t *s, const gang_totals_t *t, char *why, int whySize) {
    const gang_options_t *o = s->options;
    json boards = json::array();
    if (std::FILE *f = child_private_fopen(pathIn(s, "boards.jsonl").c_str(), "rb")) {
        // Static, to keep a megabyte off the stack.
        static char line[1024 * 1024];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            const json b = json::parse(line, nullptr, false);
            if (b.is_discarded() || !b.is_object() || b.value("session", "") != s->id) continue;
            json brief;
            // Only these fields of each board go into the list; a missing one becomes null.
            for (const char *key : {"time", "port", "serial", "serial_number", "verdict", "reason", "written",
                                    "verified", "tries", "duration_s"})
                brief[key] = b.value(key, json(nullptr));
            boards.push_back(brief);
        }
        std::fclose(f);
    }
    // The board count and the yield count only finished boards: ok plus failed.
    const int finished = t->ok + t->failed;
    json j;
    j["session"] = s->id;
    j["host"] = s->host;
    j["meta"] = meta(o);
    j["started"] = isoTime(s->startedUtcMs);
    j["ended"] = isoTime(gangUtcMs());
    j["command"] = o->command;
    // The speed text as a number: "19200" gives 19200.
    j["speed"] = std::atoi(o->speed);
    j["image"] = s->image->given;
    j["image_sha256"] = s->image->sha256;
    j["image_pages"] = s->image->firmwarePages + s->image->bootloaderPages;
    j["boards"] = finished;
    j["ok"] = t->ok;
    j["failed"] = t->failed;
    j["cut"] = t->cut;
    // The share of OK boards, rounded to four places: 2 of 3 gives 6666.67 + 0.5, cut to 6667, so
    // 0.6667. It is null when no board finished.
    j["yield"] = finished > 0 ? json(static_cast<double>(static_cast<long long>(1e4 * t->ok / finished + 0.5)) / 1e4)
                              : json(nullptr);
    j["board_records"] = "boards.jsonl";
    j["list"] = boards;

    const std::string jsonPath = pathIn(s, "summary.json");
    std::FILE *out = child_private_fopen(jsonPath.c_str(), "wb");
    // Indented by two spaces here, unlike the one-line board records.
    bool ok =
        out != nullptr && std::fputs((j.dump(2, ' ', false, json::error_handler_t::replace) + "\n").c_str(), out) >= 0;
    if (out != nullptr && std::fclose(out) != 0) ok = false;
    // When this file fails, summary.csv is not attempted.
    if (!ok) {
        std::snprintf(why, static_cast<size_t>(whySize), "%s: cannot be written", jsonPath.c_str());
        return false;
    }

    // One line per board, with the session's facts and every --meta key as columns.
    std::string csv = "session,host";
    const json m = meta(o);
    // The meta keys become columns in the order they were first given.
    for (const auto &item : m.items()) csv += "," + csvField(item.key());
    csv += ",time,port,serial,serial_number,image,image_sha256,verdict,reason,written,verified,tries,duration_s\n";
    for (const json &b : boards) {
        csv += csvField(s->id) + "," + csvField(s->host);
        // The session's meta values repeat on every row.
        for (const auto &item : m.items()) csv += "," + csvValue(item.value());
        for (const char *key : {"time", "port", "serial", "serial_number"}) csv += "," + csvValue(b[key]);
        csv += "," + csvField(s->image->given) + "," + s->image->sha256;
        for (const char *key : {"verdict", "reason", "written", "verified", "tries", "duration_s"})
            csv += "," + csvValue(b[key]);
        csv += "\n";
    }
    const std::string csvPath = pathIn(s, "summary.csv");
    out = child_private_fopen(csvPath.c_str(), "wb");
    // Counts as written only when every byte went out and the close below succeeds.
    ok = out != nullptr && std::fwrite(csv.data(), 1, csv.size(), out) == csv.size();
    if (out != nullptr && std::fclose(out) != 0) ok = false;
    if (!ok) std::snprintf(why, static_cast<size_t>(whySize), "%s: cannot be written", csvPath.c_str());
    return ok;
}
