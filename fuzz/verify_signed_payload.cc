// Arbitrary bytes as the manifest payload of a correctly signed canonical envelope.
// The properties are in fuzz_properties.h, shared with the replay test.

#include "fuzz/harness.h"

LW_FUZZ_TARGET(lw::fuzz::checkVerifySignedPayload)
