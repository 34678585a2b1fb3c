// The file system on Windows. The listing passes over folders, devices and reparse points
// (symbolic links, junctions); the busy test is an open for read and write that shares nothing.
#include <windows.h>
// windows.h would rename FileSystem::CreateDirectory to CreateDirectoryA.
#undef CreateDirectory

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

constexpr DWORD kNotRegular =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

// Closes a handle when it goes.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

class Win32FileReader : public FileReader {
 public:
  explicit Win32FileReader(HANDLE h) : h_(h) {}
  long Read(uint8_t* buf, size_t cap) override {
    const DWORD want = cap > 0x10000 ? 0x10000 : static_cast<DWORD>(cap);
    DWORD got = 0;
    if (!ReadFile(h_.get(), buf, want, &got, nullptr)) return -1;
    return static_cast<long>(got);
  }

 private:
  Handle h_;
};

// Attributes of a path; INVALID_FILE_ATTRIBUTES when it does not exist or cannot be reached.
DWORD Attributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }

class Win32FileSystem : public FileSystem {
 public:
  std::vector<std::string> ListRegularFiles(const std::string& dir) override {
    std::vector<std::string> names;
    std::string pattern = dir;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAA found{};
    const HANDLE h = FindFirstFileA(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      // The long name only: an 8.3 short name would let "x.bonus" pass as "X~1.BON".
      if ((found.dwFileAttributes & kNotRegular) == 0) names.emplace_back(found.cFileName);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return names;
  }

  bool IsDirectory(const std::string& path) override {
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  bool CreateDirectory(const std::string& path) override {
    return ::CreateDirectoryA(path.c_str(), nullptr) != 0;
  }

  BusyTest TestBusy(const std::string& path, bool* lease_refused) override {
    (void)lease_refused;  // the open test is the whole test here
    const DWORD a = Attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES || (a & kNotRegular) != 0) return BusyTest::kNoFile;
    if ((a & FILE_ATTRIBUTE_READONLY) != 0) return BusyTest::kReadOnly;
    // Sharing nothing: the open fails while any other program has the file open.
    Handle h(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() != INVALID_HANDLE_VALUE) return BusyTest::kFree;
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return BusyTest::kNoFile;  // gone since the attributes were read
      case ERROR_ACCESS_DENIED:
        return BusyTest::kDenied;
      default:
        return BusyTest::kBusy;  // a sharing violation, access denied, ...
    }
  }

  std::unique_ptr<FileReader> OpenRead(const std::string& path) override {
    // Others may read the file meanwhile, but neither write nor delete it.
    Handle h(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & kNotRegular) != 0) {
      return nullptr;
    }
    return std::make_unique<Win32FileReader>(h.release());
  }

  std::optional<std::string> Delete(const std::string& path) override {
    if (DeleteFileA(path.c_str())) return std::nullopt;
    return Win32Reason(GetLastError());
  }

  RenameOutcome RenameNoReplace(const std::string& from, const std::string& to) override {
    // MoveFile never replaces an existing file.
    if (MoveFileA(from.c_str(), to.c_str())) return RenameOutcome::kRenamed;
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return RenameOutcome::kTargetExists;
    return RenameOutcome::kFailed;
  }

  std::optional<FileStamp> Stamp(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    FileStamp stamp;
    stamp.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    // 100 ns ticks since 1601, counted from 1970 as on POSIX: as nanoseconds that fits 64 bits
    // for 292 years either side (a file time is below 2^63 ticks, so the subtraction cannot wrap).
    constexpr int64_t kTicks1601To1970 = 116'444'736'000'000'000;
    const uint64_t ticks =
        (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
    const int64_t since_1970 = static_cast<int64_t>(ticks & 0x7FFF'FFFF'FFFF'FFFF) - kTicks1601To1970;
    constexpr int64_t kLimit = INT64_MAX / 100;
    stamp.mtime_ns = since_1970 > kLimit ? INT64_MAX : since_1970 < -kLimit ? INT64_MIN : since_1970 * 100;
    return stamp;
  }
};

}  // namespace

std::unique_ptr<FileSystem> NewSystemFileSystem() { return std::make_unique<Win32FileSystem>(); }

}  // namespace kestovar
