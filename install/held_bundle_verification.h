#pragma once
// Verifying an application bundle that is held open, so that what was verified is
// exactly the directory that is later moved and removed, whoever renames names in
// its directory meanwhile.

#include <string>

#include "install/application_bundle_verifier.h"
#include "platform/directory.h"

namespace lw {

// verifyApplicationBundle of the directory `bundle`, whose name is `name` (it must end
// in ".app", as for any bundle path). Every path the checks use, and those they hand to
// the code-signing services and the tools, reaches the bundle through its descriptor.
VerifiedApplicationIdentity verifyHeldApplicationBundle(Platform& platform, const Directory& bundle,
                                                        const std::string& name,
                                                        const BundleExpectations& expected);

}  // namespace lw
