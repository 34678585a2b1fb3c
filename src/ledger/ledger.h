#pragma once
// The receipt ledger: the one owner, for the whole process, of what decides a receipt's fate. A
// receipt is known by its file (its folder in one spelling and its name, then its identity and
// digest), never by a register or a path string. Every polling cycle (the one without lanes, or
// each lane's) asks it before it serves a file and tells it every step; it alone keeps which
// file a register is serving (a claim), what a register left of a file open on itself (a
// binding, which only that register may judge), what is held back and why, how often a file
// failed, and it writes the receipt journal. It outlives a reload of the configuration.
//
// Thread-safe. Its lock guards only its own maps and is never held across a file read, a
// journal write, an exchange, a pause or a wait (the journal's first reading excepted, which
// every claim must wait for).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "journal/recovery.h"
#include "journal/summary.h"
#include "journal/writer.h"
#include "ledger/receipt_key.h"
#include "platform/files.h"
#include "platform/mutex.h"

namespace kestovar {

// Why a file is held back, and so what ends the hold.
enum class HoldKind {
  kContent,     // its content cannot succeed (a content error, too large): until it changes
  kRepeated,    // given up several times after its lines were sent: until it changes
  kUnknown,     // its receipt may be on a register (close outcome unknown, a partial receipt with
                // a payment, an attempt no configured register can judge): until it is replaced
                // or removed or the driver restarts; with a journal until its content changes, it
                // is removed or the operator releases it
  kRegistered,  // its receipt is on the register and the file was not deleted: as kUnknown, but
                // the operator's release is refused (it would register the receipt twice)
};

// A file held back, as the status and the operator see it.
struct HeldView {
  std::string path;   // as the driver spells it
  std::string reason;
  HoldKind kind = HoldKind::kUnknown;
  std::optional<FileStamp> stamp;  // the file held; none: not looked at since it was held
  std::string attempt;  // with a journal: the attempt whose hold record it is (what a release names)
  std::string sha256;   // with a journal: the content held
};

// Whether a hold still looks to stand for the file as `now` describes it (nothing: it does not),
// by the stamps alone: what the status shows, reading no file. The ledger itself also reads a
// journal's hold's content before it lets it go.
bool HoldLooksStanding(const HeldView& held, const std::optional<FileStamp>& now);

// How one service of a file by a register ended, for the ledger's observers.
struct ReceiptFate {
  std::string file;
  int register_number = 0;
  bool completed = false;   // registered and deleted
  bool registered = false;  // on the register (completed, or the file could not be deleted)
  bool held = false;        // the file is held back now
  std::string reason;       // why not completed
};

// What a register left of a file on itself: an attempt without a clean end (a crash, a stop, or
// given up with lines on the register), that register's to judge before it takes any file.
struct Binding {
  std::string path;         // the file, as spelled where it was served
  PendingAttempt attempt;   // how far it got; its begun record names register and identity
  bool earlier_run = false; // left by an earlier run of the driver (the journal)
};

// How a service ended, as the cycle tells it.
struct ServiceEnd {
  bool completed = false;
  std::string reason;       // why not, when not completed
  bool left_open = false;   // a receipt of it may be open on the register: the file stays bound
  bool lines_sent = false;  // a request of its lines was written: a failure counts toward a hold
  std::optional<FileStamp> read;  // the version of the file that was read, if it was
  // What the attempt took, from its identity probe on (none for an earlier run's attempt, timed
  // by none of this run's clocks): its duration, the lines handed on, the requests written.
  std::optional<int64_t> duration_ms;
  std::optional<uint64_t> lines;
  std::optional<uint64_t> exchanges;
};

// Lines a step of the ledger has for the operator.
struct LedgerNews {
  std::optional<std::string> error;   // the journal cannot take a record now (it is kept)
  std::optional<std::string> reason;  // the file is held back now, and why
  // The attempt as this outcome leaves it (Claim::SummaryOf), when there was one: the answer the
  // sales application is given.
  std::optional<ReceiptSummary> summary;
};

// One polling cycle that serves files (the one without lanes, or a lane's).
using Server = const void*;

class ReceiptLedger {
 public:
  class Claim;

  // Files are looked at through `files`. `journal` (null: none) is read at the first Ready.
  // `registers`: the number n of every configured [KAn]: an attempt of a register that is not
  // among them cannot be judged, so its file is held for the operator.
  ReceiptLedger(FileSystem& files, ReceiptJournal* journal, std::vector<int> registers);
  ReceiptLedger(const ReceiptLedger&) = delete;
  ReceiptLedger& operator=(const ReceiptLedger&) = delete;
  ~ReceiptLedger();

  // The configuration was read again: the registers now configured.
  void SetRegisters(std::vector<int> registers) EXCLUDES(mu_);

  // The journal, or null.
  ReceiptJournal* journal() const { return journal_; }

  // Milliseconds since 1970 (UTC) by the clock the records are timed by: the journal's, else
  // the system's.
  int64_t WallMs() const;

  // Reads the journal the first time it can (binding every attempt an earlier run left to its
  // file, and taking up its holds), then asks whether records can be written: nullopt when a
  // receipt may be begun, else why not (said with the journal's folder). nullopt without one.
  std::optional<std::string> Ready() EXCLUDES(mu_);

  // Lines for the operator that came up outside any register's service (notes of the journal's
  // reading, files held because their attempt's register is not configured), each given once.
  std::vector<std::string> TakeNotes() EXCLUDES(mu_);

  // The operator's releases, and the journal's holds whose file went: ended, with their records.
  void Sweep() EXCLUDES(mu_);

  // The folder was listed with these names: holds that need no journal end for files no longer
  // there (a new file of that name is a new receipt).
  void Listed(const std::string& folder, const std::vector<std::string>& names) EXCLUDES(mu_);

  // What register `number` left open of a file and must judge first; none: nothing.
  std::optional<Binding> BindingOf(int number) const EXCLUDES(mu_);

  // What a cycle may do with a receipt file it found.
  enum class Take {
    kTaken,     // claimed for `server`: no other register takes it until the claim ends
    kHeld,      // held back (reason set)
    kServed,    // another register is serving it
    kAwaiting,  // another register left it open on itself and must judge it first (reason set)
    kNotReady,  // the journal cannot be read yet: no file is claimed
  };
  struct Taken {
    Take take = Take::kNotReady;
    std::unique_ptr<Claim> claim;  // kTaken
    std::string reason;
  };
  // Claims the file at `path` for register `number` of `server`, unless a hold stands (looked at
  // now, by identity then content), another register serves it or must judge it first. A file
  // bound to this register is claimed with its binding (Claim::binding), unless it is held: what
  // it left then waits until the hold ends.
  Taken TryClaim(Server server, int number, const std::string& path) EXCLUDES(mu_);

  // Holds a file no attempt was begun for (too large to be a receipt): for this run only.
  void HoldUnbegun(const std::string& path, HoldKind kind, const std::string& reason,
                   const FileStamp& stamp) EXCLUDES(mu_);

  // Every file held back, and every file waiting for its register's judgement (as held, with
  // why), in no particular order.
  std::vector<HeldView> Held() const EXCLUDES(mu_);

  // Those of them in `folder` (however it is spelled).
  std::vector<HeldView> HeldIn(const std::string& folder) const EXCLUDES(mu_);

  // What ends a hold of `kind`, for its message; `without_journal` is said when there is none.
  std::string HoldEnds(HoldKind kind, const std::string& without_journal) const;

  // Called with every service's outcome, on the serving cycle's thread, outside the lock.
  void Observe(std::function<void(const ReceiptFate&)> observer) EXCLUDES(mu_);

 private:
  friend class Claim;
  struct HoldState;
  struct Entry;

  // Writes a record (nullopt without a journal); the reason when it is not on the disk.
  std::optional<std::string> Write(const JournalRecord& record);
  // The entry of `key`, made when missing.
  Entry& EntryOf(const ReceiptKey& key, const std::string& path) REQUIRES(mu_);
  // Drops the entry when it keeps nothing.
  void Tidy(const ReceiptKey& key) REQUIRES(mu_);
  // Re-keys entries whose folder could not be resolved when they were made.
  void ResolveKeys() EXCLUDES(mu_);
  // A folder's real path, looked up once per cycle (Sweep forgets them); the key of a path.
  std::optional<std::string> RealFolder(const std::string& folder) const EXCLUDES(mu_);
  ReceiptKey Key(const std::string& path) const EXCLUDES(mu_);
  // Whether a hold still stands for what `path` names now; ends it (with its release record)
  // when not. Looks at the file outside the lock.
  bool HoldStands(const ReceiptKey& key, const std::string& path) EXCLUDES(mu_);
  // True when the file is known to be gone: its folder lists and it is not there.
  bool SurelyGone(const std::string& path);
  // Holds a binding's file for the operator when its register is not configured.
  void HoldUnjudgeable(const ReceiptKey& key, Entry& e) REQUIRES(mu_);
  // Ends a service: the outcome, the binding it leaves, the counting.
  LedgerNews End(Claim& claim, const ServiceEnd& end) EXCLUDES(mu_);
  // Holds the claim's file; the journal's complaint, if it did not take the hold now.
  std::optional<std::string> HoldClaimed(Claim& claim, HoldKind kind, const std::string& reason,
                                         std::optional<FileStamp> stamp) EXCLUDES(mu_);
  // The outcome record `end` gives the claim's attempt, timed now.
  JournalRecord OutcomeRecord(const Claim& claim, const ServiceEnd& end) const;
  // The views of every hold and binding whose key passes `in`.
  std::vector<HeldView> Views(const std::function<bool(const ReceiptKey&)>& in) const EXCLUDES(mu_);
  // The claim is given back: the file is free, or bound when its attempt never ended.
  void Unclaim(Claim& claim) EXCLUDES(mu_);

  FileSystem& files_;
  ReceiptJournal* const journal_;

  mutable Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::set<int> registers_ GUARDED_BY(mu_);
  std::map<ReceiptKey, Entry> entries_ GUARDED_BY(mu_);
  bool unresolved_ GUARDED_BY(mu_) = false;  // an entry's folder could not be resolved yet
  std::vector<std::string> notes_ GUARDED_BY(mu_);
  size_t releases_seen_ GUARDED_BY(mu_) = 0;
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // stamps each hold, so a late look changes only its own
  std::vector<std::function<void(const ReceiptFate&)>> observers_ GUARDED_BY(mu_);
  mutable std::map<std::string, std::string> real_folders_ GUARDED_BY(mu_);  // as written -> real
};

// One register's service of one file, from the claim before its first request to its outcome.
// Owned by the serving cycle; its end gives the claim back (the file is then free, or bound to
// the register when an attempt left a receipt of it open there).
class ReceiptLedger::Claim {
 public:
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  const std::string& path() const { return path_; }
  int register_number() const { return number_; }

  // What this register left of the file open on itself, to be judged first; none: nothing.
  const std::optional<Binding>& binding() const { return binding_; }

  // The binding's attempt becomes this service's: its outcome and records are written to it.
  void Adopt();


  // The adopted attempt is judged not to have closed its receipt, about to be cleared off the
  // register (`reason` says why): said on the disk first, so that a sum the clearing brings to 0
  // is never taken for its close after a crash. Why not, when the journal did not take it (then
  // nothing may be cleared yet).
  std::optional<std::string> Judged(const std::string& reason);

  // What the register left was cleared (`reason`, when its attempt has no outcome yet, says
  // how): the binding ends. False when the file is held back (it is not registered again now).
  bool Settled(const std::string& reason);

  // The begun record of a new attempt (its register, port, identity, file, stamp and digest
  // set by the cycle); nullopt once on the disk (or without a journal), else why not.
  std::optional<std::string> Begin(JournalRecord begun);
  // A part payment is keyed next.
  std::optional<std::string> Payment();
  // Every line was sent: the sums are compared next. Told only where a restart could not tell
  // the receipt from a leftover otherwise (a receipt of text only, or one with a part payment),
  // as its register then closes a receipt that stands whole with that total.
  std::optional<std::string> LinesSent(uint32_t total, bool paid);
  bool payment() const { return payment_; }
  // The close is sent next.
  std::optional<std::string> AnnounceClose(uint32_t total, bool paid);
  // The close took effect: the receipt is on the register.
  void Closed() { closed_ = true; }
  bool closed() const { return closed_; }

  // The current attempt's begun record, and whether one was begun (or adopted).
  const JournalRecord& begun() const { return begun_; }
  bool attempt() const { return attempt_; }
  bool adopted() const { return adopted_; }

  // Holds the file back: as `stamp` describes it (none: as it is now; gone: no hold). With a
  // journal and a begun attempt the hold outlives a restart; the journal's complaint when it
  // cannot take the hold's record now (it is kept and written later).
  std::optional<std::string> Hold(HoldKind kind, const std::string& reason,
                                  std::optional<FileStamp> stamp = std::nullopt);
  bool held() const { return held_; }

  // The service's outcome: told to the observers, written for a begun attempt; what to report
  // (the file held now, as it was given up too often after its lines were sent).
  LedgerNews Finish(const ServiceEnd& end);

  // The current attempt summed up as the outcome `end` would leave it, timed now: what
  // `kestovar --journal --json` shows of it once that outcome is written, with or without a
  // journal (its attempt's name only with one). For an answer before the outcome itself: a
  // registered receipt's, before its file is deleted.
  ReceiptSummary SummaryOf(const ServiceEnd& end) const;

 private:
  friend class ReceiptLedger;
  Claim(ReceiptLedger& ledger, Server server, int number, ReceiptKey key, std::string path,
        std::optional<Binding> binding);
  // The attempt as a pending one (how far it got), for a binding.
  PendingAttempt AsPending() const;

  ReceiptLedger& ledger_;
  const Server server_;
  const int number_;
  const ReceiptKey key_;
  const std::string path_;
  std::optional<Binding> binding_;
  JournalRecord begun_;     // the current attempt's begun record
  bool attempt_ = false;    // an attempt was begun (or adopted): its lines may be on the register
  bool adopted_ = false;    // the current attempt is the binding's, from before this service
  bool payment_ = false;    // a payment record was written for it
  std::optional<JournalRecord> read_;   // its read record
  bool read_written_ = false;            // ...on the disk
  std::optional<JournalRecord> close_;  // its close record
  std::optional<JournalRecord> outcome_;  // its outcome, once written
  bool closed_ = false;
  bool held_ = false;
  bool finished_ = false;   // the current attempt has its outcome
  bool left_open_ = false;  // ...which left a receipt of it open
};

}  // namespace kestovar
