// A file replaced by rename on POSIX: rename(2) is atomic within a file system; fdatasync before
// it and an fsync of the folder after it keep the new content across a power cut.
#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/fd_posix.h"

namespace kestovar {
namespace {

std::string Reason(int err) { return std::system_category().message(err); }

// The folder part of a path, with its separator; "." for the current folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

}  // namespace

std::optional<std::string> ReplaceWholeFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW: a link planted under the temporary name is not written through.
  Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return tmp + ": " + Reason(errno);
  const auto fail = [&](int err) {
    unlink(tmp.c_str());
    return tmp + ": " + Reason(err);
  };
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (fdatasync(fd.get()) != 0) return fail(errno);
  if (close(fd.release()) != 0) return fail(errno);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return path + ": " + Reason(err);
  }
  // The rename itself on the disk: a file system that cannot sync a folder says EINVAL.
  Fd dir(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return FolderOf(path) + ": " + Reason(errno);
  if (fsync(dir.get()) != 0 && errno != EINVAL) return FolderOf(path) + ": " + Reason(errno);
  return std::nullopt;
}

std::optional<std::string> FolderRefusesFiles(const std::string& folder) {
  const std::string path = folder.empty() ? "." : folder;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Reason(errno);
  if (!S_ISDIR(st.st_mode)) return Reason(ENOTDIR);
  // As this process would be treated when it writes: its effective user and capabilities.
  if (faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return Reason(errno);
  return std::nullopt;
}

}  // namespace kestovar
