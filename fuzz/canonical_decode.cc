// The canonical manifest decoder and the lenient receipt reader.
// The properties are in fuzz_properties.h, shared with the replay test.

#include "fuzz/harness.h"

LW_FUZZ_TARGET(lw::fuzz::checkCanonicalDecode)
