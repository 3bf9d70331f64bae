// The line settings on Windows: the program's settings mapped to the DCB and
// back.  Applying them reads the port's DCB afresh and changes only the
// members they name, so every other member (fBinary, XonLim, EofChar, ...)
// goes back as the port gave it.
#include <windows.h>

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

}  // namespace

int serial_get_line(serial_handle_t h, serial_line_t *line) {
    DCB dcb;
    if (!readDcb(h, &dcb)) return serial_fail();
    std::memset(line, 0, sizeof *line);
    line->baudRate = dcb.BaudRate;
    line->dataBits = dcb.ByteSize;
    switch (dcb.Parity) {
        case ODDPARITY:
            line->parity = serial_parity_t::odd;
            break;
        case EVENPARITY:
            line->parity = serial_parity_t::even;
            break;
        case MARKPARITY:
            line->parity = serial_parity_t::mark;
            break;
        case SPACEPARITY:
            line->parity = serial_parity_t::space;
            break;
        default:
            line->parity = serial_parity_t::none;
            break;
    }
    line->parityCheck = dcb.fParity != 0;
    line->stopBits = dcb.StopBits == TWOSTOPBITS    ? serial_stop_bits_t::two
                     : dcb.StopBits == ONE5STOPBITS ? serial_stop_bits_t::one_and_half
                                                    : serial_stop_bits_t::one;
    line->flow = dcb.fOutX || dcb.fInX                                          ? serial_flow_t::xon_xoff
                 : dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ? serial_flow_t::rts_cts
                 : dcb.fOutxDsrFlow || dcb.fDtrControl == DTR_CONTROL_HANDSHAKE ? serial_flow_t::dtr_dsr
                                                                                : serial_flow_t::none;
    line->dtr = dcb.fDtrControl == DTR_CONTROL_HANDSHAKE ? serial_dtr_t::flow_control
                : dcb.fDtrControl == DTR_CONTROL_ENABLE  ? serial_dtr_t::on
                                                         : serial_dtr_t::off;
    line->rts = dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ? serial_rts_t::flow_control
                : dcb.fRtsControl == RTS_CONTROL_DISABLE ? serial_rts_t::off
                                                         : serial_rts_t::on;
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
    switch (line->parity) {
        case serial_parity_t::none:
            dcb.Parity = NOPARITY;
            break;
        case serial_parity_t::odd:
            dcb.Parity = ODDPARITY;
            break;
        case serial_parity_t::even:
            dcb.Parity = EVENPARITY;
            break;
        case serial_parity_t::mark:
            dcb.Parity = MARKPARITY;
            break;
        case serial_parity_t::space:
            dcb.Parity = SPACEPARITY;
            break;
    }
    dcb.fParity = line->parityCheck;
    switch (line->stopBits) {
        case serial_stop_bits_t::one:
            dcb.StopBits = ONESTOPBIT;
            break;
        case serial_stop_bits_t::one_and_half:
            dcb.StopBits = ONE5STOPBITS;
            break;
        case serial_stop_bits_t::two:
            dcb.StopBits = TWOSTOPBITS;
            break;
    }
    dcb.fOutX = line->flow == serial_flow_t::xon_xoff;
    dcb.fInX = line->flow == serial_flow_t::xon_xoff;
    dcb.fOutxCtsFlow = line->flow == serial_flow_t::rts_cts;
    dcb.fOutxDsrFlow = line->flow == serial_flow_t::dtr_dsr;
    switch (line->dtr) {
        case serial_dtr_t::off:
            dcb.fDtrControl = DTR_CONTROL_DISABLE;
            break;
        case serial_dtr_t::on:
            dcb.fDtrControl = DTR_CONTROL_ENABLE;
            break;
        case serial_dtr_t::flow_control:
            dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
            break;
    }
    switch (line->rts) {
        case serial_rts_t::off:
            dcb.fRtsControl = RTS_CONTROL_DISABLE;
            break;
        case serial_rts_t::on:
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
            break;
        case serial_rts_t::flow_control:
            dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
            break;
    }
    dcb.fDsrSensitivity = line->dsrGatesInput;
    dcb.fErrorChar = line->markParityErrors;
    dcb.fNull = line->dropNulls;
    dcb.fAbortOnError = line->abortOnError;
    if (!SetCommState(h->handle, &dcb)) return serial_fail();
    return 1;
}
