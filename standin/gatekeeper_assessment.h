#pragma once
// The Gatekeeper stand-in's decision: a bundle may run when its seal is valid, it is
// Developer ID signed (its chain reaches a code-signing anchor with both marker
// extensions) and it carries a notarization ticket, a detached signature over the same
// CodeResources bytes whose signer chains to a notary anchor.

#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/system_tools.h"

namespace lw::GatekeeperAssessment {

inline constexpr std::string_view developerIdRequirement =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists";

// Whether the application at path is accepted, with the anchors of `layout`. Any
// doubt (unreadable files, missing anchors) is a rejection; never throws.
bool accepts(FileSystem& fileSystem, const InstallationLayout& layout, const std::string& path);

}  // namespace lw::GatekeeperAssessment
