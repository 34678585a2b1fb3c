// Folder change events on Linux: one inotify descriptor for the folders of a cycle, told of files
// closed after writing and files moved in. A file being written sends nothing until it is closed.
#include <errno.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include "platform/folder_watch.h"

namespace kestovar {
namespace {

constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;

std::string Reason(int err) { return std::system_category().message(err); }

// File systems whose files may change on another machine, which sends this one no event.
const char* NetworkFileSystem(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x6969: return "NFS";
    case 0x517B: return "SMB";
    case 0xFF534D42: return "CIFS";
    case 0xFE534D42: return "SMB2";
    case 0x65735546: return "FUSE";
    case 0x01021997: return "9P";
    case 0x564C: return "NCP";
    case 0x73757245: return "Coda";
    case 0x6B414653: return "AFS";
    case 0x5346414F: return "OpenAFS";
    case 0x00C36400: return "Ceph";
    default: return nullptr;
  }
}

class InotifyWatch : public FolderWatch {
 public:
  InotifyWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}
  ~InotifyWatch() override {
    if (fd_ >= 0) close(fd_);
  }
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  std::optional<std::string> Watch(const std::string& folder, std::string* caveat) override {
    if (caveat != nullptr) caveat->clear();
    if (fd_ < 0) return "cannot watch folders: " + Reason(error_);
    if (watched_.count(folder) != 0) return std::nullopt;
    const std::string path = folder.empty() ? "." : folder;
    const int wd = inotify_add_watch(fd_, path.c_str(), kEvents);
    if (wd < 0) return Reason(errno);
    // Two spellings of one folder share its descriptor: each gets its events.
    std::vector<std::string>& names = folders_[wd];
    names.push_back(folder);
    watched_[folder] = wd;
    struct statfs fs {};
    if (caveat != nullptr && statfs(path.c_str(), &fs) == 0) {
      if (const char* kind = NetworkFileSystem(fs.f_type)) {
        *caveat = std::string("a network file system (") + kind +
                  "): files written on other machines send no event";
      }
    }
    return std::nullopt;
  }

  intptr_t WaitHandle() const override { return fd_; }

  FolderEvents Take() override {
    FolderEvents out;
    if (fd_ < 0) return out;
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: all taken
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* name = buf + at + sizeof(inotify_event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        if ((ev.mask & IN_Q_OVERFLOW) != 0) out.lost = true;
        if ((ev.mask & IN_IGNORED) != 0) {
          Forget(ev.wd);
          continue;
        }
        if (ev.len == 0 || (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) == 0) continue;
        const auto it = folders_.find(ev.wd);
        if (it == folders_.end()) continue;
        for (const std::string& folder : it->second) out.files.push_back(folder + std::string(name));
      }
    }
    return out;
  }

 private:
  // The OS ended the watch (the folder went): its folders are to be watched again.
  void Forget(int wd) {
    const auto it = folders_.find(wd);
    if (it == folders_.end()) return;
    for (const std::string& folder : it->second) watched_.erase(folder);
    folders_.erase(it);
  }

  const int fd_;
  const int error_;
  std::map<int, std::vector<std::string>> folders_;  // watch descriptor -> folders
  std::map<std::string, int> watched_;               // folder -> watch descriptor
};

}  // namespace

std::unique_ptr<FolderWatch> NewFolderWatch() { return std::make_unique<InotifyWatch>(); }

}  // namespace kestovar
