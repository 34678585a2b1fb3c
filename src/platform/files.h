#pragma once
// The files the driver touches: receipt folders, receipt files, set-aside files, "Bufer.dat".
// Paths are used as written. No call raises: outcomes are returned.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestovar {

// What a file is and which version of it. Two stamps are the same file when device, inode and
// birth agree (a file changed in place stays the same file; one renamed over it or written anew
// after a delete is another); they are the same version when every field agrees.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;   // last modification
  int64_t ctime_ns = 0;   // last change of content or attributes (no program can set it back)
  uint64_t device = 0;    // POSIX: st_dev; Windows: the volume serial number
  uint64_t inode = 0;     // POSIX: st_ino; Windows: the file index (NTFS counts reuse in it)
  int64_t birth_ns = 0;   // creation time where the file system keeps one; 0: not known
  bool operator==(const FileStamp&) const = default;
  bool SameFile(const FileStamp& o) const {
    return device == o.device && inode == o.inode && birth_ns == o.birth_ns;
  }
};

// A file open for reading; closed when the handle goes. Other programs may read the file
// meanwhile, but where the OS allows it neither write nor delete it.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Reads up to cap bytes: the count read, 0 at the end, -1 on a read error.
  virtual long Read(uint8_t* buf, size_t cap) = 0;
  // The file that was opened, as its descriptor showed it at the open.
  virtual FileStamp Stamp() const = 0;
  // Back to the start of the same opened file, so it can be read again; false when it cannot.
  virtual bool Rewind() = 0;
};

// The regular files of a folder, or why it could not be listed.
struct FolderListing {
  std::vector<std::string> names;    // in the order the OS lists them
  std::optional<std::string> error;  // the OS reason when the folder could not be listed (whole)
};

// Outcome of a delete that must only remove the file a stamp describes.
struct DeleteOutcome {
  enum Kind {
    kDeleted,    // it was that file, in that version, and it is gone
    kGone,       // nothing of that name exists any more
    kOtherFile,  // the name now refers to another file: kept
    kChanged,    // the same file, changed since the stamp: kept
    kFailed,     // it could not be deleted: `reason` says why
  };
  Kind kind = kFailed;
  std::string reason;
};

// Outcome of the busy test.
enum class BusyTest {
  kNoFile,      // no regular file of that name
  kFree,        // a regular file that nobody else holds
  kBusy,        // another program holds it: it cannot be opened for exclusive read-write use now
  kReadOnly,    // marked read-only (or on a read-only file system)
  kDenied,      // the driver has no right to open it for reading and writing
};

// Outcome of a rename that must not overwrite.
enum class RenameOutcome { kRenamed, kTargetExists, kFailed };

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The regular files (symbolic links and other entries passed over) of the folder `dir` ("" means
  // the current folder). A folder that is missing, refused or not a folder is an error, never an
  // empty listing.
  virtual FolderListing ListFolder(const std::string& dir) = 0;

  // The names ListFolder finds; none when the folder cannot be listed.
  std::vector<std::string> ListRegularFiles(const std::string& dir) { return ListFolder(dir).names; }

  // True when path names a folder.
  virtual bool IsDirectory(const std::string& path) = 0;

  // Creates one folder level; false when it could not.
  virtual bool CreateDirectory(const std::string& path) = 0;

  // The busy test of a receipt file. Sets *lease_refused when the test that another process holds
  // the file could not be made (no right to take a lease) and only the open test was made.
  virtual BusyTest TestBusy(const std::string& path, bool* lease_refused) = 0;

  // Opens a regular file for reading; nullptr when it cannot be opened or is not a regular file.
  virtual std::unique_ptr<FileReader> OpenRead(const std::string& path) = 0;

  // Deletes a file; nullopt on success, else the OS reason.
  virtual std::optional<std::string> Delete(const std::string& path) = 0;

  // Renames `from` to `to`, never replacing an existing `to`.
  virtual RenameOutcome RenameNoReplace(const std::string& from, const std::string& to) = 0;

  // Deletes the file at `path` only while it is the file `expected` describes, in that version:
  // checked right before the delete (on Windows on the handle that deletes it).
  virtual DeleteOutcome DeleteIfSame(const std::string& path, const FileStamp& expected) = 0;

  // The stamp of what `path` names, not following a symbolic link; nullopt when there is nothing.
  virtual std::optional<FileStamp> Stamp(const std::string& path) = 0;

  // The folder `dir` ("" means the current folder) in one spelling, whatever way a Path writes
  // it: the real path (links and "./" resolved) with its trailing separator, case-folded where
  // names are (Windows, where `FoldName` folds a file's name the same way). nullopt while it
  // cannot be resolved (missing, out of reach).
  virtual std::optional<std::string> RealFolder(const std::string& dir) = 0;

  // Why the driver could not delete the file at `path` once its receipt is registered (its
  // folder gives the driver's user no write and search permission, a sticky folder, a read-only
  // file system; Windows: no DELETE access), naming the folder and the user; nullopt when it
  // may, or when that cannot be told now (the file gone, the folder out of reach).
  virtual std::optional<std::string> CannotDelete(const std::string& path) = 0;
};

// A file's name as the file system compares names: as it is on POSIX, case-folded on Windows.
std::string FoldName(const std::string& name);

// Forwards every call; a test derives from it and overrides the one call it bends.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}
  FolderListing ListFolder(const std::string& dir) override { return target_.ListFolder(dir); }
  bool IsDirectory(const std::string& path) override { return target_.IsDirectory(path); }
  bool CreateDirectory(const std::string& path) override { return target_.CreateDirectory(path); }
  BusyTest TestBusy(const std::string& path, bool* lease_refused) override {
    return target_.TestBusy(path, lease_refused);
  }
  std::unique_ptr<FileReader> OpenRead(const std::string& path) override {
    return target_.OpenRead(path);
  }
  std::optional<std::string> Delete(const std::string& path) override {
    return target_.Delete(path);
  }
  RenameOutcome RenameNoReplace(const std::string& from, const std::string& to) override {
    return target_.RenameNoReplace(from, to);
  }
  DeleteOutcome DeleteIfSame(const std::string& path, const FileStamp& expected) override {
    return target_.DeleteIfSame(path, expected);
  }
  std::optional<FileStamp> Stamp(const std::string& path) override { return target_.Stamp(path); }
  std::optional<std::string> RealFolder(const std::string& dir) override { return target_.RealFolder(dir); }
  std::optional<std::string> CannotDelete(const std::string& path) override {
    return target_.CannotDelete(path);
  }

 private:
  FileSystem& target_;
};

// The OS's file system.
std::unique_ptr<FileSystem> NewSystemFileSystem();

}  // namespace kestovar
