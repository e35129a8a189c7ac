// NUL-separated arguments through the four command-line parsers.
// The properties are in fuzz_properties.h, shared with the replay test.

#include "fuzz/harness.h"

LW_FUZZ_TARGET(lw::fuzz::checkCommandLine)
