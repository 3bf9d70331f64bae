// What became of one page in a pass, and everything said about it: the text
// the pass prints after the page's index, the key of the event stream and of
// the run record, the words of a failure (in the record, the event stream and
// the gang's display alike), and whether the page failed.  A
// verdict is added here, in the enum and its row, and nowhere else.
#pragma once

#include <cstdint>
#include <iterator>

enum class page_verdict_t : uint8_t {
    written,           // write pass: "(OK)"
    refused,           // write pass: the board answered 'N'
    unanswered,        // write pass: no answer
    bad_reply,         // write pass: any other answer
    out_of_turn,       // write pass: bytes that no command was owed came in its exchange
    verified,          // verify pass: the checksum matched
    checksum_failure,  // verify pass: it did not, or the reply was short
};

struct page_verdict_info_t {
    page_verdict_t verdict;
    bool verify;          // a verdict of the verify pass (else of the write pass)
    bool ok;              // the page is done; any other verdict fails the run
    const char *text;     // printed after the page's index
    bool textTakesByte;   // the board's answer byte follows the text
    const char *key;      // the event stream's "verdict"
    const char *listKey;  // the run record's list of the pages with this verdict
    const char *failure;  // after "page N" in the run's failure; null when ok
};

// In the order of page_verdict_t, which is the order of the lists in the run
// record.
inline constexpr page_verdict_info_t kPageVerdictTable[] = {
    {page_verdict_t::written, false, true, "(OK)", false, "written", "pages_written", nullptr},
    {page_verdict_t::refused, false, false, "(Huston ...!)", false, "refused", "pages_refused",
     " refused by the board"},
    {page_verdict_t::unanswered, false, false, "(no answer)", false, "unanswered", "pages_unanswered",
     ": no answer from the board"},
    {page_verdict_t::bad_reply, false, false, "something bad:", true, "bad_reply", "pages_bad_reply",
     ": bad reply from the board"},
    {page_verdict_t::out_of_turn, false, false, "(out of turn)", false, "out_of_turn", "pages_out_of_turn",
     ": bytes out of turn from the board, not known to be written"},
    {page_verdict_t::verified, true, true, "", false, "verified", "pages_verified", nullptr},
    {page_verdict_t::checksum_failure, true, false, "chksum error \r\n", false, "checksum_failure", "checksum_failures",
     ": checksum differs or reply short"},
};

constexpr int kPageVerdicts = static_cast<int>(std::size(kPageVerdictTable));

// Indexed by page_verdict_t, with failure words for exactly the verdicts
// that fail the run.
constexpr bool verdictTableSound() {
    for (int i = 0; i < kPageVerdicts; ++i) {
        if (static_cast<int>(kPageVerdictTable[i].verdict) != i) return false;
        if (kPageVerdictTable[i].ok != (kPageVerdictTable[i].failure == nullptr)) return false;
    }
    return true;
}
static_assert(verdictTableSound(), "kPageVerdictTable is indexed by page_verdict_t, failure words for each failure");

constexpr const page_verdict_info_t &verdictInfo(page_verdict_t verdict) {
    return kPageVerdictTable[static_cast<int>(verdict)];
}
