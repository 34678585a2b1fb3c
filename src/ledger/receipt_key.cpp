/*
 * Cuts a path at its last separator and makes a ledger key from the folded name and the folder's
 * real path.
 */
#include "ledger/receipt_key.h"

#include "platform/paths.h"

namespace kestovar {

std::string FolderPart(const std::string& path) {
  const size_t cut = path.find_last_of(PathSeparators());
  // With cut + 1 the separator stays: "in/a.txt" gives "in/".
  return cut == std::string::npos ? "" : path.substr(0, cut + 1);
}

std::string NamePart(const std::string& path) {
  const size_t cut = path.find_last_of(PathSeparators());
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

ReceiptKey KeyOf(FileSystem& files, const std::string& path) {
  ReceiptKey key;
  key.name = FoldName(NamePart(path));
  if (std::optional<std::string> real = files.RealFolder(FolderPart(path))) {
    key.folder = std::move(*real);
    key.resolved = true;
  } else {
    // resolved stays false; comparisons ignore it, so this key can differ from the same file's
    // later, resolved one.
    key.folder = FolderPart(path);
  }
  return key;
}

}  // namespace kestovar
