// The process and the machine on Windows: the executable's folder, small files, and the
// single-instance rule as the named mutex "Kestovar".
#include <windows.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

constexpr size_t kSmallFileMax = 16u << 20;  // no configuration file comes near this
// The session's name, and the machine's, so that other sessions and the service are excluded
// too: the ports and folders are the machine's.
constexpr const char* kMutexNames[] = {"Kestovar", "Global\\Kestovar"};

// Owns the mutexes until it goes. The owning thread releases them: the program takes and drops
// them on one thread.
class MutexInstanceLock : public InstanceLock {
 public:
  MutexInstanceLock() = default;
  ~MutexInstanceLock() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      ReleaseMutex(*it);
      CloseHandle(*it);
    }
  }
  MutexInstanceLock(const MutexInstanceLock&) = delete;
  MutexInstanceLock& operator=(const MutexInstanceLock&) = delete;

  void Add(HANDLE h) { held_.push_back(h); }

 private:
  std::vector<HANDLE> held_;
};

// Takes one named mutex into `lock`.
LockOutcome TakeMutex(const char* name, MutexInstanceLock& lock, std::string* error) {
  // Opened when it exists, created when not, never owned by the call itself.
  const HANDLE h = CreateMutexA(nullptr, FALSE, name);
  if (h == nullptr) {
    *error = "cannot open the mutex \"" + std::string(name) + "\": " + Win32Reason(GetLastError());
    return LockOutcome::kFailed;
  }
  switch (WaitForSingleObject(h, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // a copy that ended without releasing it: ours now
      lock.Add(h);
      return LockOutcome::kAcquired;
    case WAIT_TIMEOUT:
      CloseHandle(h);
      return LockOutcome::kHeldElsewhere;
    default: {
      const DWORD err = GetLastError();
      CloseHandle(h);
      *error = "cannot wait on the mutex \"" + std::string(name) + "\": " + Win32Reason(err);
      return LockOutcome::kFailed;
    }
  }
}

}  // namespace

std::string ExecutableDir() {
  std::vector<char> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      const std::string path(buf.data(), n);
      const size_t sep = path.find_last_of("\\/");
      return sep == std::string::npos ? "" : path.substr(0, sep + 1);
    }
    if (buf.size() >= 1u << 16) return "";  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::string* error) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = "is a folder";
    return std::nullopt;
  }
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = Win32Reason(GetLastError());
    return std::nullopt;
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  std::string text;
  char chunk[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) {
      *error = Win32Reason(GetLastError());
      return std::nullopt;
    }
    if (n == 0) return text;
    if (text.size() + n > kSmallFileMax) {
      *error = "file too large";
      return std::nullopt;
    }
    text.append(chunk, n);
  }
}

bool PathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string InstanceLockDir() { return ""; }  // the mutex lives in no folder

LockOutcome AcquireInstanceLock(const std::string& dir, std::unique_ptr<InstanceLock>* lock,
                                std::string* error) {
  (void)dir;
  lock->reset();
  auto held = std::make_unique<MutexInstanceLock>();
  for (const char* name : kMutexNames) {
    const LockOutcome outcome = TakeMutex(name, *held, error);
    if (outcome != LockOutcome::kAcquired) return outcome;  // what was taken goes with `held`
  }
  *lock = std::move(held);
  return LockOutcome::kAcquired;
}

}  // namespace kestovar
