// The line settings on Windows: the program's settings mapped to the DCB and
// back.  Applying them reads the port's DCB afresh and changes only the
// members they name, so every other member (fBinary, XonLim, EofChar, ...)
// goes back as the port gave it.
#include <windows.h>

#include <cstddef>
#include <cstring>

#include "serial_port_win32.h"

namespace {

bool readDcb(serial_handle_t h, DCB *dcb) {
    std::memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    if (h == kSerialInvalid) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return GetCommState(h->handle, dcb) != 0;
}

// The DCB's value for each of the program's values, in the order of the
// program's enums; one table serves both ways.
constexpr BYTE kParity[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
constexpr BYTE kStopBits[] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS};
constexpr DWORD kDtr[] = {DTR_CONTROL_DISABLE, DTR_CONTROL_ENABLE, DTR_CONTROL_HANDSHAKE};
constexpr DWORD kRts[] = {RTS_CONTROL_DISABLE, RTS_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE};

template <typename E, typename V, std::size_t N>
V toDcb(const V (&table)[N], E value) {
    return table[static_cast<std::size_t>(value)];
}

// A DCB value the table does not hold (RTS_CONTROL_TOGGLE, say) reads as
// `other`.
template <typename E, typename V, std::size_t N>
E fromDcb(const V (&table)[N], DWORD value, E other) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == value) return static_cast<E>(i);
    }
    return other;
}

}  // namespace

int serial_get_line(serial_handle_t h, serial_line_t *line) {
    DCB dcb;
    if (!readDcb(h, &dcb)) return serial_fail();
    std::memset(line, 0, sizeof *line);
    line->baudRate = dcb.BaudRate;
    line->dataBits = dcb.ByteSize;
    line->parity = fromDcb(kParity, dcb.Parity, serial_parity_t::none);
    line->parityCheck = dcb.fParity != 0;
    line->stopBits = fromDcb(kStopBits, dcb.StopBits, serial_stop_bits_t::one);
    line->flow = dcb.fOutX || dcb.fInX                                          ? serial_flow_t::xon_xoff
                 : dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ? serial_flow_t::rts_cts
                 : dcb.fOutxDsrFlow || dcb.fDtrControl == DTR_CONTROL_HANDSHAKE ? serial_flow_t::dtr_dsr
                                                                                : serial_flow_t::none;
    line->dtr = fromDcb(kDtr, dcb.fDtrControl, serial_dtr_t::off);
    line->rts = fromDcb(kRts, dcb.fRtsControl, serial_rts_t::on);
    line->dsrGatesInput = dcb.fDsrSensitivity != 0;
    line->markParityErrors = dcb.fErrorChar != 0;
    line->dropNulls = dcb.fNull != 0;
    line->abortOnError = dcb.fAbortOnError != 0;
    return 1;
}

int serial_set_line(serial_handle_t h, const serial_line_t *line) {
    DCB dcb;
    if (!readDcb(h, &dcb)) return serial_fail();
    dcb.BaudRate = line->baudRate;
    dcb.ByteSize = line->dataBits;
    dcb.Parity = toDcb(kParity, line->parity);
    dcb.fParity = line->parityCheck;
    dcb.StopBits = toDcb(kStopBits, line->stopBits);
    dcb.fOutX = line->flow == serial_flow_t::xon_xoff;
    dcb.fInX = line->flow == serial_flow_t::xon_xoff;
    dcb.fOutxCtsFlow = line->flow == serial_flow_t::rts_cts;
    dcb.fOutxDsrFlow = line->flow == serial_flow_t::dtr_dsr;
    dcb.fDtrControl = toDcb(kDtr, line->dtr);
    dcb.fRtsControl = toDcb(kRts, line->rts);
    dcb.fDsrSensitivity = line->dsrGatesInput;
    dcb.fErrorChar = line->markParityErrors;
    dcb.fNull = line->dropNulls;
    dcb.fAbortOnError = line->abortOnError;
    if (!SetCommState(h->handle, &dcb)) return serial_fail();
    return 1;
}
