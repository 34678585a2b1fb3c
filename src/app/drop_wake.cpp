#include "app/drop_wake.h"

#include "platform/serial.h"

namespace kestovar {
namespace {

// Files noted beyond this many are forgotten at once: at worst one cycle starts early.
constexpr size_t kMostSeen = 16384;

// A folder as the operator reads it ("" is the current folder).
std::string FolderName(const std::string& folder) { return folder.empty() ? "./" : folder; }

}  // namespace

DropWake::DropWake(const State& state, FileSystem& files, ErrorReporter& reporter,
                   std::unique_ptr<FolderWatch> watch)
    : state_(state), files_(files), reporter_(reporter), watch_(std::move(watch)), noting_(files, *this) {}

void DropWake::Arm() {
  if (seen_.size() > kMostSeen) seen_.clear();
  searches_.clear();
  for (int i = 1; i <= state_.RegisterCount; ++i) {
    const KAP& reg = state_.Registers[i];
    const SearchSpec search = SplitSearch(reg.Path, "*." + reg.Raz);
    searches_.push_back(search);
    std::string caveat;
    const std::optional<std::string> why = watch_->Watch(search.folder, &caveat);
    if (!why && caveat.empty()) continue;
    // Once for the folder: a folder that is gone or on a share stays so for long.
    if (!reported_.insert(search.folder).second) continue;
    const ErrorPlace place{state_.NumberOf(i), PortSpec{reg.ComNo, reg.Device}.Name(), "", 0};
    if (why) {
      reporter_.Warn(place, "cannot watch the receipt folder " + FolderName(search.folder) +
                                " for new files (" + *why + "): it is looked at every Time2Read ms");
    } else {
      reporter_.Warn(place, "the receipt folder " + FolderName(search.folder) + " is on " + caveat +
                                ": those are seen at the next Time2Read");
    }
  }
}

bool DropWake::IsReceiptFile(const std::string& path) const {
  for (const SearchSpec& search : searches_) {
    if (path.size() <= search.folder.size() || path.compare(0, search.folder.size(), search.folder) != 0) continue;
    const std::string_view name = std::string_view(path).substr(search.folder.size());
    if (name.find_first_of("/\\") != std::string_view::npos) continue;
    if (WildcardMatch(search.pattern, name)) return true;
  }
  return false;
}

bool DropWake::Take() {
  const FolderEvents events = watch_->Take();
  bool drop = events.lost;
  for (const std::string& path : events.files) {
    if (drop) break;
    if (!IsReceiptFile(path)) continue;
    const std::optional<FileStamp> now = files_.Stamp(path);
    if (!now) continue;  // gone again
    const auto it = seen_.find(path);
    // As the cycle left it: the event was the cycle's own (its busy test, its rename).
    if (it != seen_.end() && it->second == now) continue;
    drop = true;
  }
  return drop;
}

void DropWake::NoteSeen(const std::string& path) {
  const std::optional<FileStamp> stamp = files_.Stamp(path);
  if (stamp) {
    seen_[path] = stamp;
  } else {
    seen_.erase(path);
  }
}

BusyTest DropWake::NotingFiles::TestBusy(const std::string& path, bool* lease_refused) {
  const BusyTest busy = FileSystemWrapper::TestBusy(path, lease_refused);
  // The test opens the file for writing: its close is an event of the cycle's own.
  owner_.NoteSeen(path);
  return busy;
}

RenameOutcome DropWake::NotingFiles::RenameNoReplace(const std::string& from, const std::string& to) {
  const RenameOutcome out = FileSystemWrapper::RenameNoReplace(from, to);
  if (out == RenameOutcome::kRenamed) {
    owner_.seen_.erase(from);
    owner_.NoteSeen(to);  // a set-aside file back as ".bon" waits for the next interval, as without Wake
  }
  return out;
}

std::optional<std::string> DropWake::NotingFiles::Delete(const std::string& path) {
  const std::optional<std::string> why = FileSystemWrapper::Delete(path);
  if (!why) owner_.seen_.erase(path);
  return why;
}

DeleteOutcome DropWake::NotingFiles::DeleteIfSame(const std::string& path, const FileStamp& expected) {
  const DeleteOutcome out = FileSystemWrapper::DeleteIfSame(path, expected);
  if (out.kind == DeleteOutcome::kDeleted || out.kind == DeleteOutcome::kGone) owner_.seen_.erase(path);
  return out;
}

}  // namespace kestovar
