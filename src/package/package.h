#pragma once
// Install package: the header settings and the reader.
#include <stdint.h>

// Program offered after a failed installation (empty = none).
extern char fallback_program[64];
