#pragma once
// The polling cycle: serves the registers' folders in passes until a pass from register 1 finds
// no receipt file, or a register is given up. It only sequences a register's steps: what decides
// a receipt's fate (which file a register may take, what is held back, what a register left open
// and must judge first, the journal) it asks of and tells the receipt ledger.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jobs/line_dispatch.h"
#include "jobs/report.h"
#include "jobs/result_files.h"
#include "ledger/ledger.h"
#include "link/context.h"
#include "platform/files.h"

namespace kestovar {

// How a cycle ended.
enum class CycleEnd {
  kOrderly,  // a pass from register 1 found no receipt file, or a register was given up
  kError,    // an error (serial, conversion, range, overflow) ended it; it was reported
  kStopped,  // a stop request ended it at an exchange boundary
};

// How a register's service of its last receipt file ended.
struct ReceiptOutcome {
  std::string file;         // path of the receipt file
  bool completed = false;   // registered and deleted
  std::string reason;       // why not, when not completed (the message reported)
  int64_t at_ms = 0;        // ctx.clock.NowMs() when it ended
  bool registered = false;  // its receipt is on the register (completed, or not deleted)
};

// A register's port that could not be opened: the error as reported, and the OS's reason alone.
struct PortFailure {
  std::string message;  // "COM1 (/dev/ttyS0): cannot open: Permission denied (...)"
  std::string reason;   // "Permission denied"
};

// What a cycle learnt that a cycle made in its place (a reload rebuilds them) must know:
// registers a receipt may be left open on, and what the status shows, by register number. What
// decides a receipt's fate (holds, failed attempts, what a register left open of a file, the
// journal) the ledger keeps, which outlives the rebuild.
struct CycleMemory {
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
  // Failures and errors are reported through `reporter`. `ledger` is the process's (shared by
  // every lane, with the journal if there is one); null: one of its own, without a journal.
  PollingCycle(Context& ctx, ErrorReporter& reporter, ReceiptLedger* ledger = nullptr);
  ~PollingCycle();

  // One cycle. Never raises for what happens inside; the outcome says how it ended. After an
  // error the next cycle starts with the register after the one being served.
  CycleEnd Timer1Timer();

  // The files held back in its registers' folders (and those waiting for a register's
  // judgement), by path.
  std::map<std::string, HeldView> held() const;

  // The ledger it asks.
  ReceiptLedger& ledger() const { return ledger_; }

  // The last receipt outcome of each register that has served a file since start, by register
  // number (State::NumberOf). A file whose service a stop cut short leaves no outcome.
  const std::map<int, ReceiptOutcome>& last_outcomes() const { return last_; }

  // Receipts registered since start (those whose file could not be deleted too).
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

  // Where the answers to the sales application go (Results=); null: none. Outlives the cycle.
  void AnswerInto(ResultFiles* results) { results_ = results; }

  // What this cycle knows, for the one made in its place.
  CycleMemory Memory() const;

  // Takes over what an earlier cycle knew of its registers; `completed` is added to its own
  // count.
  void Remember(const CycleMemory& memory);

  // Ends the cycle orderly after a register's service (never inside a receipt) once `quiet`
  // says so: a reload waits for no more than the receipt being registered.
  void EndAfterReceiptWhen(std::function<bool()> quiet) { quiet_ = std::move(quiet); }

 private:
  // kRenamesLeft: no receipt file, but the set-aside renames used up their turn; kSettled: what
  // the register left open of a file was judged and cleared. Either way another pass follows, as
  // after a completed receipt, so the other registers are served in between.
  enum class Served { kEmpty, kCompleted, kGivenUp, kRenamesLeft, kSettled };

  // Serves Registers[CurrentIndex]: what it left open of a file first, then its first receipt
  // file, or the empty-folder steps.
  Served Serve();
  // From the reset to the end: busy test, identity, lock, what is left open, then ReadAndClose.
  Served ServeFile(KAP& reg, const std::string& path);
  // Reports the reason once and gives the register up.
  Served GiveUp(const std::string& path, const std::string& reason);
  // Reads the file from `reader` (its open; nullptr: it could not be opened) onto the register,
  // reconciles the sums and closes the receipt.
  Served ReadAndClose(KAP& reg, const std::string& path, std::unique_ptr<FileReader> reader);
  // The sum comparison after the reading; false (reported) when the sums cannot be made equal.
  bool Reconcile(const std::string& path);
  // The close, its verdict, the delete (only of the file as it was read), the waits and the copy.
  // `lines_written`: the reading wrote a request; when not, the close's outcome decides nothing.
  Served CloseAndFinish(KAP& reg, const std::string& path, bool lines_written);
  // The delete of the file whose receipt was registered; a value when that ends the service
  // otherwise than completed.
  std::optional<Served> DeleteRegistered(const std::string& path, const FileStamp& read,
                                         const std::string& sha256, bool earlier_run);
  // The step before a file's lines: what is open on the register is cancelled; a value
  // when that ends the service.
  std::optional<Served> ClearWhatIsOpen(KAP& reg, const std::string& path);
  // The judgement of what this register left open of the claimed file (an earlier run's attempt,
  // or one this run gave up with its lines sent); a value when that ends the service.
  std::optional<Served> Judge(KAP& reg, const std::string& path);
  // The first receipt file of the register that the ledger lets it claim and is not too large;
  // `listed` is set false (and the error reported once) when the folder cannot be listed.
  std::optional<std::string> FindReceiptFile(const KAP& reg, bool* listed);
  // Reports a folder that cannot be listed when that starts, and when it can be listed again.
  void NoteListing(const std::string& folder, const std::optional<std::string>& error);
  // The "*.err" of the register's folder renamed to ".bon", never overwriting, from one listing;
  // false when its turn ran out with names left.
  bool RenameSetAsideFiles(const KAP& reg);
  // The busy test (kFree also when the file is gone); reports once when only the open test
  // could be made.
  BusyTest FileBusy(const std::string& path);
  // Says when a register stops or starts answering its identity probe.
  void NoteAnswering(const KAP& reg, bool answers);
  // Where an error happened, for the error line.
  ErrorPlace Place(const std::string& file, long line = 0) const;
  // Ends the service of the claimed file: the outcome to the ledger (and the journal), the
  // register's last outcome for the status block.
  void Record(const std::string& path, bool completed, const std::string& reason);
  // This service's end as the ledger is told it, were it to end now so.
  ServiceEnd EndOf(bool completed, const std::string& reason) const;
  // Writes the sales application's answer for the current register (nothing without Results).
  void Answer(const ReceiptSummary& summary);
  // The answer to a service that ended before any attempt was begun (busy, no answer, another
  // register, a file too large): what the cycle knows of it.
  ReceiptSummary Unbegun(const std::string& path, Result result, const std::string& reason) const;
  // Holds the claimed file back (in the journal too, when there is one).
  void Hold(HoldKind kind, const std::string& reason, std::optional<FileStamp> stamp);
  // Reports what the ledger has to say.
  void Tell(const std::string& path, const LedgerNews& news);
  // Gives the register up for a journal that cannot be read or written (an error line).
  Served JournalGiveUp(const std::string& path, const std::string& why);
  // The begun record of the file about to be registered, with the identity and digest of the
  // open `reader` (left at its start again, or reset when it cannot be); false (reported) when
  // not on the disk.
  bool Begin(const std::string& path, std::unique_ptr<FileReader>& reader);
  // Whether the register holding every line is worth a record, as a restart could not tell the
  // receipt from a leftover otherwise: a receipt of text only, or one with a part payment.
  bool Tells(const LineHooks& hooks) const;
  // Whether the folder can be listed now (a share out of reach cannot).
  bool FolderLists(const std::string& folder);
  // Whether `path` is a receipt file of `reg` (its folder, its pattern).
  bool InFolderOf(const KAP& reg, const std::string& path) const;

  std::unique_ptr<ReceiptLedger> own_ledger_;  // when none was given
  ReceiptLedger& ledger_;
  Context& ctx_;
  ErrorReporter& reporter_;
  std::function<void()> served_hook_;
  std::function<bool()> quiet_;
  std::function<void(int, const ReceiptOutcome&)> outcome_hook_;
  ResultFiles* results_ = nullptr;
  int64_t service_wall_ms_ = 0;  // when the service of the current file began (UTC), for its answer
  std::map<int, ReceiptOutcome> last_;
  std::set<std::string> passed_over_;  // set-aside files that cannot be renamed, this cycle
  // Registers that may have a receipt open with a sum of 0 that no judgement clears now: their
  // open receipt could not be cancelled, or what they left of a file is held for the operator.
  // The next attempt closes it once.
  std::set<int> may_be_open_;
  std::map<int, std::string> unlistable_;  // registers whose folder cannot be listed: the reason
  std::unique_ptr<ReceiptLedger::Claim> claim_;  // the file being served
  std::optional<FileStamp> read_;  // the receipt file being served, as opened for its reading
  bool lease_note_given_ = false;
  std::string file_;  // the receipt file being served, for error lines
  long line_ = 0;     // the line of it being read; 0 outside the reading
  uint64_t failed_before_read_ = 0;  // state.FailedRequests when the reading began
  uint64_t begun_requests_ = 0;      // state.RequestsWritten when the attempt was begun
  bool reading_ = false;  // between the begun record and the attempt's end: a failure counts
  std::map<int, bool> answering_;  // by register: whether its last probe was answered
  std::map<int, PortFailure> port_errors_;  // by register: its port failed to open, not opened since
  uint64_t completed_ = 0;
  std::optional<int64_t> probe_ms_;     // when the current file's identity probe began
  std::optional<int64_t> duration_ms_;  // from then to the end of its last recorded outcome
  uint64_t exchanges_before_ = 0;   // state.RequestsWritten then
  long lines_read_ = 0;             // lines of the current file handed on
};

}  // namespace kestovar
