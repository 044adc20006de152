// The setup settings read from the package header.
#include "package/package.h"

char fallback_program[64];
