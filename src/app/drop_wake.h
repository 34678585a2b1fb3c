#pragma once
// [General] Wake=1: the wait between polling cycles also ends as soon as a receipt file of one of
// the cycle's registers is written into its folder or moved in, so the cycle starts within
// milliseconds of the drop instead of at the next Time2Read. Nothing of the cycle itself changes.
// Events the driver's own steps cause (the busy test opens the file for writing, a set-aside
// file renamed to ".bon") wake nothing: a file counts as dropped only while it is not as the
// cycle last saw it. One per cycle (each lane has its own), used on that cycle's thread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/run_loop.h"
#include "config/state.h"
#include "jobs/report.h"
#include "jobs/wildcard.h"
#include "platform/files.h"
#include "platform/folder_watch.h"

namespace kestovar {

class DropWake : public CycleWake {
 public:
  DropWake(const DropWake&) = delete;
  DropWake& operator=(const DropWake&) = delete;
  // Watches the folders of registers 1..RegisterCount of `state` (read at each Arm); `files` is
  // the file system the cycle would use; folders that cannot be watched, or may miss events,
  // are reported once through `reporter`.
  DropWake(const State& state, FileSystem& files, ErrorReporter& reporter, std::unique_ptr<FolderWatch> watch);

  // The file system the cycle is to use instead of `files`: it notes how the cycle saw each file
  // it tested or renamed, so the events of the cycle's own steps wake nothing.
  FileSystem& files() { return noting_; }

  void Arm() override;
  intptr_t WaitHandle() override { return watch_->WaitHandle(); }
  // True when an event names a file that matches a register's receipt pattern and is not as the
  // cycle last saw it (or events were lost).
  bool Take() override;

 private:
  // Forwards to the cycle's file system and notes the stamps of what the cycle touched.
  class NotingFiles : public FileSystemWrapper {
   public:
    NotingFiles(FileSystem& target, DropWake& owner) : FileSystemWrapper(target), owner_(owner) {}
    BusyTest TestBusy(const std::string& path, bool* lease_refused) override;
    RenameOutcome RenameNoReplace(const std::string& from, const std::string& to) override;
    std::optional<std::string> Delete(const std::string& path) override;
    DeleteOutcome DeleteIfSame(const std::string& path, const FileStamp& expected) override;

   private:
    DropWake& owner_;
  };

  // The stamp of `path` now, noted as seen by the cycle (or forgotten when there is none).
  void NoteSeen(const std::string& path);
  // Whether `path` is a receipt file of one of the registers.
  bool IsReceiptFile(const std::string& path) const;

  const State& state_;
  FileSystem& files_;
  ErrorReporter& reporter_;
  std::unique_ptr<FolderWatch> watch_;
  NotingFiles noting_;
  std::vector<SearchSpec> searches_;  // each register's receipt search, as of the last Arm
  std::map<std::string, std::optional<FileStamp>> seen_;  // by path: the file as the cycle left it
  std::set<std::string> reported_;  // folders whose trouble was reported
};

}  // namespace kestovar
