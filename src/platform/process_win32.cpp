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
constexpr char kMutexName[] = "Kestovar";

// Owns the mutex until it goes. The owning thread releases it: the program takes and drops it
// on its one thread.
class MutexInstanceLock : public InstanceLock {
 public:
  explicit MutexInstanceLock(HANDLE h) : h_(h) {}
  ~MutexInstanceLock() override {
    ReleaseMutex(h_);
    CloseHandle(h_);
  }
  MutexInstanceLock(const MutexInstanceLock&) = delete;
  MutexInstanceLock& operator=(const MutexInstanceLock&) = delete;

 private:
  HANDLE h_;
};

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
  // Opened when it exists, created when not, never owned by the call itself.
  const HANDLE h = CreateMutexA(nullptr, FALSE, kMutexName);
  if (h == nullptr) {
    *error = "cannot open the mutex \"" + std::string(kMutexName) + "\": " +
             Win32Reason(GetLastError());
    return LockOutcome::kFailed;
  }
  switch (WaitForSingleObject(h, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // a copy that ended without releasing it: ours now
      *lock = std::make_unique<MutexInstanceLock>(h);
      return LockOutcome::kAcquired;
    case WAIT_TIMEOUT:
      CloseHandle(h);
      return LockOutcome::kHeldElsewhere;
    default: {
      const DWORD err = GetLastError();
      CloseHandle(h);
      *error = "cannot wait on the mutex \"" + std::string(kMutexName) + "\": " + Win32Reason(err);
      return LockOutcome::kFailed;
    }
  }
}

}  // namespace kestovar
