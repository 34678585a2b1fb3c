#pragma once
// A journal disk in memory that can be told to fail: the n-th append refused, torn halfway,
// written but not confirmed, or a crash at that instant (an exception no handler of the driver
// catches, standing for the process's end), and a disk that is full until told otherwise.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "link/context.h"
#include "platform/journal_disk.h"

namespace kestovar {

// Thrown at a crash point: nothing of the driver catches it, so the run ends there.
struct SimulatedCrash {};

// Ends the run the instant after a chosen request was written (the register has it).
class CrashAfter : public FrameTrace {
 public:
  explicit CrashAfter(std::function<bool(std::string_view)> when) : when_(std::move(when)) {}
  void Sent(const PortSpec&, std::string_view hex) override {
    if (armed && when_(hex)) {
      armed = false;
      throw SimulatedCrash{};
    }
  }
  void Received(const PortSpec&, std::string_view, uint8_t) override {}
  bool armed = true;

 private:
  std::function<bool(std::string_view)> when_;
};

class MemoryJournalDisk : public JournalDisk {
 public:
  enum class Fault {
    kRefused,   // nothing reaches the file, an error is returned
    kTorn,      // the first half of the bytes reach the file, an error is returned
    kUnsynced,  // all bytes reach the file, the flush reports an error
  };

  std::map<std::string, std::string> files;  // path -> content
  std::set<std::string> folders;
  std::vector<std::string> ops;  // "create P", "sync D", "append P", "remove P", in order
  int appends = 0;               // appends tried so far
  int fail_at = 0;               // this append (1-based) fails; 0: none
  Fault fault = Fault::kRefused;
  bool crash = false;            // the failing append ends the run instead of returning
  bool full = false;             // every append is refused (a full disk)
  bool unreadable = false;       // listing the folder fails
  std::function<void()> on_append;  // called at every append tried
  bool refuse_remove = false;    // removing a file fails
  std::map<std::string, int64_t> modified;  // path -> when last written, ms since 1970
  std::function<int64_t()> now_ms = [] { return int64_t{0}; };  // the clock the files are written by

  std::optional<std::string> EnsureFolder(const std::string& dir) override {
    if (files.count(dir) != 0) return std::string("not a folder");
    if (folders.insert(dir).second) ops.push_back("mkdir " + dir);
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> List(const std::string& dir, std::string* error) override {
    if (unreadable || folders.count(dir) == 0) {
      *error = "Permission denied";
      return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& [path, text] : files) {
      if (path.rfind(dir + "/", 0) == 0 && path.find('/', dir.size() + 1) == std::string::npos) {
        names.push_back(path.substr(dir.size() + 1));
      }
    }
    return names;
  }
  std::optional<std::string> ReadWhole(const std::string& path, std::string* error) override {
    auto it = files.find(path);
    if (it == files.end()) {
      *error = "missing";
      return std::nullopt;
    }
    return it->second;
  }
  std::unique_ptr<JournalFile> OpenAppend(const std::string& dir, const std::string& path,
                                         std::string* error) override {
    if (full && files.count(path) == 0 && fail_creates) {
      *error = "No space left on device";
      return nullptr;
    }
    if (files.count(path) == 0) {
      files[path];
      modified[path] = now_ms();
      ops.push_back("create " + path);
      ops.push_back("sync " + dir);
    }
    return std::make_unique<File>(*this, path);
  }
  std::optional<uint64_t> Size(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second.size();
  }
  std::optional<int64_t> ModifiedMs(const std::string& path) override {
    if (files.count(path) == 0) return std::nullopt;
    return modified[path];
  }
  std::optional<std::string> Remove(const std::string& dir, const std::string& path) override {
    if (refuse_remove) return std::string("Permission denied");
    files.erase(path);
    ops.push_back("remove " + path);
    ops.push_back("sync " + dir);
    return std::nullopt;
  }

  // One holder at a time, as a lock file would allow.
  std::unique_ptr<JournalLock> Lock(const std::string& dir, std::string* error, bool* elsewhere) override {
    *elsewhere = locked.count(dir) != 0;
    if (*elsewhere) {
      *error = "locked by another copy of kestovar (" + dir + "/journal.lock)";
      return nullptr;
    }
    locked.insert(dir);
    return std::make_unique<Held>(*this, dir);
  }
  std::set<std::string> locked;  // folders a journal holds now

  // With `full`: also refuse to make new files (no room for an inode).
  bool fail_creates = false;

  // The journal files' names in order.
  std::vector<std::string> JournalFiles() const {
    std::vector<std::string> out;
    for (const auto& [path, text] : files) {
      if (path.find("/journal-") != std::string::npos) out.push_back(path);
    }
    return out;
  }

 private:
  class Held : public JournalLock {
   public:
    Held(MemoryJournalDisk& disk, std::string dir) : disk_(disk), dir_(std::move(dir)) {}
    ~Held() override { disk_.locked.erase(dir_); }

   private:
    MemoryJournalDisk& disk_;
    std::string dir_;
  };
  class File : public JournalFile {
   public:
    File(MemoryJournalDisk& disk, std::string path) : disk_(disk), path_(std::move(path)) {}
    std::optional<std::string> AppendDurably(std::string_view bytes) override {
      ++disk_.appends;
      if (disk_.on_append) disk_.on_append();
      disk_.ops.push_back("append " + path_);
      if (disk_.full) return std::string("No space left on device");
      // Removed while open: the bytes go to a file no name leads to, as on POSIX.
      if (disk_.files.count(path_) == 0) return std::nullopt;
      disk_.modified[path_] = disk_.now_ms();
      if (disk_.appends != disk_.fail_at) {
        disk_.files[path_].append(bytes);
        return std::nullopt;
      }
      switch (disk_.fault) {
        case Fault::kRefused: break;
        case Fault::kTorn: disk_.files[path_].append(bytes.substr(0, bytes.size() / 2)); break;
        case Fault::kUnsynced: disk_.files[path_].append(bytes); break;
      }
      if (disk_.crash) throw SimulatedCrash{};
      return std::string(disk_.fault == Fault::kUnsynced ? "Input/output error" : "No space left on device");
    }

   private:
    MemoryJournalDisk& disk_;
    std::string path_;
  };
};

}  // namespace kestovar
