// The file system on Windows. The listing passes over folders, devices and reparse points
// (symbolic links, junctions); the busy test is an open for read and write that shares nothing.
#include <windows.h>
// windows.h would rename FileSystem::CreateDirectory to CreateDirectoryA.
#undef CreateDirectory

#include <cstdint>
#include <string>
#include <vector>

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

// 100 ns ticks since 1601 as nanoseconds since 1970, as on POSIX: that fits 64 bits for 292
// years either side (a file time is below 2^63 ticks, so the subtraction cannot wrap).
int64_t TicksToNs(uint64_t ticks) {
  constexpr int64_t kTicks1601To1970 = 116'444'736'000'000'000;
  const int64_t since_1970 = static_cast<int64_t>(ticks & 0x7FFF'FFFF'FFFF'FFFF) - kTicks1601To1970;
  constexpr int64_t kLimit = INT64_MAX / 100;
  return since_1970 > kLimit ? INT64_MAX : since_1970 < -kLimit ? INT64_MIN : since_1970 * 100;
}
int64_t FileTimeNs(const FILETIME& t) {
  return TicksToNs((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
}

// The stamp of an open handle: volume, file index, size and times. The change time comes from the
// basic information where the file system keeps one; else it stays 0 on both sides of a compare.
// No birth: NTFS counts the reuse of an index in the index itself, and the creation time is no
// help (a program may set it, and under wine it follows the change time).
bool HandleStamp(HANDLE h, FileStamp* out, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  out->size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  out->mtime_ns = FileTimeNs(info.ftLastWriteTime);
  out->device = info.dwVolumeSerialNumber;
  out->inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    out->ctime_ns = TicksToNs(static_cast<uint64_t>(basic.ChangeTime.QuadPart));
  }
  if (attributes != nullptr) *attributes = info.dwFileAttributes;
  return true;
}

class Win32FileReader : public FileReader {
 public:
  Win32FileReader(HANDLE h, const FileStamp& stamp) : h_(h), stamp_(stamp) {}
  long Read(uint8_t* buf, size_t cap) override {
    const DWORD want = cap > 0x10000 ? 0x10000 : static_cast<DWORD>(cap);
    DWORD got = 0;
    if (!ReadFile(h_.get(), buf, want, &got, nullptr)) return -1;
    return static_cast<long>(got);
  }
  FileStamp Stamp() const override { return stamp_; }
  bool Rewind() override {
    LARGE_INTEGER start{};
    return SetFilePointerEx(h_.get(), start, nullptr, FILE_BEGIN) != 0;
  }

 private:
  Handle h_;
  FileStamp stamp_;
};

// Names compare without regard to case on Windows: folded to lower case in the ANSI code page.
std::string Folded(std::string text) {
  if (!text.empty()) CharLowerBuffA(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// The user the driver runs as, for messages.
std::string UserName() {
  char buf[257];
  DWORD n = sizeof buf;
  if (GetUserNameA(buf, &n) && n > 0) return std::string(buf, n - 1);
  return "unknown";
}

// Attributes of a path; INVALID_FILE_ATTRIBUTES when it does not exist or cannot be reached.
DWORD Attributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }

class Win32FileSystem : public FileSystem {
 public:
  FolderListing ListFolder(const std::string& dir) override {
    FolderListing out;
    std::string pattern = dir;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAA found{};
    const HANDLE h = FindFirstFileA(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
      // Nothing found in a folder that exists (the root of an empty drive has no "." entry) is
      // an empty folder; a missing, refused or non-folder path is an error.
      const DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND) out.error = Win32Reason(err);
      return out;
    }
    do {
      // The long name only: an 8.3 short name would let "x.bonus" pass as "X~1.BON".
      if ((found.dwFileAttributes & kNotRegular) == 0) out.names.emplace_back(found.cFileName);
    } while (FindNextFileA(h, &found));
    const DWORD err = GetLastError();
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES) {
      out.error = Win32Reason(err);  // a listing cut short is no listing
      out.names.clear();
    }
    return out;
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
    FileStamp stamp;
    DWORD attributes = 0;
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !HandleStamp(h.get(), &stamp, &attributes) ||
        (attributes & kNotRegular) != 0) {
      return nullptr;
    }
    return std::make_unique<Win32FileReader>(h.release(), stamp);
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

  DeleteOutcome DeleteIfSame(const std::string& path, const FileStamp& expected) override {
    // The handle that is compared is the handle that deletes: no other file can slip in between.
    DeleteOutcome out;
    Handle h(CreateFileA(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        out.kind = DeleteOutcome::kGone;
      } else {
        out.reason = Win32Reason(err);
      }
      return out;
    }
    FileStamp now;
    if (!HandleStamp(h.get(), &now, nullptr)) {
      out.reason = Win32Reason(GetLastError());
    } else if (!now.SameFile(expected)) {
      out.kind = DeleteOutcome::kOtherFile;
    } else if (now != expected) {
      out.kind = DeleteOutcome::kChanged;
    } else {
      FILE_DISPOSITION_INFO disposition{};
      disposition.DeleteFile = TRUE;
      if (SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
        out.kind = DeleteOutcome::kDeleted;  // gone when the handle closes, right below
      } else {
        out.reason = Win32Reason(GetLastError());
      }
    }
    return out;
  }

  std::optional<FileStamp> Stamp(const std::string& path) override {
    // Attributes only, sharing everything: looking disturbs no other program.
    Handle h(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    FileStamp stamp;
    if (!HandleStamp(h.get(), &stamp, nullptr)) return std::nullopt;
    return stamp;
  }

  std::optional<std::string> RealFolder(const std::string& dir) override {
    Handle h(CreateFileA(dir.empty() ? "." : dir.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<char> buf(MAX_PATH + 1);
    for (;;) {
      const DWORD n = GetFinalPathNameByHandleA(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return std::nullopt;
      if (n < buf.size()) {
        std::string out(buf.data(), n);
        // "\\?\C:\dir" and "\\?\UNC\server\share" as a Path would write them.
        if (out.rfind("\\\\?\\UNC\\", 0) == 0) {
          out = "\\\\" + out.substr(8);
        } else if (out.rfind("\\\\?\\", 0) == 0) {
          out = out.substr(4);
        }
        if (out.empty() || out.back() != '\\') out += '\\';
        return Folded(out);
      }
      buf.resize(n + 1);
    }
  }

  std::optional<std::string> CannotDelete(const std::string& path) override {
    // The right to delete, asked for on its own: sharing everything, so another program's open
    // is the busy test's matter, not this one's.
    Handle h(CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() != INVALID_HANDLE_VALUE) return std::nullopt;
    if (GetLastError() != ERROR_ACCESS_DENIED) return std::nullopt;
    const size_t cut = path.find_last_of("\\/");
    const std::string folder = cut == std::string::npos ? std::string(".\\") : path.substr(0, cut + 1);
    return "the user " + UserName() + " has no right to delete files in the folder " + folder;
  }
};

}  // namespace

std::unique_ptr<FileSystem> NewSystemFileSystem() { return std::make_unique<Win32FileSystem>(); }

std::string FoldName(const std::string& name) { return Folded(name); }

}  // namespace kestovar
