// The board's mode, its serial number and the way into its bootloader.
#pragma once

#include <cstdint>

extern const char *const message_state_tarvelin;
extern const char *const message_state_boot;
extern const char *const message_state_man;
extern const char *const message_state_m168bls;

// One exchange of the board's detection and bootloader entry: the command,
// how many bytes of answer are read (0: none) and the milliseconds of input
// drained after it.
struct board_exchange_t {
    const char *command;
    int replyLength;
    int drainMs;
    const char *what;  // its name in what is said about it
};
extern const board_exchange_t kWakeExchange;            // "."
extern const board_exchange_t kSignatureExchange;       // "S."
extern const board_exchange_t kMenuCheckExchange;       // "mxc."
extern const board_exchange_t kSerialNumberExchange;    // "mci."
extern const board_exchange_t kTarvelinToManExchange;   // "Eov."
extern const board_exchange_t kManToBootExchange;       // "Mankq72kq."
extern const board_exchange_t kTarvelinToBootExchange;  // 0x7F '3'

int getState();
// Waits, up to the bound, for what probes the board left unanswered may still
// bring, before a command that it could be taken for the answer of.
void settleProbeAnswers();
int print_serial_number();
void print_buffer(int cnt, const uint8_t *buf);
int go_tarvelin_man();
int go_man_boot();
int go_tarvelin_new_boot();
int go_tarvelin_boot();
int enter_boot_loader(int state);
void try_to_enter_bootloader(int state);
