// Arbitrary bytes as a received envelope, verified with the fixed test key.
// The properties are in fuzz_properties.h, shared with the replay test.

#include "fuzz/harness.h"

LW_FUZZ_TARGET(lw::fuzz::checkVerifyEnvelope)
