#pragma once
// Standard output carries exactly one line per run: one canonical JSON object in one
// write, then a line feed in a second write. Nothing ever goes to standard error.

#include <exception>

#include "security/canonical_json.h"

namespace lw {

inline constexpr const char* fallbackFailureSentence = "The update check failed safely.";

// Writes the object and a line feed to file descriptor 1, unbuffered. An object that
// cannot be encoded is not written at all; write errors are ignored.
void writeResponse(const JsonObject& response) noexcept;

// The failed response for error: its sentence, or the fallback sentence.
JsonObject failureResponse(const std::exception_ptr& error);

}  // namespace lw
