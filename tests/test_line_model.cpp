// Whole runs over the virtual-time line, adapter and board (support/line_model.h):
// a row for each class of fault in which an answer can be taken for another
// command's, then a fixed set of generated scenarios.  Every run is checked
// against what the board really did; a row whose outcome is determined also
// expects its exact page verdicts and status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "line_model.h"

namespace {

// The file is read whole in binary mode, so its CR LF line endings reach the loader unchanged.
std::string demoImage() {
    std::ifstream in(DEMO_CHEX, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The demo image: firmware pages 0, 1, 288 and 289, bootloader page 504.
const std::string &demo() {
    // The static local reads the file once for the whole process, so the c_str pointer that demoAt
    // stores in a scenario stays valid for every run.
    static const std::string text = demoImage();
    return text;
}

// A row names a scenario, fills it through setUp, and fixes only the outcomes it can predict.
struct Row {
    const char *name;
    void (*setUp)(line_scenario_t &);
    int status;            // expected exit status; -1 when not determined
    const char *verdicts;  // what follows the pass's heading; null when not determined
};

void demoAt(line_scenario_t &s, uint32_t speed) {
    s.chex = demo().c_str();
    s.speed = speed;
}

// Replaces the scenario's page list with the given pages, in order.
void pages(line_scenario_t &s, std::initializer_list<int> list) {
    s.pageCount = 0;
    for (const int p : list) s.pages[s.pageCount++] = p;
}

void delayText(line_scenario_t &s, const char *text, uint32_t ms) {
    s.port.delays[s.port.delayCount++] = virtual_delay_t{0, ms, text};
}

// Each page index is right-aligned to four characters and followed by its verdict, for the four
// demo firmware pages.
const char kAllOk[] = "   0(OK)   1(OK) 288(OK) 289(OK)";

const Row kRows[] = {
    // 1. A page's data programmed into another page.
    {"garbage_then_dropped_address",
     [](line_scenario_t &s) {
         demoAt(s, 19200);
         s.port.faults.garbageCount = 1;
         s.port.faults.garbagePage = 288;
         s.port.faults.dropAddressPage = 289;
     },
     1, nullptr},
    {"garbage_on_503_then_dropped_address_0",
     [](line_scenario_t &s) {
         demoAt(s, 19200);
         s.port.faults.garbageCount = 1;
         s.port.faults.garbagePage = 503;
         s.port.faults.dropAddressPage = 0;
     },
     -1, nullptr},
    {"busy_then_dropped_address",
     [](line_scenario_t &s) {
         demoAt(s, 115200);
         s.port.busyMs = 100;
         s.port.faults.dropAddressPage = 289;
     },
     0, kAllOk},
    {"busy_adapter_dropped_address",
     [](line_scenario_t &s) {
         // This row sets no chex text and takes its pages from the list below instead of the demo
         // image.
         s.speed = 19200;
         pages(s, {0, 1, 288, 412});
         s.port.busyMs = 73;
         s.port.adapterMs = 16;
         s.port.faults.dropAddressPage = 412;
     },
     0, "   0(OK)   1(OK) 288(OK) 412(OK)"},
    // 2. A page the board refused.
    {"garbage_then_refused",
     [](line_scenario_t &s) {
         demoAt(s, 19200);
         s.port.faults.garbageCount = 1;
         s.port.faults.garbagePage = 289;
         s.port.faults.writeReplyPage = 289;
         s.port.faults.writeReply = 'N';
     },
     1, nullptr},
    {"busy_refused",
     [](line_scenario_t &s) {
         demoAt(s, 19200);
         s.port.busyMs = 100;
         s.port.faults.writeReplyPage = 1;
         s.port.faults.writeReply = 'N';
     },
     1, "   0(OK)   1(Huston ...!) 288(OK) 289(OK)"},
    // 3. Success before the board has written the last page.
    {"busy",
     [](line_scenario_t &s) {
         demoAt(s, 19200);
         s.port.busyMs = 100;
     },
     0, kAllOk},
    {"busy_then_silent",
     [](line_scenario_t &s) {
         demoAt(s, 19200);
         s.port.busyMs = 100;
         s.port.faults.silentFrom = 10;  // the last page's write
     },
     1, "   0(OK)   1(OK) 288(OK) 289(no answer)"},
    // 4. "(OK)" from another command's byte.
    {"busy_write_reply",
     [](line_scenario_t &s) {
         s.speed = 57600;
         pages(s, {0, 1, 288, 289, 374});
         s.port.busyMs = 116;
         s.port.faults.writeReplyPage = 374;
         // A reply byte that is neither acceptance nor refusal is printed raw after "something
         // bad:", as the expected verdict shows with 0xA5.
         s.port.faults.writeReply = 0xA5;
     },
     1, "   0(OK)   1(OK) 288(OK) 289(OK) 374something bad:\xA5"},
    // 5. A slow board, written and verified correctly.
    {"slow_board_write",
     [](line_scenario_t &s) {
         demoAt(s, 19200);
         s.port.busyMs = 250;
     },
     0, kAllOk},
    {"late_answers_write",
     [](line_scenario_t &s) {
         demoAt(s, 115200);
         s.port.faults.replyDelayMs = 40;
     },
     0, kAllOk},
    {"late_answers_verify",
     [](line_scenario_t &s) {
         demoAt(s, 115200);
         s.verify = true;
         // The verify listing also includes bootloader page 504, and it ends with the
         // failed-checksum count instead of per-page verdicts.
         s.holdsMask = 0xFF;
         s.port.faults.replyDelayMs = 40;
     },
     0, "   0   1 288 289 504\t\nNumber of failed checksum: 0\r\n"},
    {"split_checksums_verify",
     [](line_scenario_t &s) {
         demoAt(s, 115200);
         s.verify = true;
         s.holdsMask = 0xFF;
         s.port.adapterMs = 16;
         s.port.splitReply = kVirtualEveryReply;
         s.port.splitAfter = 1;
         s.port.splitGapMs = 20;
     },
     0, "   0   1 288 289 504\t\nNumber of failed checksum: 0\r\n"},
    // 6. Detection: a late answer is its own probe's.
    {"tarvelin_late_serial_number",
     [](line_scenario_t &s) {
         demoAt(s, 115200);
         s.port.mode = board_mode_t::tarvelin;
         delayText(s, "mci", 60);
     },
     0, kAllOk},
    {"man_late_menu_answer",
     [](line_scenario_t &s) {
         demoAt(s, 115200);
         s.port.mode = board_mode_t::man;
         delayText(s, "mxc", 30);
     },
     0, kAllOk},
    {"host_stalls",
     [](line_scenario_t &s) {
         demoAt(s, 115200);
         s.port.mode = board_mode_t::tarvelin;
         s.port.busyMs = 5;
         s.port.stalls[s.port.stallCount++] = virtual_stall_t{1, 40};
         s.port.stalls[s.port.stallCount++] = virtual_stall_t{30, 40};
         s.port.stalls[s.port.stallCount++] = virtual_stall_t{90, 40};
     },
     0, kAllOk},
    // The host held up inside the write of an address: the answer is there
    // when the call returns, and is still the address's own.
    {"host_held_up_inside_address_writes",
     [](line_scenario_t &s) {
         demoAt(s, 19200);
         s.port.addressWriteStallMs = 10;
     },
     0, kAllOk},
};

// Makes gtest print a row by its name instead of dumping its bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// The scenario starts default-constructed, and the row's setUp changes only what its fault needs.
line_scenario_t scenarioOf(const Row &row) {
    line_scenario_t s;
    row.setUp(s);
    return s;
}

// The text after the pass's heading.
std::string verdicts(const line_scenario_t &s, const std::string &out) {
    // The heading depends on the pass. If it is missing, "(no pass)" is returned so the comparison
    // fails with readable text instead of an empty string.
    const std::string head = s.verify ? "Verify Flash:\r\nPage Idx:\r\n" : "Write Flash:\r\nPage Idx:\r\n";
    const std::size_t at = out.find(head);
    return at == std::string::npos ? "(no pass)" : out.substr(at + head.size());
}

class LineModelClasses : public ::testing::TestWithParam<Row> {};

// Every row must finish with no invariant violation; status and verdicts are compared only when
// the row fixes them.
TEST_P(LineModelClasses, EveryVerdictIsTheBoardsOwn) {
    const Row &row = GetParam();
    const line_scenario_t s = scenarioOf(row);
    const line_outcome_t outcome = lineModelRun(s);
    // Scenario text, output and wire trace go into each failure message, so a failure can be
    // diagnosed from the log alone.
    const std::string context = lineScenarioText(s) + "\noutput:\n" + outcome.out + "\nwire:\n" + lineModelWire();
    EXPECT_EQ(outcome.violation, "") << context;
    if (row.status >= 0) {
        EXPECT_EQ(outcome.status, row.status) << context;
    }
    if (row.verdicts != nullptr) {
        EXPECT_EQ(verdicts(s, outcome.out), row.verdicts) << context;
    }
}

// Each instance is named after its row, so a failing row is identified by name.
INSTANTIATE_TEST_SUITE_P(Rows, LineModelClasses, ::testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// The run record agrees with standard output and the status.  The record is
// written once a process, so each run keeps it in a child of its own.
void recordAgrees(const Row &row) {
    // mkstemp creates a unique file that is closed at once, because lineModelRun writes the record
    // by path. Exit status 3 marks a missing temporary file, distinct from 1 for a disagreement.
    char path[] = "/tmp/line_model_record_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::_Exit(3);
    close(fd);
    const line_scenario_t s = scenarioOf(row);
    const line_outcome_t outcome = lineModelRun(s, path);
    std::ifstream in(path);
    std::string line;
    // Only the first line is read, since a run writes one record.
    std::getline(in, line);
    unlink(path);
    // Parsing without exceptions turns a malformed line into a discarded value, which is reported
    // as "no record".
    const auto record = nlohmann::json::parse(line, nullptr, false);
    std::string wrong;
    if (record.is_discarded()) wrong = "no record: " + line;
    // Each later check runs only while wrong is still empty, so the first disagreement found is
    // the one reported.
    if (wrong.empty() && record["exit_status"] != outcome.status) wrong = "exit_status " + record["exit_status"].dump();
    // Each page verdict printed is in the record's list of its kind.
    const struct {
        const char *field;
        const char *verdict;
    } kLists[] = {{"pages_written", "(OK)"},
                  {"pages_refused", "(Huston ...!)"},
                  {"pages_unanswered", "(no answer)"},
                  {"pages_bad_reply", "something bad:"},
                  {"pages_out_of_turn", "(out of turn)"}};
    for (const auto &list : kLists) {
        if (!wrong.empty()) break;
        nlohmann::json pages = nlohmann::json::array();
        // Every page from 0 to 511 is searched in its printed form, for example "   5(OK)" or "
        // 288(OK)". The list is built in ascending order, so the record must list the same pages
        // in that order to compare equal.
        for (int page = 0; page < 512; ++page) {
            char shown[40];
            std::snprintf(shown, sizeof shown,
                          page < 10    ? "   %d%s"
                          : page < 100 ? "  %d%s"
                                       : " %d%s",
                          page, list.verdict);
            if (outcome.out.find(shown) != std::string::npos) pages.push_back(page);
        }
        if (record[list.field] != pages) wrong = std::string(list.field) + " " + record[list.field].dump();
    }
    // The serial number is checked only for successful runs. The record's hex string is split into
    // pairs, "0A1B" becoming " 0A 1B", and an odd last character is dropped.
    if (wrong.empty() && outcome.status == 0) {
        const std::string serial =
            record["serial_number"].is_string() ? record["serial_number"].get<std::string>() : "";
        std::string shown;
        for (std::size_t i = 0; i + 1 < serial.size(); i += 2) shown += " " + serial.substr(i, 2);
        if (serial.empty() || outcome.out.find("Serial number:" + shown + "\r\n") == std::string::npos) {
            wrong = "serial_number " + serial;
        }
    }
    if (!wrong.empty()) {
        std::fprintf(stderr, "record disagrees: %s\n%s\n", wrong.c_str(), line.c_str());
        std::_Exit(1);
    }
    // The child exits directly with its verdict as the status that EXPECT_EXIT checks, skipping
    // destructors and exit handlers.
    std::_Exit(0);
}

// Only these rows are checked, and each runs in its own death-test child because a process writes
// one record.
TEST(LineModelRecord, AgreesWithOutputAndStatus) {
    for (const char *name : {"busy", "busy_refused", "busy_then_silent", "busy_write_reply",
                             "garbage_then_dropped_address", "tarvelin_late_serial_number"}) {
        for (const Row &row : kRows) {
            if (std::string(row.name) != name) continue;
            EXPECT_EXIT(recordAgrees(row), ::testing::ExitedWithCode(0), "") << row.name;
        }
    }
}

// A deterministic stream of fuzz inputs (splitmix64).
uint64_t nextRandom(uint64_t *state) {
    // The state advances by a fixed increment on each call and is then mixed, so one seed always
    // yields the same sequence.
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

TEST(LineModelSeeds, NoScenarioBreaksAnInvariant) {
    constexpr int kScenarios = 20000;
    constexpr int kShown = 5;
    // The fixed seed gives the same twenty thousand scenarios on every run, so a broken one can be
    // reproduced by its number.
    uint64_t state = 2023;
    int broken = 0;
    std::string shown;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kScenarios; ++i) {
        uint8_t input[48];
        // Six 64-bit draws fill the 48 input bytes, low byte first.
        for (std::size_t k = 0; k < sizeof input; k += 8) {
            const uint64_t r = nextRandom(&state);
            for (std::size_t j = 0; j < 8 && k + j < sizeof input; ++j) input[k + j] = static_cast<uint8_t>(r >> 8 * j);
        }
        line_scenario_t s;
        lineScenarioDecode(input, sizeof input, &s);
        const line_outcome_t outcome = lineModelRun(s);
        if (outcome.violation.empty()) continue;
        // Every broken scenario is counted, but only the first five are described, to keep the
        // failure message short.
        if (++broken <= kShown)
            shown += "scenario " + std::to_string(i) + ": " + lineScenarioText(s) + "\n  " + outcome.violation + "\n";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The throughput is printed, not checked, so a slow machine does not fail the test.
    std::printf("%d scenarios in %.2f s: %.0f a second, %d broke an invariant\n", kScenarios, seconds,
                kScenarios / seconds, broken);
    EXPECT_EQ(broken, 0) << shown;
}

}  // namespace
