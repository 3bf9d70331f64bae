// Fuzz target: whole runs of the loader over the virtual-time line, adapter
// and board (line_model.h), each checked against what the board did.  A
// broken invariant aborts with the scenario, the reason and the wire on
// standard error.
//
// The input, one byte a field (missing bytes read as 0):
//   speed and adapter   speed 9600, 19200, 38400, 57600, 115200 or 2400 (b % 6),
//                       adapter latency 0, 1, 2 or 16 ms (b / 6 % 4)
//   mode and command    bits 0-1 the board's mode (boot, tarvelin, man, m168),
//                       bit 2 verify instead of write, bit 3 the board holds
//                       old firmware (write)
//   busy                0 below 96, else up to 300 ms a page erased or programmed
//   reply delay         0 below 192, else b - 192 ms before every answer
//   pages               1 + (b & 127) % 5 pages follow, each one byte choosing from
//                       0 1 2 17 18 255 256 288 289 300 374 412 502 503 504 511;
//                       bit 7 adds page 503
//   data seed           the pages' data
//   holds               verify: bit i, the i-th page is on the board already
//   faults              b % 4 faults follow, three bytes each: the kind (b % 11:
//                       garbage, drop-address once, always, refuse-write,
//                       write-reply, write-extra, silent-from, short checksum,
//                       bad checksum, drop-erase, vanish-after) and two
//                       arguments; a page is one of the image's or 503
//   delays              b % 4 answers come late, two bytes each: which answer
//                       (counted from 0; 240 and up: the answer to S., mxc.
//                       or mci., by b % 3), how many ms
//   split               bit 7 set: an answer split (bit 6 every answer, else
//                       answer b & 63), then after how many bytes (1 + b % 4)
//                       and the gap (b % (25 - the adapter's latency) ms: bytes
//                       of one answer further apart than the read time-out
//                       are two answers to the host)
//   stalls              b % 4 host wake-ups come late, three bytes each: which
//                       wake-up (16 bits), 3 + b % 60 ms
#include <cstdio>
#include <cstdlib>

#include "line_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    line_scenario_t s;
    lineScenarioDecode(data, size, &s);
    const line_outcome_t outcome = lineModelRun(s);
    if (!outcome.violation.empty()) {
        std::fprintf(stderr, "scenario: %s\nstatus %d: %s\noutput:\n%s\nwire:\n%s", lineScenarioText(s).c_str(),
                     outcome.status, outcome.violation.c_str(), outcome.out.c_str(), lineModelWire().c_str());
        std::abort();
    }
    return 0;
}
