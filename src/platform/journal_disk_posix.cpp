// The journal's disk on POSIX: O_APPEND writes, fdatasync after each append (it flushes the
// grown size with the data, all an appended record needs), and the folder's own descriptor
// fsync'ed after a file is made or removed in it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/journal_disk.h"

namespace kestovar {
namespace {

// Puts journal bytes, and the names of the files that hold them, on the disk with plain POSIX
// calls. OpenAppend wraps a descriptor in a PosixJournalFile, which writes and then flushes on
// each append; OpenAppend and Remove also sync the folder when its names change. Failures travel
// back as text made from errno, so errno has to be read before a later call can change it. The
// disk object keeps no state of its own: open files and the folder lock live in the handles it
// returns, and each handle closes its own descriptor.
std::string Reason(int err) { return std::system_category().message(err); }

// Syncs a folder, so the names made or removed in it are on the disk.
std::optional<std::string> SyncFolder(const std::string& dir) {
  // An empty name stands for the current folder. O_DIRECTORY makes the open fail when the name is
  // something other than a folder.
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Reason(errno);
  const int r = fsync(fd);
  // Kept before close, which may overwrite errno.
  const int err = errno;
  close(fd);
  // Some file systems cannot sync a folder (EINVAL); their names are written with the file.
  if (r != 0 && err != EINVAL) return Reason(err);
  return std::nullopt;
}

// Sole owner of its descriptor. Copying is barred because a second owner would close the same
// number again, by then perhaps another file's.
class PosixJournalFile : public JournalFile {
 public:
  explicit PosixJournalFile(int fd) : fd_(fd) {}
  ~PosixJournalFile() override { close(fd_); }
  PosixJournalFile(const PosixJournalFile&) = delete;
  PosixJournalFile& operator=(const PosixJournalFile&) = delete;

  std::optional<std::string> AppendDurably(std::string_view bytes) override {
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop resumes at `done`: if 60 of 100 bytes
    // are taken, the next call offers the 40 from offset 60. A call interrupted by a signal is
    // repeated. Empty input skips the loop but still flushes.
    while (done < bytes.size()) {
      const ssize_t w = write(fd_, bytes.data() + done, bytes.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Reason(errno);
      }
      done += static_cast<size_t>(w);
    }
    while (fdatasync(fd_) != 0) {
      if (errno != EINTR) return Reason(errno);
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

// A file root made in another user's folder goes to that folder's owner: an operator's sudo
// (kestovar --release, a run by hand) must not leave a file the service's user cannot use.
std::optional<std::string> GiveFolderOwner(int fd, const std::string& dir) {
  struct stat folder {};
  // Acts only when running as root and the folder has a non-root owner or group. A folder that
  // stat cannot examine leaves the file as it is and counts as success. fchown works on the open
  // descriptor, so the name is not looked up again.
  if (geteuid() == 0 && stat(dir.c_str(), &folder) == 0 && (folder.st_uid != 0 || folder.st_gid != 0) &&
      fchown(fd, folder.st_uid, folder.st_gid) != 0) {
    return "cannot give it the folder's owner: " + Reason(errno);
  }
  return std::nullopt;
}

// Keeps the flock alive through its open descriptor. The lock file stays in the folder afterwards:
// removing it could let two copies each lock a different file of the same name.
class PosixJournalLock : public JournalLock {
 public:
  explicit PosixJournalLock(int fd) : fd_(fd) {}
  ~PosixJournalLock() override { close(fd_); }  // the lock goes with the descriptor
  PosixJournalLock(const PosixJournalLock&) = delete;
  PosixJournalLock& operator=(const PosixJournalLock&) = delete;

 private:
  int fd_;
};

// Works on the text alone: "/a/b//" gives "/a", "/b" gives "/", and a bare "b" gives ".". The size
// test keeps "/" from being trimmed to nothing.
std::string Parent(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const size_t slash = d.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : d.substr(0, slash);
}

class PosixJournalDisk : public JournalDisk {
 public:
  std::optional<std::string> EnsureFolder(const std::string& dir) override {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
      return S_ISDIR(st.st_mode) ? std::nullopt : std::optional<std::string>("not a folder");
    }
    // EEXIST means the name appeared between the stat and this call, and is accepted. The parent
    // is synced afterwards because the new folder's name is recorded there.
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return Reason(errno);
    return SyncFolder(Parent(dir));
  }

  std::optional<std::vector<std::string>> List(const std::string& dir,
                                               std::string* error) override {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
      *error = Reason(errno);
      return std::nullopt;
    }
    std::vector<std::string> names;
    // Belongs to `d`: closedir closes it, so it must not be closed separately.
    const int dfd = dirfd(d);
    while (const dirent* e = readdir(d)) {
      struct stat st {};
      // Names are examined relative to the open folder, without following links, so a link to a
      // regular file is left out, as are "." and "..". The lock file is a regular file and is
      // listed too. The order is whatever readdir gives.
      if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        names.emplace_back(e->d_name);
      }
    }
    closedir(d);
    return names;
  }

  std::optional<std::string> ReadWhole(const std::string& path, std::string* error) override {
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // waiting for a writer if the name is a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = errno == ENOENT ? "missing" : Reason(errno);
      return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *error = Reason(errno);
        close(fd);
        return std::nullopt;
      }
      if (r == 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    return out;
  }

  std::unique_ptr<JournalFile> OpenAppend(const std::string& dir, const std::string& path,
                                         std::string* error) override {
    bool created = true;
    // O_EXCL tells whether this call made the file, which a plain O_CREAT would not. Only a new
    // file needs an owner and a folder sync; on EEXIST the second open takes the file as it
    // stands.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      *error = Reason(errno);
      return nullptr;
    }
    // Owns the descriptor from here on, so the error returns below close it.
    auto file = std::make_unique<PosixJournalFile>(fd);
    if (created) {
      if (std::optional<std::string> why = GiveFolderOwner(fd, dir)) {
        *error = *why;
        // Left in place, the file would count as an existing one on the next call and skip the
        // ownership step.
        unlink(path.c_str());
        return nullptr;
      }
      if (std::optional<std::string> why = SyncFolder(dir)) {
        *error = "cannot sync the folder: " + *why;
        return nullptr;
      }
    }
    return file;
  }

  std::optional<uint64_t> Size(const std::string& path) override {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }

  std::optional<int64_t> ModifiedMs(const std::string& path) override {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }

  std::optional<std::string> Remove(const std::string& dir, const std::string& path) override {
    if (unlink(path.c_str()) != 0) return Reason(errno);
    return SyncFolder(dir);
  }

  std::unique_ptr<JournalLock> Lock(const std::string& dir, std::string* error, bool* elsewhere) override {
    *elsewhere = false;
    const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + kJournalLockFile;
    // Opened for reading as well as writing: the loser reads the holder's process number, the
    // winner writes its own. There is no O_TRUNC, since that would wipe the holder's number before
    // the lock is decided.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
      *error = "cannot open " + path + ": " + Reason(errno);
      return nullptr;
    }
    auto lock = std::make_unique<PosixJournalLock>(fd);
    GiveFolderOwner(fd, dir);  // a lock file root made stays usable by the service's user
    // LOCK_NB returns at once instead of waiting. EWOULDBLOCK alone means another holder; other
    // failures leave *elsewhere false.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        *error = "cannot lock " + path + ": " + Reason(errno);
        return nullptr;
      }
      char buf[32] = {};
      // One byte less than the buffer is read, from offset 0. An empty or unreadable file only
      // drops the process number from the message.
      const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
      std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
      *elsewhere = true;
      *error = "locked by another copy of kestovar (" + path + (pid.empty() ? "" : ", process " + pid) + ")";
      return nullptr;
    }
    // Who holds it, for the other copy's message.
    const std::string pid = std::to_string(getpid()) + "\n";
    // Done only once the lock is held. Emptying first keeps digits of a longer old number from
    // trailing a shorter new one. A failure here does not cost the lock, as the number serves only
    // the message.
    if (ftruncate(fd, 0) == 0) {
      (void)!pwrite(fd, pid.data(), pid.size(), 0);
    }
    return lock;
  }
};

}  // namespace

std::unique_ptr<JournalDisk> NewSystemJournalDisk() { return std::make_unique<PosixJournalDisk>(); }

std::string ServiceStateFolder() {
  const char* v = std::getenv("STATE_DIRECTORY");
  if (v == nullptr) return "";
  // Several folders are separated by ':'; the first is the service's own.
  const std::string all = v;
  // "/a:/b" gives "/a"; without a ':' find returns npos and the whole value is kept.
  return all.substr(0, all.find(':'));
}

int64_t UtcNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char* JournalSeparator() { return "/"; }

}  // namespace kestovar
