/* The public header on its own in a C99 translation unit. */
#include "orvanet.h"

int orvanet_header_c99_compiles(void) { return 0; }
