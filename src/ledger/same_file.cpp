#include "ledger/same_file.h"

#include <memory>

#include "journal/sha256.h"

namespace kestovar {

std::string DigestOf(FileSystem& files, const std::string& path) {
  std::unique_ptr<FileReader> in = files.OpenRead(path);
  if (!in) return "";
  return DigestOf(*in);
}

std::string DigestOf(FileReader& in) {
  Sha256 sha;
  uint8_t buf[65536];
  for (;;) {
    const long n = in.Read(buf, sizeof buf);
    if (n < 0) return "";
    if (n == 0) break;
    sha.Update(buf, static_cast<size_t>(n));
  }
  return sha.Hex();
}

bool SameIdentity(const FileStamp& recorded, const FileStamp& now) {
  return recorded.device == now.device && recorded.inode == now.inode &&
         (recorded.birth_ns == 0 || now.birth_ns == 0 || recorded.birth_ns == now.birth_ns);
}

DeleteOutcome DeleteReceiptFile(FileSystem& files, const std::string& path, const FileStamp& read,
                                const std::string& sha256) {
  FileStamp expected = read;
  const std::optional<FileStamp> now = files.Stamp(path);
  if (!now) return DeleteOutcome{DeleteOutcome::kGone, ""};
  if (!SameIdentity(expected, *now)) return DeleteOutcome{DeleteOutcome::kOtherFile, ""};
  // A record that keeps no birth names the file by device and inode.
  if (expected.birth_ns == 0) expected.birth_ns = now->birth_ns;
  DeleteOutcome out = files.DeleteIfSame(path, expected);
  if (out.kind != DeleteOutcome::kChanged || sha256.empty()) return out;
  // The same file in another version: the content decides.
  std::unique_ptr<FileReader> in = files.OpenRead(path);
  if (!in) return out;
  const FileStamp version = in->Stamp();
  if (!SameIdentity(expected, version) || DigestOf(*in) != sha256) return out;
  in.reset();  // Windows deletes by a handle of its own
  return files.DeleteIfSame(path, version);
}

}  // namespace kestovar
