#pragma once
// Change events of receipt folders, so that the wait between polling cycles can end as soon as a
// file is written into one. One watch serves the folders of one cycle (each lane has its own);
// it is used by one thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestovar {

// What a watch took since it was last asked.
struct FolderEvents {
  std::vector<std::string> files;  // folder + name of each file written or moved in, in order
  bool lost = false;               // events were dropped (the OS queue overflowed): anything may have come
};

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;

  // Watches `folder` (as a register's search names it: ending with its separator, "" for the
  // current folder) for files closed after writing (POSIX) or written (Windows), and files moved
  // in. nullopt once watched (at once when it already is); else the OS reason it cannot be, and
  // it is not. *caveat, when given, says why events may still be missed there (a network file
  // system); empty when none.
  virtual std::optional<std::string> Watch(const std::string& folder, std::string* caveat = nullptr) = 0;

  // OS handle signalled while events wait to be taken (POSIX: a readable descriptor; Windows: a
  // manual-reset event); -1 when there is none.
  virtual intptr_t WaitHandle() const = 0;

  // The events since the last call, clearing the handle. A folder whose watch the OS ended (the
  // folder removed or moved) is no longer watched: Watch it again.
  virtual FolderEvents Take() = 0;
};

// The OS's change events; a watch that cannot be made at all refuses every Watch with its reason.
std::unique_ptr<FolderWatch> NewFolderWatch();

}  // namespace kestovar
