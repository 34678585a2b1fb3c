#pragma once
// The receipt journal as the driver writes it: every record on the disk before the step it
// announces. One journal serves every register (and every lane): it is internally locked, and the
// lock is held only for the disk's own calls, never across an exchange, a pause or a wait.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "journal/recovery.h"
#include "platform/journal_disk.h"
#include "platform/mutex.h"

namespace kestovar {

// How much journal is kept. A file takes file_bytes of records beyond its head (the
// restatement of what is live, however large), then the next begins; files are dropped oldest
// first once last written more than keep_ms ago, or while all of them are more than keep_bytes,
// but only those before the newest file whose head is whole: they hold history only.
struct JournalLimits {
  uint64_t file_bytes = 1 << 20;
  int64_t keep_ms = int64_t{400} * 86400000;  // 0: kept whatever their age
  uint64_t keep_bytes = uint64_t{256} << 20;  // 0: no bound
};

class ReceiptJournal {
 public:
  // The journal in `folder` on `disk`; wall_ms gives the records' time (ms since 1970, UTC).
  ReceiptJournal(JournalDisk& disk, std::string folder, std::function<int64_t()> wall_ms,
                 JournalLimits limits = {});

  const std::string& folder() const { return folder_; }

  // Locks the folder for this copy of the driver and reads what earlier runs wrote, once: later
  // calls return true at once. false with *error set while the folder cannot be made, locked or
  // read (*locked_elsewhere set, when given, if another copy holds it); no receipt may be begun
  // until it can. The newest file is written on unless it ends torn or is past its bound; then
  // a new one is begun.
  bool Load(std::string* error, bool* locked_elsewhere = nullptr) EXCLUDES(mu_);

  // The messages of the reading (a torn last line, a damaged record), each given once.
  std::vector<std::string> TakeNotes() EXCLUDES(mu_);

  // Every attempt from before this start that did not end cleanly, each naming its file and its
  // register, in the order they were begun; given once (whoever takes them keeps them until each
  // is judged, and the journal restates them meanwhile).
  std::vector<PendingAttempt> TakePending() EXCLUDES(mu_);


  // The live holds, by attempt.
  std::map<std::string, JournalRecord> Holds() const EXCLUDES(mu_);

  // A name for a new attempt, unique in this journal.
  std::string NewAttempt() EXCLUDES(mu_);

  // The wall clock the records carry.
  int64_t WallMs() const { return wall_ms_(); }

  // Writes a record (its time set now when 0) and flushes it to the disk; nullopt once it is
  // there. Records that end something (outcome, hold, release, note) are kept when the disk fails
  // and written first once it takes them again; begun and close records are not kept: their step
  // must not be taken. Records still kept are written before any other.
  std::optional<std::string> Write(JournalRecord record) EXCLUDES(mu_);

  // Whether the disk takes records now: the kept ones are written, and after a failure a note
  // that the journal is writable again. nullopt when it does.
  std::optional<std::string> Ready() EXCLUDES(mu_);

  // False while the last write failed and what it had to write waits (Ready() tries again);
  // touches no disk.
  bool Writable() const EXCLUDES(mu_);

  // Holds the operator released (kestovar --release) since this reader last asked, by attempt.
  // *seen is the reader's place (0 at first), moved on: every lane's cycle reads every release.
  std::vector<std::string> PollReleases(size_t* seen) EXCLUDES(mu_);

 private:
  std::optional<std::string> Flush() REQUIRES(mu_);
  // Takes the folder's lock unless it is held already; why not, *elsewhere set when another copy
  // holds it.
  std::optional<std::string> TakeLock(bool* elsewhere) REQUIRES(mu_);
  std::optional<std::string> Append(const JournalRecord& record) REQUIRES(mu_);
  // Reads the files from the newest whose head is whole on into the state; the newest file's
  // text is left in *newest. false with *error set when one cannot be read.
  bool ReadState(const std::vector<uint64_t>& numbers, std::string* newest, std::string* error)
      REQUIRES(mu_);
  // Makes the next file (or takes up one a failed head left empty) and writes its head whole
  // and durably; only then may older files go.
  std::optional<std::string> OpenFile() REQUIRES(mu_);
  // Drops the oldest files past their age or beyond the size bound, none from the newest whole
  // head on; a file that cannot be removed is tried again at the next rotation.
  void DropOldFiles() REQUIRES(mu_);
  std::string PathOf(uint64_t number) const;
  // Takes up what the releases file gained since it was last read.
  void ReadReleases() REQUIRES(mu_);

  JournalDisk& disk_;
  const std::string folder_;
  const std::function<int64_t()> wall_ms_;
  const JournalLimits limits_;

  mutable Mutex mu_;
  std::unique_ptr<JournalLock> lock_ GUARDED_BY(mu_);  // held from the first reading on
  bool loaded_ GUARDED_BY(mu_) = false;
  JournalState state_ GUARDED_BY(mu_);
  std::vector<PendingAttempt> pending_ GUARDED_BY(mu_);  // from before this start
  std::vector<std::string> notes_ GUARDED_BY(mu_);
  std::vector<uint64_t> numbers_ GUARDED_BY(mu_);  // journal files on disk, ascending
  // The newest file whose head is whole: it and the files after it hold all that is live.
  std::optional<uint64_t> whole_ GUARDED_BY(mu_);
  std::unique_ptr<JournalFile> file_ GUARDED_BY(mu_);
  uint64_t current_ GUARDED_BY(mu_) = 0;  // the number of the file records go to
  std::string path_ GUARDED_BY(mu_);
  uint64_t size_ GUARDED_BY(mu_) = 0;
  uint64_t head_ GUARDED_BY(mu_) = 0;  // bytes of its head, beyond its bound
  // After a failed append: the file and its size before it. It is taken up again only when
  // nothing of the failed record reached it, so a torn line is always a file's last.
  std::optional<uint64_t> failed_number_ GUARDED_BY(mu_);
  uint64_t failed_size_ GUARDED_BY(mu_) = 0;
  bool failed_ GUARDED_BY(mu_) = false;
  std::deque<JournalRecord> kept_ GUARDED_BY(mu_);
  uint64_t releases_size_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> released_ GUARDED_BY(mu_);  // every release read so far, in order
  std::string run_ GUARDED_BY(mu_);
  uint64_t attempts_ GUARDED_BY(mu_) = 0;
};

// Appends an operator's release to the folder's releases file, on the disk before it returns
// (a line cut short by an earlier crash is ended first); nullopt on success, else the reason.
std::optional<std::string> AppendRelease(JournalDisk& disk, const std::string& folder,
                                         const JournalRecord& release);

}  // namespace kestovar
