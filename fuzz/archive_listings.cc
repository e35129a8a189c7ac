// The two archive listing policies on arbitrary listing text.
// The properties are in archive_listing_properties.h, shared with the replay test.

#include "fuzz/archive_listing_properties.h"
#include "fuzz/harness.h"

LW_FUZZ_TARGET(lw::fuzz::checkArchiveListings)
