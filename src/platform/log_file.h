#pragma once
// The driver's log file: "Kestovar.log" in a folder, each line stamped with the local date and
// time, kept below a size by rotating it to Kestovar.1.log .. Kestovar.<n>.log, the oldest
// dropped. Windows writes it (the desktop and the service have no stderr anyone reads); the
// rotation is shared, the file operations are one file per OS.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kestovar {

// How large the log may grow and how many old generations are kept.
struct LogLimits {
  uint64_t max_bytes = 1u << 20;  // a generation is rotated before a line would pass this
  int generations = 4;            // Kestovar.1.log (newest) .. Kestovar.4.log (oldest)
};

// A file opened for appending only, shared with readers (an operator's editor) and with a
// rename of it. One per OS: log_file_posix.cpp, log_file_win32.cpp.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes all of `bytes` at the end; false with *error set to the OS reason.
  virtual bool Append(const std::string& bytes, std::string* error) = 0;
  // The file's size now.
  virtual uint64_t Size() = 0;
};

// Opens `path` for appending, creating it (emptying it first when `truncate`); nullptr with
// *error set to the OS reason.
std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, bool truncate,
                                           std::string* error);

// Renames `from` to `to`, replacing `to`; false with *error set (a missing `from` included).
bool RenameReplacing(const std::string& from, const std::string& to, std::string* error);

// True when a new file can be made in the folder `dir` (given with its trailing separator): a
// probe file is created and removed again.
bool FolderWritable(const std::string& dir);

// Creates the folder `dir` (one level) when it is missing; false when it is still missing.
bool MakeFolder(const std::string& dir);

// How a line of the log ends: "\n" (POSIX); "\r\n" (Windows, where older editors show a file
// with bare line feeds as one long line).
const char* LogLineEnd();

class LogFile {
 public:
  // Opens (creating) `dir` + "Kestovar.log"; `dir` ends with a separator. nullptr with *error
  // set to a one-line reason naming the file when it cannot be opened.
  static std::unique_ptr<LogFile> Open(const std::string& dir, const LogLimits& limits,
                                       std::string* error);

  // Appends "<LocalTimeStamp()> <line><LogLineEnd()>", rotating first when the file would pass
  // max_bytes.
  // Safe from any thread; a line is never split between generations. A write that fails is
  // dropped (there is nowhere else to say so); a rotation that fails starts the file afresh, so
  // the size stays bounded even while a reader keeps the old one from being renamed.
  void Write(const std::string& line);

  // The log's full name.
  const std::string& path() const { return path_; }

 private:
  LogFile(std::string dir, const LogLimits& limits, std::unique_ptr<AppendFile> file);
  // Kestovar.<n>.log in the folder (0: Kestovar.log).
  std::string Generation(int n) const;
  // Shifts the generations up by one and opens a new Kestovar.log.
  void Rotate();

  const std::string dir_;
  const LogLimits limits_;
  const std::string path_;
  std::mutex mu_;
  std::unique_ptr<AppendFile> file_;  // GUARDED_BY(mu_); null when a reopen failed
};

}  // namespace kestovar
