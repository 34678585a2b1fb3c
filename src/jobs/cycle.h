#pragma once
// The polling cycle: serves the registers' folders in passes until a pass from register 1 finds
// no receipt file, or a register is given up. Remembers, for the whole run, which files are held
// back and why, so a file that cannot succeed is not retried into a paper storm.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jobs/report.h"
#include "journal/writer.h"
#include "link/context.h"
#include "platform/files.h"

namespace kestovar {

// How a cycle ended.
enum class CycleEnd {
  kOrderly,  // a pass from register 1 found no receipt file, or a register was given up
  kError,    // an error (serial, conversion, range, overflow) ended it; it was reported
  kStopped,  // a stop request ended it at an exchange boundary
};

// A receipt file passed over, known by what was read: until that version changes (content
// errors), or for the rest of the run while its name refers to that same file (a receipt that
// may be on the register). A file replaced or removed lets its hold go either way.
struct HeldFile {
  std::string reason;
  std::optional<FileStamp> stamp;  // the file as it was read; none: held while the name exists
  // With a journal: the hold outlives a restart, kept while the content has this digest (the
  // stamp only saves hashing), until the operator releases the attempt.
  std::string sha256{};
  std::string attempt{};
  bool until_restart = false;  // false: released once any part of the stamp differs
};

// True while a hold still applies to what the held name now refers to (nullopt: nothing), by
// the stamps alone (the cycle also keeps a journal's hold whose content is unchanged).
bool HoldApplies(const HeldFile& held, const std::optional<FileStamp>& now);

// How a register's service of its last receipt file ended.
struct ReceiptOutcome {
  std::string file;        // path of the receipt file
  bool completed = false;  // registered and deleted
  std::string reason;      // why not, when not completed (the message reported)
  int64_t at_ms = 0;       // ctx.clock.NowMs() when it ended
};

// A register's port that could not be opened: the error as reported, and the OS's reason alone.
struct PortFailure {
  std::string message;  // "COM1 (/dev/ttyS0): cannot open: Permission denied (...)"
  std::string reason;   // "Permission denied"
};

// What a cycle learnt that a cycle made in its place (a reload rebuilds them) must know: files
// held back and failed attempts by path, registers a receipt may be left open on, and what the
// status shows, by register number. The journal keeps its own across the rebuild.
struct CycleMemory {
  std::map<std::string, HeldFile> held;
  std::map<std::string, std::pair<FileStamp, int>> attempts;
  std::set<int> may_be_open;
  std::map<int, ReceiptOutcome> last;
  std::map<int, bool> answering;
  std::map<int, PortFailure> port_errors;
  uint64_t completed = 0;

  // Adds `other`'s (a lane's) to this; what both know of one path or register is this one's.
  void Merge(const CycleMemory& other);
  // Forgets what was learnt of a register whose port or address changed: it is another one now.
  void ForgetRegister(int register_number);
};

class PollingCycle {
 public:
  // Failures and errors are reported through `reporter`. With a `journal`, every receipt is
  // recorded before each of its steps, and what an earlier run left is recovered first.
  PollingCycle(Context& ctx, ErrorReporter& reporter, ReceiptJournal* journal = nullptr)
      : ctx_(ctx), reporter_(reporter), journal_(journal) {}

  // One cycle. Never raises for what happens inside; the outcome says how it ended. After an
  // error the next cycle starts with the register after the one being served.
  CycleEnd Timer1Timer();

  // Files held back, by path.
  const std::map<std::string, HeldFile>& held() const { return held_; }

  // The last receipt outcome of each register that has served a file since start, by register
  // number (State::NumberOf). A file whose service a stop cut short leaves no outcome.
  const std::map<int, ReceiptOutcome>& last_outcomes() const { return last_; }

  // Receipts registered since start.
  uint64_t completed() const { return completed_; }

  // Whether the register (by number, State::NumberOf) answered its last identity probe of a
  // cycle; none before the first.
  std::optional<bool> Answering(int register_number) const;

  // Why the register's port (by number) could not be opened at its last attempt; null when it
  // opened since, or the cycle never tried it.
  const PortFailure* PortError(int register_number) const;

  // Called on the cycle's own thread each time a register's service has ended, also by an
  // error (a lane publishes its status there).
  void OnServed(std::function<void()> hook) { served_hook_ = std::move(hook); }

  // Called on the cycle's own thread with each receipt's outcome as it is recorded, with the
  // register's number (the metrics count them).
  void OnOutcome(std::function<void(int register_number, const ReceiptOutcome&)> hook) {
    outcome_hook_ = std::move(hook);
  }

  // What this cycle knows, for the one made in its place.
  CycleMemory Memory() const;

  // Takes over what an earlier cycle knew: the holds and attempts of files in its registers'
  // folders, and all of it for its registers; `completed` is added to its own count.
  void Remember(const CycleMemory& memory);

  // Ends the cycle orderly after a register's service (never inside a receipt) once `quiet`
  // says so: a reload waits for no more than the receipt being registered.
  void EndAfterReceiptWhen(std::function<bool()> quiet) { quiet_ = std::move(quiet); }

 private:
  // kRenamesLeft: no receipt file, but the set-aside renames used up their turn; another pass
  // follows, as after a completed receipt, so the other registers are served in between.
  enum class Served { kEmpty, kCompleted, kGivenUp, kRenamesLeft };

  // Serves Registers[CurrentIndex]: its first receipt file, or the empty-folder steps.
  Served Serve();
  // From the reset to the end: busy test, identity, lock, what is left open, then ReadAndClose.
  Served ServeFile(KAP& reg, const std::string& path);
  // Reports the reason once and gives the register up.
  Served GiveUp(const std::string& path, const std::string& reason);
  // Reads the file from `reader` (its open; nullptr: it could not be opened) onto the register,
  // reconciles the sums and closes the receipt.
  Served ReadAndClose(KAP& reg, const std::string& path, std::unique_ptr<FileReader> reader);
  // Counts a failed attempt that sent lines; holds the file back after a few.
  void NoteFailedAttempt(const std::string& path);
  // The sum comparison after the reading; false (reported) when the sums cannot be made equal.
  bool Reconcile(const std::string& path);
  // The close, its verdict, the delete (only of the file as it was read), the waits and the copy.
  // `lines_written`: the reading wrote a request; when not, the close's outcome decides nothing.
  Served CloseAndFinish(KAP& reg, const std::string& path, bool lines_written);
  // A hold of the file as it was read (as it is now when nothing was read); none when it is gone.
  std::optional<HeldFile> HoldOf(const std::string& path, const std::string& reason, bool until_restart);
  // The first receipt file of the register that is not held back or too large; `listed` is set
  // false (and the error reported once) when the folder cannot be listed.
  std::optional<std::string> FindReceiptFile(const KAP& reg, bool* listed);
  // Reports a folder that cannot be listed when that starts, and when it can be listed again.
  void NoteListing(const std::string& folder, const std::optional<std::string>& error);
  // Drops the holds of the folder's files that are no longer listed (a journal's are swept by
  // SweepJournalHolds, which records their release).
  void ForgetRemoved(const std::string& folder, const std::vector<std::string>& names);
  // The "*.err" of the register's folder renamed to ".bon", never overwriting, from one listing;
  // false when its turn ran out with names left.
  bool RenameSetAsideFiles(const KAP& reg);
  // The busy test (kFree also when the file is gone); reports once when only the open test
  // could be made.
  BusyTest FileBusy(const std::string& path);
  // Says when a register stops or starts answering its identity probe.
  void NoteAnswering(const KAP& reg, bool answers);
  // True while the file is held back; releases a hold whose file changed.
  bool IsHeld(const std::string& path);
  // Where an error happened, for the error line.
  ErrorPlace Place(const std::string& file, long line = 0) const;
  // Keeps the register's last outcome for the status block (and the journal's outcome record).
  void Record(const std::string& path, bool completed, const std::string& reason);
  // Holds a file back (in the journal too, when there is one).
  void Hold(const std::string& path, HeldFile held);

  // Gives the register up for a journal that cannot be read or written (an error line).
  Served JournalGiveUp(const std::string& path, const std::string& why);
  // The journal's part (journal_ set): the journal read and writable, else why not.
  std::optional<std::string> JournalReady();
  // Releases by the operator, and holds whose file went or changed.
  void SweepJournalHolds();
  // What an earlier run left on the current register, judged once before its first file;
  // a value when that ends the service of this file.
  std::optional<Served> Recover(const std::string& path);
  // The begun record of the file about to be registered, with the identity and digest of the
  // open `reader` (left at its start again, or reset when it cannot be); false (reported) when
  // not on disk.
  bool Begin(const std::string& path, std::unique_ptr<FileReader>& reader);
  // The outcome record of the current attempt, once.
  void JournalOutcome(const std::string& path, bool completed, const std::string& reason);
  // True when the file is known to be gone: its folder lists and it is not there.
  bool SurelyGone(const std::string& path);
  // What ends a hold, for its message: `without_journal`, or with a journal its own rule.
  std::string HoldEnds(const std::string& without_journal) const;
  // The SHA-256 of a file's content; empty when it cannot be read.
  std::string Digest(const std::string& path);
  // The SHA-256 of what is left to read from `in`; empty on a read error.
  static std::string Digest(FileReader& in);
  // Whether one of this table's registers has that number (0, unknown: taken as one).
  bool Serves(int register_number) const;

  Context& ctx_;
  ErrorReporter& reporter_;
  std::function<void()> served_hook_;
  std::function<bool()> quiet_;
  std::function<void(int, const ReceiptOutcome&)> outcome_hook_;
  std::map<std::string, HeldFile> held_;
  std::map<int, ReceiptOutcome> last_;
  std::set<std::string> passed_over_;  // set-aside files that cannot be renamed, this cycle
  // Registers an attempt ended on without completing after it wrote a request: a receipt may be
  // open there with a sum of 0. The next attempt closes it once.
  std::set<int> may_be_open_;
  std::map<int, std::string> unlistable_;  // registers whose folder cannot be listed: the reason
  std::optional<FileStamp> read_;  // the receipt file being served, as opened for its reading
  bool lease_note_given_ = false;
  std::string file_;  // the receipt file being served, for error lines
  long line_ = 0;     // the line of it being read; 0 outside the reading
  uint64_t failed_before_read_ = 0;  // state.FailedRequests when the reading began
  // Failed attempts after the lines were sent, by file: the version they were made on and how many.
  std::map<std::string, std::pair<FileStamp, int>> attempts_;
  std::map<int, bool> answering_;  // by register: whether its last probe was answered
  std::map<int, PortFailure> port_errors_;  // by register: its port failed to open, not opened since
  uint64_t completed_ = 0;
  std::optional<int64_t> probe_ms_;     // when the current file's identity probe began
  std::optional<int64_t> duration_ms_;  // from then to the end of its last recorded outcome
  uint64_t exchanges_before_ = 0;   // state.RequestsWritten then
  long lines_read_ = 0;             // lines of the current file handed on

  ReceiptJournal* journal_ = nullptr;
  bool journal_loaded_ = false;
  size_t releases_seen_ = 0;  // the operator's releases this cycle has taken (PollReleases)
  JournalRecord begun_;         // the current attempt's begun record (empty attempt: none)
  bool outcome_written_ = true;  // the current attempt's outcome is recorded
  uint64_t begun_requests_ = 0;  // state.RequestsWritten when it was begun
  bool attempt_closed_ = false;  // its close took effect
  bool recovered_attempt_ = false;  // it is an earlier run's, judged at start-up
};

}  // namespace kestovar
