#pragma once
// The receipt journal's disk: append-only files whose every append is on the disk (fsync,
// FlushFileBuffers) before the call returns, and a folder that is synced whenever a file is made
// or removed in it, so a new journal file survives a power cut as its records do.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovar {

// One journal file open for appending; closed when the handle goes.
class JournalFile {
 public:
  virtual ~JournalFile() = default;
  // Writes all of `bytes` at the file's end, then flushes file and data to the disk. nullopt once
  // they are durable; else the OS reason (part of the bytes may have reached the file).
  virtual std::optional<std::string> AppendDurably(std::string_view bytes) = 0;
};

// A copy of the driver's hold on a journal folder: no other copy writes there while it lasts.
class JournalLock {
 public:
  virtual ~JournalLock() = default;
};

class JournalDisk {
 public:
  virtual ~JournalDisk() = default;

  // Makes the folder when it is missing (one level, then its parent synced); nullopt when it is
  // a folder now, else the reason.
  virtual std::optional<std::string> EnsureFolder(const std::string& dir) = 0;

  // Names of the regular files in `dir`; nullopt with *error set when it cannot be listed.
  virtual std::optional<std::vector<std::string>> List(const std::string& dir,
                                                       std::string* error) = 0;

  // A whole file; nullopt with *error set when it cannot be read (missing: *error "missing").
  virtual std::optional<std::string> ReadWhole(const std::string& path, std::string* error) = 0;

  // Opens `path` (in `dir`) for appending, creating it when missing; a new file's folder is
  // synced before this returns. A file root creates in another user's folder is given the
  // folder's owner and group. nullptr with *error set when it cannot be opened.
  virtual std::unique_ptr<JournalFile> OpenAppend(const std::string& dir, const std::string& path,
                                                 std::string* error) = 0;

  // The size of a file; nullopt when it cannot be told (missing included).
  virtual std::optional<uint64_t> Size(const std::string& path) = 0;

  // When a file was last written, ms since 1970 (UTC); nullopt when it cannot be told.
  virtual std::optional<int64_t> ModifiedMs(const std::string& path) = 0;

  // Removes a file of the folder, then syncs the folder; nullopt on success, else the reason.
  virtual std::optional<std::string> Remove(const std::string& dir, const std::string& path) = 0;

  // Locks the folder for this process (a lock file in it, `kJournalLockFile`, naming the process)
  // until the handle goes. nullptr with *error set when it cannot be, and *elsewhere set when
  // another process holds it (the error then names the lock file and that process).
  virtual std::unique_ptr<JournalLock> Lock(const std::string& dir, std::string* error,
                                            bool* elsewhere) = 0;
};

// The lock file's name in a journal folder.
inline constexpr const char* kJournalLockFile = "journal.lock";

// The OS's disk.
std::unique_ptr<JournalDisk> NewSystemJournalDisk();

// The service's state folder, where its journal goes when [General] Journal= is empty (POSIX:
// the first entry of $STATE_DIRECTORY, which the service manager gives the service only; empty
// without it. Windows: %ProgramData%\Kestovar\journal\, the same for every run: the shell gives it
// only to the service and to the commands that read and write its journal).
std::string ServiceStateFolder();

// The wall clock for the records' time: ms since 1970, UTC.
int64_t UtcNowMs();

// The path separator used to join a folder and a file name ("/"; Windows "\\").
const char* JournalSeparator();

}  // namespace kestovar
