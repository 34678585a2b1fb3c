// A file written whole on POSIX: O_NOFOLLOW into a temporary name, fdatasync, rename over the
// name, fsync of the folder so the rename outlives a power cut.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/whole_file.h"

namespace kestovar {
namespace {

std::string Reason(int err) { return std::system_category().message(err); }

// The folder part of a path, with its separator; "" for the current folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::optional<std::string> WriteFileWhole(const std::string& path, std::string_view bytes) {
  const std::string folder = FolderOf(path);
  const std::string tmp = folder + "." + path.substr(folder.size()) + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return "cannot create " + tmp + ": " + Reason(errno);
  auto fail = [&](const std::string& what) {
    const int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return what + ": " + Reason(err);
  };
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("cannot write " + tmp);
    done += static_cast<size_t>(w);
  }
  if (fdatasync(fd) != 0) return fail("cannot write " + tmp);
  if (close(fd) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return "cannot write " + tmp + ": " + Reason(err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return "cannot rename " + tmp + " to " + path + ": " + Reason(err);
  }
  const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return "cannot sync the folder of " + path + ": " + Reason(errno);
  const int synced = fsync(dir);
  const int err = errno;
  close(dir);
  if (synced != 0 && err != EINVAL) return "cannot sync the folder of " + path + ": " + Reason(err);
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
