#pragma once
// What the program needs from its own process and the machine, beyond ports and receipt files.
#include <memory>
#include <optional>
#include <string>

namespace kestovar {

// The folder of the running executable, with a trailing separator; empty when it cannot be told.
std::string ExecutableDir();

// Reads a whole (small) file; nullopt with *error set to the OS reason when it cannot (a folder
// cannot be read as a file).
std::optional<std::string> ReadSmallFile(const std::string& path, std::string* error);

// True when the path exists (of any kind).
bool PathExists(const std::string& path);

// The machine-wide single-instance lock; released when the handle goes.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

enum class LockOutcome { kAcquired, kHeldElsewhere, kFailed };

// Takes the lock "Kestovar.lock" in `dir` (POSIX: flock; Windows: the named mutexes "Kestovar"
// and "Global\Kestovar", the session's and the machine's, each
// opened or created without ownership and waited on for 0 ms, `dir` unused). kHeldElsewhere when
// another running copy holds it; kFailed with *error set when it cannot be taken at all.
LockOutcome AcquireInstanceLock(const std::string& dir, std::unique_ptr<InstanceLock>* lock,
                                std::string* error);

// The folder for the lock: $KESTOVAR_LOCK_DIR when set, else /run/lock when it exists, else /tmp
// (Windows: empty, as the mutex lives in no folder).
std::string InstanceLockDir();

}  // namespace kestovar
