// The seal document decoder of the code-signing stand-in (CodeResources).
// The properties are in seal_properties.h, shared with the replay test.

#include "fuzz/harness.h"
#include "fuzz/seal_properties.h"

LW_FUZZ_TARGET(lw::fuzz::checkSealDocument)
