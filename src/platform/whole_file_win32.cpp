// A file written whole on Windows: a temporary file written and flushed (FlushFileBuffers), then
// moved over the name with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH.
#include <windows.h>

#include "platform/whole_file.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

// The folder part of a path, with its separator; "" for the current folder.
std::string FolderOf(const std::string& path) {
  // Either separator counts, whichever comes last; it stays in the result so that a file name can
  // be appended directly.
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

}  // namespace

std::optional<std::string> WriteFileWhole(const std::string& path, std::string_view bytes) {
  const std::string folder = FolderOf(path);
  // For "out\a.txt" this gives "out\.a.txt.tmp"; sharing the folder keeps the later move within
  // one volume.
  const std::string tmp = folder + "." + path.substr(folder.size()) + ".tmp";
  // Share mode 0 keeps others from opening the half-written file; CREATE_ALWAYS empties a leftover
  // from an interrupted run.
  const HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "cannot create " + tmp + ": " + Win32Reason(GetLastError());
  auto fail = [&](const std::string& what) {
    // Read first, since the cleanup calls may overwrite it; the handle must close before the
    // delete can succeed.
    const DWORD err = GetLastError();
    CloseHandle(h);
    DeleteFileA(tmp.c_str());
    return what + ": " + Win32Reason(err);
  };
  for (size_t done = 0; done < bytes.size();) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so 600 MiB goes out as 256, 256 and 88.
    const DWORD chunk = static_cast<DWORD>(bytes.size() - done > 0x10000000 ? 0x10000000 : bytes.size() - done);
    // Zero bytes written counts as failure, or the loop would never advance.
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      return fail("cannot write " + tmp);
    }
    done += written;
  }
  if (!FlushFileBuffers(h)) return fail("cannot write " + tmp);
  // The unshared handle would block the move.
  CloseHandle(h);
  if (!MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileA(tmp.c_str());
    return "cannot rename " + tmp + " to " + path + ": " + Win32Reason(err);
  }
  return std::nullopt;
}

std::optional<std::string> FolderRefusesFiles(const std::string& folder) {
  const DWORD a = GetFileAttributesA(folder.empty() ? "." : folder.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Win32Reason(GetLastError());
  // The query succeeded, so the error code is supplied here.
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return Win32Reason(ERROR_DIRECTORY);
  return std::nullopt;
}

}  // namespace kestovar
