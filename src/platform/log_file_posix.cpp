// The log's file operations on POSIX: O_APPEND writes, rename(2), a probe file for the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log_file.h"

namespace kestovar {
namespace {

// Supplies the POSIX calls behind LogFile, which appends lines and, when a size limit is near,
// closes its file, renames the generations and opens a new one. Appends are not flushed to the
// disk, unlike the journal's. Each PosixAppendFile owns one descriptor, and errors are returned as
// errno text.
class PosixAppendFile : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  ~PosixAppendFile() override { close(fd_); }
  PosixAppendFile(const PosixAppendFile&) = delete;
  PosixAppendFile& operator=(const PosixAppendFile&) = delete;

  bool Append(const std::string& bytes, std::string* error) override {
    size_t done = 0;
    // Continues after a partial write and repeats an interrupted one. On failure, bytes already
    // written stay in the file.
    while (done < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = n < 0 ? std::strerror(errno) : "nothing written";
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  uint64_t Size() override {
    struct stat st {};
    // A size that cannot be told reads as 0, which LogFile::Write takes as no reason to rotate.
    return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, bool truncate,
                                           std::string* error) {
  const int fd = open(path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0),
                      0644);
  if (fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<PosixAppendFile>(fd);
}

bool RenameReplacing(const std::string& from, const std::string& to, std::string* error) {
  // rename replaces an existing `to` in one step. A missing `from` fails with ENOENT, which Rotate
  // tolerates for older generations.
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *error = std::strerror(errno);
  return false;
}

bool FolderWritable(const std::string& dir) {
  std::string probe = dir + ".kestovar-probe-XXXXXX";
  // mkstemp writes the chosen name over the X's, so `probe` must be writable and then names the
  // file to unlink.
  const int fd = mkstemp(probe.data());
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

bool MakeFolder(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // EEXIST accepts a name that appeared after the stat.
  return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

const char* LogLineEnd() { return "\n"; }

}  // namespace kestovar
