#include "platform/log_file.h"

#include "platform/wall_time.h"

namespace kestovar {

LogFile::LogFile(std::string dir, const LogLimits& limits, std::unique_ptr<AppendFile> file)
    : dir_(std::move(dir)), limits_(limits), path_(dir_ + "Kestovar.log"), file_(std::move(file)) {}

std::unique_ptr<LogFile> LogFile::Open(const std::string& dir, const LogLimits& limits,
                                       std::string* error) {
  const std::string path = dir + "Kestovar.log";
  std::string reason;
  std::unique_ptr<AppendFile> file = OpenAppendFile(path, false, &reason);
  if (!file) {
    *error = "cannot open the log " + path + ": " + reason;
    return nullptr;
  }
  return std::unique_ptr<LogFile>(new LogFile(dir, limits, std::move(file)));
}

std::string LogFile::Generation(int n) const {
  return n == 0 ? path_ : dir_ + "Kestovar." + std::to_string(n) + ".log";
}

void LogFile::Rotate() {
  file_.reset();  // Windows renames no file that is still open here
  std::string error;
  bool moved = false;
  if (limits_.generations >= 1) {
    // A missing older generation is no failure: the log is younger than that many rotations.
    for (int n = limits_.generations; n >= 2; --n) {
      RenameReplacing(Generation(n - 1), Generation(n), &error);
    }
    moved = RenameReplacing(path_, Generation(1), &error);
  }
  // A log that cannot be moved aside (a reader holds it) starts afresh: the size stays bounded.
  file_ = OpenAppendFile(path_, !moved, &error);
}

void LogFile::Write(const std::string& line) {
  const std::string text = LocalTimeStamp() + " " + line + LogLineEnd();
  std::lock_guard<std::mutex> hold(mu_);
  if (!file_ || (file_->Size() > 0 && file_->Size() + text.size() > limits_.max_bytes)) Rotate();
  std::string error;
  if (file_) file_->Append(text, &error);
}

}  // namespace kestovar
