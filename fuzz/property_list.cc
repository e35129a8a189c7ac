// The property-list reader (libplist with the reader's limits on sharing and depth).
// The properties are in fuzz_properties.h, shared with the replay test.

#include "fuzz/harness.h"

LW_FUZZ_TARGET(lw::fuzz::checkPropertyList)
