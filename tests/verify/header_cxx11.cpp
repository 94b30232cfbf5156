// The public header on its own in a C++11 translation unit.
#include "orvanet.h"

int orvanet_header_cxx11_compiles() { return 0; }
