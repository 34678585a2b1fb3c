// The log's file operations on Windows: FILE_APPEND_DATA writes shared with readers and with a
// rename, MoveFileEx replacing the older generation, a probe file for the folder.
#include <windows.h>

#include "platform/log_file.h"
#include "platform/win32_reason.h"

namespace kestovar {
namespace {

// Supplies the Win32 calls behind LogFile, whose rotation closes the log, renames generations and
// reopens. The log is opened with every kind of sharing, so a reader or a rename elsewhere is not
// shut out by this handle; another program's handle can still block a rename, and that failure
// goes back to Rotate. Each Win32AppendFile owns one handle.
class Win32AppendFile : public AppendFile {
 public:
  explicit Win32AppendFile(HANDLE h) : h_(h) {}
  ~Win32AppendFile() override { CloseHandle(h_); }
  Win32AppendFile(const Win32AppendFile&) = delete;
  Win32AppendFile& operator=(const Win32AppendFile&) = delete;

  bool Append(const std::string& bytes, std::string* error) override {
    size_t done = 0;
    // WriteFile may take part of the bytes, so the loop resumes at `done`. A write of zero bytes
    // ends it as a failure instead of looping forever.
    while (done < bytes.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(bytes.size() - done);
      if (!WriteFile(h_, bytes.data() + done, want, &n, nullptr) || n == 0) {
        *error = Win32Reason(GetLastError());
        return false;
      }
      done += n;
    }
    return true;
  }

  uint64_t Size() override {
    LARGE_INTEGER size{};
    // A failed query gives 0, so LogFile::Write appends without rotating.
    return GetFileSizeEx(h_, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
  }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, bool truncate,
                                           std::string* error) {
  // Appending only: every write lands at the end, whoever else writes the file.
  const HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = Win32Reason(GetLastError());
    return nullptr;
  }
  return std::make_unique<Win32AppendFile>(h);
}

bool RenameReplacing(const std::string& from, const std::string& to, std::string* error) {
  // Without MOVEFILE_REPLACE_EXISTING the move would fail once `to` exists, as it does when the
  // generations are full.
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  *error = Win32Reason(GetLastError());
  return false;
}

bool FolderWritable(const std::string& dir) {
  char probe[MAX_PATH + 16];
  // GetTempFileNameA accepts folder names of up to MAX_PATH - 14 characters; with MAX_PATH at 260,
  // 245 passes this test and 246 is refused. The 0 makes it pick an unused name and create the
  // file, so success proves the folder writable and leaves a file to delete.
  if (dir.size() >= MAX_PATH - 14 || GetTempFileNameA(dir.c_str(), "kes", 0, probe) == 0) {
    return false;
  }
  DeleteFileA(probe);
  return true;
}

bool MakeFolder(const std::string& dir) {
  if (CreateDirectoryA(dir.c_str(), nullptr)) return true;
  // Creation also fails when the folder already exists, so what stands at the name now decides the
  // answer; a plain file there gives false.
  const DWORD a = GetFileAttributesA(dir.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

const char* LogLineEnd() { return "\r\n"; }

}  // namespace kestovar
