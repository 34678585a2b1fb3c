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

// Identifies a version of a file: a held-back file is tried again once this changes.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A file open for reading; closed when the handle goes. Other programs may read the file
// meanwhile, but where the OS allows it neither write nor delete it.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Reads up to cap bytes: the count read, 0 at the end, -1 on a read error.
  virtual long Read(uint8_t* buf, size_t cap) = 0;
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

  // Names of the regular files (symbolic links and other entries passed over) in the folder
  // `dir` ("" means the current folder), in the order the OS lists them.
  virtual std::vector<std::string> ListRegularFiles(const std::string& dir) = 0;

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

  // Size and modification time of a file; nullopt when it cannot be read.
  virtual std::optional<FileStamp> Stamp(const std::string& path) = 0;
};

// Forwards every call; a test derives from it and overrides the one call it bends.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}
  std::vector<std::string> ListRegularFiles(const std::string& dir) override {
    return target_.ListRegularFiles(dir);
  }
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
  std::optional<FileStamp> Stamp(const std::string& path) override { return target_.Stamp(path); }

 private:
  FileSystem& target_;
};

// The OS's file system.
std::unique_ptr<FileSystem> NewSystemFileSystem();

}  // namespace kestovar
