// A file replaced by rename on POSIX: rename(2) is atomic within a file system.
#include "platform/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/fd_posix.h"

namespace kestovar {

std::optional<std::string> ReplaceWholeFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  const auto reason = [](int err) { return std::system_category().message(err); };
  // O_NOFOLLOW: a link planted under the temporary name is not written through.
  Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return tmp + ": " + reason(errno);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      unlink(tmp.c_str());
      return tmp + ": " + reason(err);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd.release()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return tmp + ": " + reason(err);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return path + ": " + reason(err);
  }
  return std::nullopt;
}

}  // namespace kestovar
