// The journal's disk on Windows: appends through FILE_APPEND_DATA and FlushFileBuffers after each
// one. NTFS logs its own folder changes, so a new file's name needs no separate flush.
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/journal_disk.h"
#include "platform/paths.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

// Carries out the journal's file work through Win32 handles, with exclusion resting on share modes
// rather than on a separate lock call. OpenAppend and Lock both open without sharing writes, so a
// second such open of the same file fails while the first handle lives; ReadWhole shares writes so
// that it can still read those files. Each returned object owns one handle, and closing it ends
// the append or the lock. Failures are turned into text from GetLastError, which has to be read
// before another call replaces it. File times and the clock go through one conversion, so they can
// be compared.
int64_t MsSince1970(const FILETIME& ft) {
  // The two halves form one 64-bit count. Dividing by 10000 turns 100 ns ticks into ms:
  // 116444736000015000 ticks become 11644473600001 ms, and the subtraction leaves 1.
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100 ns ticks since 1601; 11644473600 s lie between 1601 and 1970.
  return static_cast<int64_t>(ticks / 10000) - 11644473600000LL;
}

// Sole owner of its handle; copying is barred so that it is closed once.
class Win32JournalFile : public JournalFile {
 public:
  explicit Win32JournalFile(HANDLE h) : h_(h) {}
  ~Win32JournalFile() override { CloseHandle(h_); }
  Win32JournalFile(const Win32JournalFile&) = delete;
  Win32JournalFile& operator=(const Win32JournalFile&) = delete;

  std::optional<std::string> AppendDurably(std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const size_t left = bytes.size() - done;
      // At most 64 KiB goes into one call, which also keeps the count within a DWORD: 150000 bytes
      // go as 65536, 65536 and 18928 when each write is complete.
      const DWORD want = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
      DWORD wrote = 0;
      if (!WriteFile(h_, bytes.data() + done, want, &wrote, nullptr)) return Win32Reason(GetLastError());
      // A write that succeeds without progress would otherwise repeat the loop forever.
      if (wrote == 0) return std::string("nothing was written");
      done += wrote;
    }
    // Reached for empty input too, so an append of nothing still flushes what was written before.
    if (!FlushFileBuffers(h_)) return Win32Reason(GetLastError());
    return std::nullopt;
  }

 private:
  HANDLE h_;
};

// The open handle is the lock itself, so it must live as long as the hold is needed. The lock file
// remains after it closes, and its presence alone locks nothing.
class Win32JournalLock : public JournalLock {
 public:
  explicit Win32JournalLock(HANDLE h) : h_(h) {}
  ~Win32JournalLock() override { CloseHandle(h_); }  // the lock goes with the handle
  Win32JournalLock(const Win32JournalLock&) = delete;
  Win32JournalLock& operator=(const Win32JournalLock&) = delete;

 private:
  HANDLE h_;
};

class Win32JournalDisk : public JournalDisk {
 public:
  std::optional<std::string> EnsureFolder(const std::string& dir) override {
    const DWORD a = GetFileAttributesA(dir.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      return (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? std::nullopt
                                                 : std::optional<std::string>("not a folder");
    }
    // ERROR_ALREADY_EXISTS covers a name that appeared after the attribute check. One level is
    // made; a missing parent is an error.
    if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return Win32Reason(GetLastError());
    }
    return std::nullopt;
  }

  std::optional<std::vector<std::string>> List(const std::string& dir,
                                               std::string* error) override {
    WIN32_FIND_DATAA data;
    const HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &data);
    std::vector<std::string> names;
    if (h == INVALID_HANDLE_VALUE) {
      // A search that matches nothing is an empty list, not a failure. This can happen at an empty
      // drive root, which has no "." or ".." entries.
      if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
      *error = Win32Reason(GetLastError());
      return std::nullopt;
    }
    do {
      // Folders and reparse points, symbolic links among them, are left out. The lock file is an
      // ordinary file and is listed.
      if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        names.emplace_back(data.cFileName);
      }
    } while (FindNextFileA(h, &data));
    FindClose(h);
    return names;
  }

  std::optional<std::string> ReadWhole(const std::string& path, std::string* error) override {
    // FILE_SHARE_WRITE is needed because a journal open for appending, or a held lock file,
    // already has a writer; without it this open would fail with a sharing violation.
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // Saved because the code is used up to three times below. A missing folder on the way counts
      // as "missing" just like a missing file.
      const DWORD err = GetLastError();
      *error = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? "missing" : Win32Reason(err);
      return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
        *error = Win32Reason(GetLastError());
        CloseHandle(h);
        return std::nullopt;
      }
      // A successful read of zero bytes marks the end of the file.
      if (got == 0) break;
      out.append(buf, got);
    }
    CloseHandle(h);
    return out;
  }

  std::unique_ptr<JournalFile> OpenAppend(const std::string&, const std::string& path,
                                         std::string* error) override {
    // FILE_APPEND_DATA without FILE_WRITE_DATA puts each write at the end. Sharing reads only
    // means that, while the handle is open, a second append open fails and so does deleting the
    // file. OPEN_ALWAYS keeps existing content.
    const HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *error = Win32Reason(GetLastError());
      return nullptr;
    }
    return std::make_unique<Win32JournalFile>(h);
  }

  std::optional<uint64_t> Size(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    // The size arrives in two 32-bit halves: high 1 and low 5 make 4294967301.
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }

  std::optional<int64_t> ModifiedMs(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return MsSince1970(data.ftLastWriteTime);
  }

  std::optional<std::string> Remove(const std::string&, const std::string& path) override {
    // A file still held by a Win32JournalFile cannot be deleted, as that handle does not share
    // deletion; close it first.
    if (!DeleteFileA(path.c_str())) return Win32Reason(GetLastError());
    return std::nullopt;
  }

  std::unique_ptr<JournalLock> Lock(const std::string& dir, std::string* error, bool* elsewhere) override {
    *elsewhere = false;
    std::string path = dir;
    // Adds a separator only where one is lacking: "C:\j" and "C:\j\" give the same path. An empty
    // folder gets none, which would otherwise point at the drive's root.
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += kJournalLockFile;
    // Open with no writer shared: a second copy's open fails until this handle goes.
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      // Only a sharing violation is taken as another holder; other failures leave *elsewhere
      // false.
      if (err != ERROR_SHARING_VIOLATION) {
        *error = "cannot open " + path + ": " + Win32Reason(err);
        return nullptr;
      }
      std::string pid;
      std::string why;
      // Works while the other copy holds the file, since that copy shares reads and ReadWhole
      // shares writes. If it fails, the message goes without a process number.
      if (std::optional<std::string> text = ReadWhole(path, &why)) pid = *text;
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r' || pid.back() == ' ')) pid.pop_back();
      *elsewhere = true;
      *error = "locked by another copy of kestovar (" + path + (pid.empty() ? "" : ", process " + pid) + ")";
      return nullptr;
    }
    auto lock = std::make_unique<Win32JournalLock>(h);
    // Who holds it, for the other copy's message.
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    // The fresh handle stands at offset 0, so SetEndOfFile empties the file and no digits of an
    // older number remain. The result of the write is not needed: the lock is already held by the
    // open handle.
    if (SetEndOfFile(h)) WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    return lock;
  }
};

}  // namespace

std::unique_ptr<JournalDisk> NewSystemJournalDisk() { return std::make_unique<Win32JournalDisk>(); }

std::string ServiceStateFolder() { return MachineDataDir() + "journal\\"; }

int64_t UtcNowMs() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return MsSince1970(ft);
}

const char* JournalSeparator() { return "\\"; }

}  // namespace kestovar
