// A file replaced on Windows: FlushFileBuffers, then MoveFileEx with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH renames over the old one.
#include <windows.h>

#include "platform/replace_file.h"
#include "platform/win32_reason.h"

namespace kestovar {

std::optional<std::string> ReplaceWholeFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  const HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tmp + ": " + Win32Reason(GetLastError());
  size_t done = 0;
  bool ok = true;
  DWORD err = 0;
  while (ok && done < content.size()) {
    DWORD n = 0;
    const DWORD want = content.size() - done > 0x10000 ? 0x10000 : static_cast<DWORD>(content.size() - done);
    ok = WriteFile(h, content.data() + done, want, &n, nullptr) != 0;
    if (!ok) err = GetLastError();
    done += n;
  }
  if (ok && !FlushFileBuffers(h)) {
    ok = false;
    err = GetLastError();
  }
  CloseHandle(h);
  if (!ok) {
    DeleteFileA(tmp.c_str());
    return tmp + ": " + Win32Reason(err);
  }
  if (!MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    DeleteFileA(tmp.c_str());
    return path + ": " + Win32Reason(err);
  }
  return std::nullopt;
}

std::optional<std::string> FolderRefusesFiles(const std::string& folder) {
  // The entry itself: with its separator a file in the folder's place reads as a path not found.
  std::string path = folder.empty() ? "." : folder;
  if (path.size() > 1 && (path.back() == '\\' || path.back() == '/') && path[path.size() - 2] != ':') path.pop_back();
  const DWORD a = GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Win32Reason(GetLastError());
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return Win32Reason(ERROR_DIRECTORY);
  return std::nullopt;
}

}  // namespace kestovar
