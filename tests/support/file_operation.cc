#include "support/file_operation.h"

namespace lw::test {

std::string_view operationName(FileOperation operation) {
  switch (operation) {
    case FileOperation::itemStatus:
      return "itemStatus";
    case FileOperation::itemExists:
      return "itemExists";
    case FileOperation::openForReading:
      return "openForReading";
    case FileOperation::createDirectory:
      return "createDirectory";
    case FileOperation::createUniqueDirectory:
      return "createUniqueDirectory";
    case FileOperation::createUniqueFile:
      return "createUniqueFile";
    case FileOperation::setPermissions:
      return "setPermissions";
    case FileOperation::moveItem:
      return "moveItem";
    case FileOperation::removeTree:
      return "removeTree";
    case FileOperation::writeFileAtomically:
      return "writeFileAtomically";
    case FileOperation::temporaryDirectoryRoot:
      return "temporaryDirectoryRoot";
    case FileOperation::listDirectory:
      return "listDirectory";
    case FileOperation::copyTree:
      return "copyTree";
    case FileOperation::isWritable:
      return "isWritable";
    case FileOperation::renameWithoutReplacing:
      return "renameWithoutReplacing";
    case FileOperation::exchangeItems:
      return "exchangeItems";
    case FileOperation::synchronizeDirectory:
      return "synchronizeDirectory";
    case FileOperation::openDirectory:
      return "openDirectory";
    case FileOperation::lockDirectory:
      return "lockDirectory";
    case FileOperation::removeContents:
      return "removeContents";
    case FileOperation::removeEmptyDirectory:
      return "removeEmptyDirectory";
    case FileOperation::renameItem:
      return "renameItem";
    case FileOperation::fileStatus:
      return "fileStatus";
    case FileOperation::read:
      return "read";
    case FileOperation::write:
      return "write";
    case FileOperation::sync:
      return "sync";
    case FileOperation::close:
      return "close";
  }
  return "unknown";
}

bool isMutatingStep(FileOperation operation) {
  switch (operation) {
    case FileOperation::createDirectory:
    case FileOperation::createUniqueDirectory:
    case FileOperation::createUniqueFile:
    case FileOperation::setPermissions:
    case FileOperation::moveItem:
    case FileOperation::removeTree:
    case FileOperation::writeFileAtomically:
    case FileOperation::copyTree:
    case FileOperation::renameWithoutReplacing:
    case FileOperation::exchangeItems:
    case FileOperation::removeContents:
    case FileOperation::removeEmptyDirectory:
    case FileOperation::renameItem:
      return true;
    default:
      return false;
  }
}

std::ostream& operator<<(std::ostream& out, const FileStep& step) {
  out << "{" << step.operation << " \"" << step.path << "\"";
  if (!step.otherPath.empty()) out << " \"" << step.otherPath << "\"";
  if (step.error != 0) out << " errno " << step.error;
  return out << "}";
}

}  // namespace lw::test
