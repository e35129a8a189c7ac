// Semantic and system versions, one per line, and their ordering.
// The properties are in fuzz_properties.h, shared with the replay test.

#include "fuzz/harness.h"

LW_FUZZ_TARGET(lw::fuzz::checkSemanticVersion)
