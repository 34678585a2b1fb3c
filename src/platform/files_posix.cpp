// The file system on POSIX. Symbolic links and anything but regular files are passed over; the
// busy test uses a write lease to learn whether another process has a file open.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fd_posix.h"
#include "platform/files.h"

namespace kestovar {
namespace {

std::string Reason(int err) { return std::system_category().message(err); }

// The user the driver runs as, for messages: "kestovar", or "uid 998" when it has no name.
std::string UserName() {
  const uid_t uid = geteuid();
  char buf[1024];
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return "uid " + std::to_string(uid);
}

// The folder part of a path, with its separator ("" for a bare name: the current folder).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

int64_t Ns(int64_t sec, int64_t nsec) { return sec * 1'000'000'000 + nsec; }

FileStamp FromStat(const struct stat& st) {
  FileStamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = Ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  s.ctime_ns = Ns(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  return s;
}

// The stamp of `path` relative to `dirfd` (with AT_EMPTY_PATH: of the descriptor itself), never
// following a link. statx adds the birth time, which tells a new file that got a freed inode
// number from the file it replaced; without statx (old kernels, some sandboxes) birth stays
// unknown. False with errno set when there is nothing to stat.
bool StatStamp(int dirfd, const char* path, int flags, FileStamp* out, bool* regular) {
  struct statx sx {};
  if (statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
            STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    out->size = sx.stx_size;
    out->mtime_ns = Ns(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    out->ctime_ns = Ns(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
    out->device = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    out->inode = sx.stx_ino;
    out->birth_ns = (sx.stx_mask & STATX_BTIME) != 0 ? Ns(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : 0;
    if (regular != nullptr) *regular = S_ISREG(sx.stx_mode);
    return true;
  }
  if (errno != ENOSYS && errno != EPERM) return false;
  struct stat st {};
  const int r = (flags & AT_EMPTY_PATH) != 0 ? fstat(dirfd, &st) : fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return false;
  *out = FromStat(st);
  if (regular != nullptr) *regular = S_ISREG(st.st_mode);
  return true;
}

class PosixFileReader : public FileReader {
 public:
  PosixFileReader(int fd, const FileStamp& stamp) : fd_(fd), stamp_(stamp) {}
  long Read(uint8_t* buf, size_t cap) override {
    for (;;) {
      const ssize_t r = read(fd_.get(), buf, cap);
      if (r >= 0) return static_cast<long>(r);
      if (errno != EINTR) return -1;
    }
  }
  FileStamp Stamp() const override { return stamp_; }
  bool Rewind() override { return lseek(fd_.get(), 0, SEEK_SET) == 0; }

 private:
  Fd fd_;
  FileStamp stamp_;
};

class PosixFileSystem : public FileSystem {
 public:
  FolderListing ListFolder(const std::string& dir) override {
    FolderListing out;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
      out.error = Reason(errno);
      return out;
    }
    const int dfd = dirfd(d);
    for (;;) {
      errno = 0;
      const dirent* e = readdir(d);
      if (e == nullptr) {
        if (errno != 0) out.error = Reason(errno);  // a listing cut short is no listing
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // The entry's type comes with it on most file systems: no stat per entry in a big folder.
      bool regular = e->d_type == DT_REG;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        regular = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
      }
      if (regular) out.names.push_back(name);
    }
    closedir(d);
    if (out.error) out.names.clear();
    return out;
  }

  bool IsDirectory(const std::string& path) override {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool CreateDirectory(const std::string& path) override {
    return mkdir(path.c_str(), 0775) == 0;
  }

  BusyTest TestBusy(const std::string& path, bool* lease_refused) override {
    const int raw = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case EISDIR:
          return BusyTest::kNoFile;
        case EACCES:
        case EPERM: {
          // Refused: for want of the owner's write bit it is read-only, as on Windows; else the
          // driver has no right to it.
          struct stat st {};
          if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) return BusyTest::kReadOnly;
          return BusyTest::kDenied;
        }
        case EROFS:
          return BusyTest::kReadOnly;
        default:
          return BusyTest::kBusy;  // ETXTBSY, ...: it cannot be opened read-write
      }
    }
    Fd fd(raw);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return BusyTest::kBusy;
    if (!S_ISREG(st.st_mode)) return BusyTest::kNoFile;
    // Root opens a read-only file all the same; the owner's write bit is what marks it read-only.
    if ((st.st_mode & S_IWUSR) == 0) return BusyTest::kReadOnly;
    // A write lease is granted only while no other open file description of the file exists.
    // Should another program open the file in the moment the lease is held, the kernel signals
    // this process; SIGIO would end it, so the lease is told to raise SIGURG, ignored by default.
    fcntl(fd.get(), F_SETSIG, SIGURG);
    if (fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0) {
      fcntl(fd.get(), F_SETLEASE, F_UNLCK);
      return BusyTest::kFree;
    }
    switch (errno) {
      case EAGAIN:
      case EBUSY:
        return BusyTest::kBusy;
      default:
        // EACCES/EPERM: neither the owner nor CAP_LEASE; EINVAL: no leases on this file system.
        if (lease_refused != nullptr) *lease_refused = true;
        return BusyTest::kFree;
    }
  }

  std::unique_ptr<FileReader> OpenRead(const std::string& path) override {
    // O_NONBLOCK keeps a fifo from blocking the open; it is dropped once the file proves regular.
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    FileStamp stamp;
    bool regular = false;
    if (!StatStamp(fd.get(), "", AT_EMPTY_PATH, &stamp, &regular) || !regular) return nullptr;
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
    return std::make_unique<PosixFileReader>(fd.release(), stamp);
  }

  std::optional<std::string> Delete(const std::string& path) override {
    if (unlink(path.c_str()) == 0) return std::nullopt;
    return Reason(errno);
  }

  RenameOutcome RenameNoReplace(const std::string& from, const std::string& to) override {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return RenameOutcome::kRenamed;
    }
    if (errno == EEXIST) return RenameOutcome::kTargetExists;
    if (errno != ENOSYS && errno != EINVAL) return RenameOutcome::kFailed;
    // No RENAME_NOREPLACE on this kernel or file system: a hard link never replaces either.
    if (link(from.c_str(), to.c_str()) != 0) {
      return errno == EEXIST ? RenameOutcome::kTargetExists : RenameOutcome::kFailed;
    }
    if (unlink(from.c_str()) != 0) {
      unlink(to.c_str());
      return RenameOutcome::kFailed;
    }
    return RenameOutcome::kRenamed;
  }

  DeleteOutcome DeleteIfSame(const std::string& path, const FileStamp& expected) override {
    // POSIX has no delete by descriptor: the name is looked at right before it is unlinked.
    DeleteOutcome out;
    const std::optional<FileStamp> now = Stamp(path);
    if (!now) {
      out.kind = DeleteOutcome::kGone;
    } else if (!now->SameFile(expected)) {
      out.kind = DeleteOutcome::kOtherFile;
    } else if (*now != expected) {
      out.kind = DeleteOutcome::kChanged;
    } else if (unlink(path.c_str()) == 0 || errno == ENOENT) {
      out.kind = DeleteOutcome::kDeleted;
    } else {
      out.reason = Reason(errno);
    }
    return out;
  }

  std::optional<FileStamp> Stamp(const std::string& path) override {
    FileStamp stamp;
    if (!StatStamp(AT_FDCWD, path.c_str(), 0, &stamp, nullptr)) return std::nullopt;
    return stamp;
  }

  std::optional<std::string> RealFolder(const std::string& dir) override {
    char* real = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string out = real;
    free(real);
    if (out.empty() || out.back() != '/') out += '/';
    return out;
  }

  std::optional<std::string> CannotDelete(const std::string& path) override {
    const std::string folder = FolderOf(path);
    const char* dir = folder.empty() ? "." : folder.c_str();
    struct stat file {};
    struct stat parent {};
    if (lstat(path.c_str(), &file) != 0 || stat(dir, &parent) != 0) return std::nullopt;
    const std::string shown = folder.empty() ? "./" : folder;
    // Unlinking takes write and search permission on the folder, for the driver's own user.
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0) {
      if (errno == EROFS) return "the folder " + shown + " is on a read-only file system";
      return "the folder " + shown + " gives the driver's user " + UserName() +
             " no write and search permission";
    }
    // In a sticky folder (mode +t) only the owner of the file or of the folder may unlink it.
    const uid_t uid = geteuid();
    if ((parent.st_mode & S_ISVTX) != 0 && uid != 0 && parent.st_uid != uid && file.st_uid != uid) {
      return "the folder " + shown + " is sticky and neither it nor the file belongs to the driver's user " +
             UserName();
    }
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<FileSystem> NewSystemFileSystem() { return std::make_unique<PosixFileSystem>(); }

std::string FoldName(const std::string& name) { return name; }

}  // namespace kestovar
