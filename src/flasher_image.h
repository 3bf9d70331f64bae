// The page image as the loader loads it from a chex stream.
#pragma once

#include <cstdio>

#include "page_image.h"

// Loads a chex stream into allPageBuffer.  Returns the number of lines that
// were rejected because their record checksum was wrong; *faults, when
// given, gets every count.  An interrupt from the user ends the run here.
int loadChexFile(std::FILE *stream, chex_faults_t *faults = nullptr);
// The image as loaded: faults found (all zero when no file was loaded).
extern chex_faults_t imageFaults;
void print_hexFile_Statistics();
