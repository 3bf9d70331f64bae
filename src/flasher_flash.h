// The bootloader's page commands and the write and verify passes.
#pragma once

#include <cstdint>

int send_AddressW(int addressB);
int send_clearPage();
uint32_t getChecksumValue(const uint8_t *checksumStr);
int checksum_check(uint32_t received_chk, uint32_t cryptoCheckSum);
void print_idx(int idx);
// Both passes return the number of failures: pages not written or not
// verified, and for the write pass an erase of page 503 left unconfirmed.
// An interrupt from the user ends the run in them, up to the end of the pass.
int writeFlash();
int verifyFlash();
