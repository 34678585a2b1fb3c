// The process and the machine on POSIX: the executable's folder, small files, and the
// single-instance lock (flock on a file in a machine-wide folder).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/fd_posix.h"
#include "platform/process.h"

namespace kestovar {
namespace {

// Answers questions the program has about its own process and holds one open descriptor as proof
// that it runs alone. Failures come back as return values: an empty string from ExecutableDir,
// nullopt or kFailed with a reason in *error. AcquireInstanceLock takes a folder, such as
// InstanceLockDir gives, and the object it returns must live as long as the exclusion is wanted.
// The limit here, 16,777,216 bytes, bounds what ReadSmallFile returns.
constexpr size_t kSmallFileMax = 16u << 20;  // no configuration file comes near this

std::string Reason(int err) { return std::system_category().message(err); }

// "/tmp" and "/tmp/" both give "/tmp/Kestovar.lock"; an empty dir gives the bare name, which then
// depends on the working directory.
std::string JoinPath(const std::string& dir, const char* name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

class FlockInstanceLock : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  ~FlockInstanceLock() override { close(fd_); }  // closing releases the flock
  FlockInstanceLock(const FlockInstanceLock&) = delete;
  FlockInstanceLock& operator=(const FlockInstanceLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string ExecutableDir() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
    // may be incomplete and is read again with twice the room.
    if (static_cast<size_t>(n) < buf.size()) {
      const std::string path(buf.data(), static_cast<size_t>(n));
      const size_t slash = path.rfind('/');
      return slash == std::string::npos ? "" : path.substr(0, slash + 1);
    }
    if (buf.size() >= 1u << 20) return "";
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Reason(errno);
    return std::nullopt;
  }
  const Fd closer(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = Reason(errno);
    return std::nullopt;
  }
  // Opening a folder read-only succeeds, so it has to be told apart here.
  if (S_ISDIR(st.st_mode)) {
    *error = Reason(EISDIR);
    return std::nullopt;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = Reason(errno);
      return std::nullopt;
    }
    // Counted on the bytes read, not on st_size, so a file that grows meanwhile is bounded too;
    // exactly 16 MiB still passes.
    if (text.size() + static_cast<size_t>(n) > kSmallFileMax) {
      *error = Reason(EFBIG);
      return std::nullopt;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string InstanceLockDir() {
  const char* env = std::getenv("KESTOVAR_LOCK_DIR");
  if (env != nullptr && *env != '\0') return env;
  struct stat st {};
  if (stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/lock";
  return "/tmp";
}

LockOutcome AcquireInstanceLock(const std::string& dir, std::unique_ptr<InstanceLock>* lock,
                                std::string* error) {
  // A lock the caller still holds goes first: flock belongs to the open file, so a second open in
  // this same process would be refused by it.
  lock->reset();
  const std::string path = JoinPath(dir, "Kestovar.lock");
  // O_NONBLOCK: a FIFO planted under the lock's name (the folder may be world-writable) must not
  // hang the start; only a regular file is taken.
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open lock " + path + ": " + Reason(errno);
    return LockOutcome::kFailed;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "cannot lock " + path + ": not a regular file";
    return LockOutcome::kFailed;
  }
  int r;
  do {
    // The lock is on the open file, not on the file's existence, so a file left by an earlier run
    // blocks nobody.
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // Saved before close, which may change errno.
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return LockOutcome::kHeldElsewhere;
    *error = "cannot lock " + path + ": " + Reason(err);
    return LockOutcome::kFailed;
  }
  *lock = std::make_unique<FlockInstanceLock>(fd);
  return LockOutcome::kAcquired;
}

}  // namespace kestovar
