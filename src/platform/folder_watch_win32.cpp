// Folder change events on Windows: ReadDirectoryChangesW on each folder, overlapped, all of them
// signalling one manual-reset event, so one wait covers every folder of a cycle. Names come as
// UTF-16 and are turned into the ANSI code page, as the folder listings give them.
#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/folder_watch.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
constexpr DWORD kBufferBytes = 16 * 1024;

// One folder's handle and its read in flight.
struct WatchedFolder {
  HANDLE dir = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  alignas(DWORD) uint8_t buf[kBufferBytes];
  ~WatchedFolder() {
    if (dir == INVALID_HANDLE_VALUE) return;
    CancelIoEx(dir, &overlapped);  // the read may have been issued on another thread
    DWORD ignored = 0;
    GetOverlappedResult(dir, &overlapped, &ignored, TRUE);  // the buffer is no longer written
    CloseHandle(dir);
  }
};

std::string Ansi(const wchar_t* text, int chars) {
  const int n = WideCharToMultiByte(CP_ACP, 0, text, chars, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, text, chars, out.data(), n, nullptr, nullptr);
  return out;
}

class ChangeWatch : public FolderWatch {
 public:
  ChangeWatch() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)), error_(event_ ? 0 : GetLastError()) {}
  ~ChangeWatch() override {
    folders_.clear();
    if (event_ != nullptr) CloseHandle(event_);
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  std::optional<std::string> Watch(const std::string& folder, std::string* caveat) override {
    if (caveat != nullptr) caveat->clear();
    if (event_ == nullptr) return "cannot watch folders: " + Win32Reason(error_);
    if (folders_.count(folder) != 0) return std::nullopt;
    auto w = std::make_unique<WatchedFolder>();
    std::string path = folder.empty() ? "." : folder;
    // The folder itself, not a name in it ("c:\\" keeps its separator).
    if (path.size() > 1 && (path.back() == '\\' || path.back() == '/') && path[path.size() - 2] != ':') {
      path.pop_back();
    }
    w->dir = CreateFileA(path.c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (w->dir == INVALID_HANDLE_VALUE) return Win32Reason(GetLastError());
    if (const std::optional<std::string> why = Issue(*w)) return why;
    folders_[folder] = std::move(w);
    return std::nullopt;
  }

  intptr_t WaitHandle() const override {
    return event_ != nullptr ? reinterpret_cast<intptr_t>(event_) : -1;
  }

  FolderEvents Take() override {
    FolderEvents out;
    if (event_ == nullptr) return out;
    // Reset first: a read that completes after its look below sets it again.
    ResetEvent(event_);
    for (auto it = folders_.begin(); it != folders_.end();) {
      WatchedFolder& w = *it->second;
      DWORD bytes = 0;
      if (!GetOverlappedResult(w.dir, &w.overlapped, &bytes, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) {
          ++it;
          continue;
        }
        if (GetLastError() == ERROR_NOTIFY_ENUM_DIR) {
          out.lost = true;
        } else {
          it = folders_.erase(it);  // the folder went: to be watched again
          continue;
        }
      } else if (bytes == 0) {
        out.lost = true;  // more changed than the buffer holds
      } else {
        Parse(it->first, w, bytes, &out);
      }
      if (Issue(w)) {
        it = folders_.erase(it);
        continue;
      }
      ++it;
    }
    return out;
  }

 private:
  // Starts the next read of the folder's changes; the OS reason when it cannot.
  std::optional<std::string> Issue(WatchedFolder& w) {
    w.overlapped = OVERLAPPED{};
    w.overlapped.hEvent = event_;
    if (!ReadDirectoryChangesW(w.dir, w.buf, kBufferBytes, FALSE, kFilter, nullptr, &w.overlapped, nullptr)) {
      return Win32Reason(GetLastError());
    }
    return std::nullopt;
  }

  static void Parse(const std::string& folder, const WatchedFolder& w, DWORD bytes, FolderEvents* out) {
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w.buf + at);
      const DWORD action = info->Action;
      if (action == FILE_ACTION_ADDED || action == FILE_ACTION_MODIFIED ||
          action == FILE_ACTION_RENAMED_NEW_NAME) {
        out->files.push_back(folder + Ansi(info->FileName, static_cast<int>(info->FileNameLength / sizeof(wchar_t))));
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }

  HANDLE event_;
  DWORD error_;
  std::map<std::string, std::unique_ptr<WatchedFolder>> folders_;
};

}  // namespace

std::unique_ptr<FolderWatch> NewFolderWatch() { return std::make_unique<ChangeWatch>(); }

}  // namespace kestovar
