// Finding a preparation again in a later run. Nothing in the staged directory is
// trusted: the location is checked lexically and by kind, and the record is opened
// without following a link, checked on that descriptor and read from it, so no item
// can be swapped in between the check and the read.

#include <memory>
#include <system_error>

#include "base/paths.h"
#include "install/install_preparation_receipt.h"
#include "install/update_install_error.h"
#include "platform/small_file.h"
#include "security/canonical_json.h"
#include "security/link_refusing_open.h"

namespace lw {

namespace {

[[noreturn]] void unsafe() { raise(UpdateInstallError::unsafePreparation); }

}  // namespace

void validatePreparationDirectory(Platform& platform, const std::string& preparationDirectory,
                                  const std::string& stagedDirectory) {
  if (!paths::isAbsolute(preparationDirectory) || !paths::isAbsolute(stagedDirectory)) unsafe();
  const std::string preparation = paths::standardized(preparationDirectory);
  const std::string staged = paths::standardized(stagedDirectory);
  if (paths::parent(preparation) != staged) unsafe();
  if (!paths::lastComponent(preparation).starts_with(preparationDirectoryPrefix)) unsafe();
  // lstat: a link named like a preparation is refused, never followed.
  if (platform.fileSystem.itemStatus(preparation).kind != FileKind::directory) unsafe();
}

InstallPreparationReceipt loadPreparationReceipt(Platform& platform,
                                                 const std::string& preparationDirectory) {
  if (!paths::isAbsolute(preparationDirectory)) unsafe();
  const std::string path =
      paths::join(paths::standardized(preparationDirectory), preparationReceiptFileName);

  std::string bytes;
  {
    std::unique_ptr<ReadableFile> file = openForReadingRefusingLinks(
        platform.fileSystem, path, UpdateInstallError::unsafePreparation);
    // Every doubt about the record, a failed read included, is an unsafe preparation.
    try {
      bytes = readSmallRegularFile(*file,
                                   static_cast<std::size_t>(maximumPreparationReceiptBytes));
    } catch (const std::system_error&) {
      unsafe();
    }
  }

  InstallPreparationReceipt receipt;
  try {
    receipt = InstallPreparationReceipt::decode(bytes);
  } catch (const JsonReadError&) {
    unsafe();
  }
  if (receipt.schemaVersion != 1) unsafe();
  return receipt;
}

}  // namespace lw
