#include "jobs/cycle.h"

#include "config/checked.h"
#include "config/errors.h"
#include "jobs/receipt_file.h"
#include "jobs/wildcard.h"
#include "journal/summary.h"
#include "link/transact.h"
#include "ops/control.h"
#include "ops/queries.h"

namespace kestovar {

namespace {

constexpr int kBusyPauses = 10;
constexpr int kReconcilePauses = 10;
constexpr int kAttemptsAfterLines = 3;  // failed attempts of a file after its lines were sent
// How long one turn of set-aside renames may last before the other registers are served: a
// folder of thousands on a slow share must not hold their receipts back for minutes.
constexpr int64_t kRenameTurnMs = 500;

// A folder as the operator reads it ("" is the current folder).
std::string FolderName(const std::string& folder) { return folder.empty() ? "./" : folder; }

}  // namespace

bool HoldApplies(const HeldFile& held, const std::optional<FileStamp>& now) {
  if (!now) return false;
  if (!held.stamp) return true;
  return held.until_restart ? held.stamp->SameFile(*now) : *held.stamp == *now;
}

ErrorPlace PollingCycle::Place(const std::string& file, long line) const {
  ErrorPlace p;
  p.register_index = ctx_.state.CurrentIndex;
  if (ctx_.state.CurrentIndex >= 1 && ctx_.state.CurrentIndex <= 10) {
    p.register_index = ctx_.state.NumberOf(ctx_.state.CurrentIndex);
    p.port = PortSpec{ctx_.state.Current().ComNo, ""}.Name();
  }
  p.file = file;
  p.line = line;
  return p;
}

void PollingCycle::Record(const std::string& path, bool completed, const std::string& reason) {
  const int64_t now = ctx_.clock.NowMs();
  // The one duration of an attempt, in its journal record and the driver's line alike.
  duration_ms_ = probe_ms_ ? std::optional<int64_t>(now - *probe_ms_) : std::nullopt;
  const int number = ctx_.state.NumberOf(ctx_.state.CurrentIndex);
  last_[number] = ReceiptOutcome{path, completed, reason, now};
  if (outcome_hook_) outcome_hook_(number, last_[number]);
  if (journal_ != nullptr) JournalOutcome(path, completed, reason);
}

void PollingCycle::Hold(const std::string& path, HeldFile held) {
  if (journal_ != nullptr && journal_loaded_) {
    // What is held is the file as it is now, so it is known again after a restart.
    held.sha256 = Digest(path);
    // Unreadable now: held as the content the attempt read.
    if (held.sha256.empty() && begun_.file == path) held.sha256 = begun_.sha256;
    if (!held.stamp) held.stamp = ctx_.files.Stamp(path);
    if (!begun_.attempt.empty() && !held.sha256.empty()) {
      held.attempt = begun_.attempt;
      JournalRecord r;
      r.type = RecordType::kHold;
      r.attempt = held.attempt;
      r.register_index = ctx_.state.NumberOf(ctx_.state.CurrentIndex);
      r.file = path;
      r.sha256 = held.sha256;
      r.reason = held.reason;
      if (std::optional<std::string> why = journal_->Write(r)) {
        reporter_.ReportOnce(Place(path), "journal " + journal_->folder() + ": " + *why +
                                              "; the hold is written once the journal can be");
      }
    }
  }
  held_[path] = std::move(held);
}

CycleEnd PollingCycle::Timer1Timer() {
  State& st = ctx_.state;
  passed_over_.clear();
  if (st.RegisterCount == 0) return CycleEnd::kOrderly;
  if (journal_ != nullptr) {
    // Holds of earlier runs are known before any folder is searched; a journal that cannot be
    // read yet is told at the first file (no receipt is begun meanwhile).
    if (!journal_loaded_) JournalReady();
    if (journal_loaded_) SweepJournalHolds();
  }
  try {
    for (;;) {
      uint8_t empty = 0;
      if (st.CurrentIndex == 0 || st.CurrentIndex > st.RegisterCount) st.CurrentIndex = 1;
      do {
        const Served served = Serve();
        if (served_hook_) served_hook_();
        st.CurrentIndex = CheckedAdd<uint8_t>(st.CurrentIndex, 1);
        if (served == Served::kGivenUp) return CycleEnd::kOrderly;
        if (quiet_ && quiet_()) return CycleEnd::kOrderly;
        if (served == Served::kEmpty) empty = CheckedAdd<uint8_t>(empty, 1);  // not kRenamesLeft
      } while (st.CurrentIndex != st.RegisterCount + 1);
      if (empty == st.RegisterCount) return CycleEnd::kOrderly;
    }
  } catch (const StopRequested&) {
    return CycleEnd::kStopped;
  } catch (const std::exception& e) {
    const ErrorPlace place = Place(file_, line_);
    if (const auto* open = dynamic_cast<const PortOpenError*>(&e);
        open != nullptr && st.CurrentIndex >= 1 && st.CurrentIndex <= st.RegisterCount) {
      port_errors_[st.NumberOf(st.CurrentIndex)] = PortFailure{open->what(), open->reason()};
    }
    if (dynamic_cast<const ContentError*>(&e) != nullptr && line_ > 0 &&
        st.FailedRequests == failed_before_read_) {
      // The file's own content raised it (no failed request fed the line a wrong sum): trying
      // again cannot help until the file changes.
      if (std::optional<HeldFile> held = HoldOf(file_, e.what(), false)) Hold(file_, std::move(*held));
    }
    reporter_.ReportOnce(place, e.what());
    if (!file_.empty()) Record(file_, false, e.what());
    if (served_hook_) served_hook_();
    if (st.CurrentIndex <= st.RegisterCount) st.CurrentIndex = CheckedAdd<uint8_t>(st.CurrentIndex, 1);
    return CycleEnd::kError;
  }
}

PollingCycle::Served PollingCycle::Serve() {
  KAP& reg = ctx_.state.Current();
  file_.clear();
  line_ = 0;
  read_.reset();
  bool listed = true;
  const std::optional<std::string> path = FindReceiptFile(reg, &listed);
  if (!path) {
    // A folder that cannot be listed has nothing to rename either.
    if (listed && !RenameSetAsideFiles(reg)) return Served::kRenamesLeft;
    return Served::kEmpty;
  }
  file_ = *path;
  return ServeFile(reg, *path);
}

PollingCycle::Served PollingCycle::GiveUp(const std::string& path, const std::string& reason) {
  reporter_.ReportOnce(Place(path), reason, LineKind::kReason);
  Record(path, false, reason);
  return Served::kGivenUp;
}

PollingCycle::Served PollingCycle::ServeFile(KAP& reg, const std::string& path) {
  State& st = ctx_.state;
  st.ErrorFlag = false;
  st.PaymentFlag = false;
  st.CurrentAddress = reg.KANo;
  st.ReceiptTotal = 0;
  begun_ = JournalRecord{};
  outcome_written_ = true;
  if (journal_ != nullptr) {
    if (const std::optional<std::string> why = JournalReady()) return JournalGiveUp(path, *why);
  }

  probe_ms_.reset();
  lines_read_ = 0;
  exchanges_before_ = st.RequestsWritten;
  BusyTest busy = FileBusy(path);
  for (int pauses = 0; busy != BusyTest::kFree && pauses < kBusyPauses; ++pauses) {
    Pause(ctx_, 500);
    busy = FileBusy(path);
  }
  switch (busy) {
    case BusyTest::kFree: break;
    case BusyTest::kReadOnly: return GiveUp(path, "file is read-only: the driver must delete it");
    case BusyTest::kDenied:
      return GiveUp(path, "the driver may not open the file for reading and writing: check its "
                          "owner and permissions");
    default: return GiveUp(path, "file is held by another program");
  }

  probe_ms_ = ctx_.clock.NowMs();  // an attempt's duration runs from here
  const ProbeResult probe = ProbeIdentity(ctx_);
  port_errors_.erase(st.NumberOf(st.CurrentIndex));  // its port opened
  NoteAnswering(reg, !probe.gave_up);
  if (probe.gave_up) return GiveUp(path, "register does not answer");
  if (!probe.intact) {
    // A damaged reply is no identity: stored, it would refuse the register for the whole run.
    return GiveUp(path, "the register's identity reply was damaged (" + probe.text + ")");
  }
  if (reg.Ident.empty()) {
    reg.Ident = probe.text;
  } else if (probe.text != reg.Ident) {
    return GiveUp(path, "another register answers (identity " + probe.text + ", expected " +
                            reg.Ident + ")");
  }

  if (reg.LockKeyBord) {
    const uint8_t lock = LockKeyboard(ctx_);
    if (lock != 0) return GiveUp(path, "keyboard lock refused (result " + std::to_string(lock) + ")");
  }

  if (journal_ != nullptr) {
    if (const std::optional<Served> recovered = Recover(path)) return *recovered;
  }

  const uint32_t open = ReadReceiptSum(ctx_);
  if (st.ErrorFlag) return GiveUp(path, "sum query failed");
  if (open != 0) {
    CancelOpenReceipt(ctx_, st.CurrentIndex);
    if (st.ErrorFlag) {
      // What the clearing left may be open with a sum of 0 now.
      may_be_open_.insert(st.CurrentIndex);
      return GiveUp(path, "receipt left open (" + FormatMoney(open) + ") could not be cancelled");
    }
    may_be_open_.erase(st.CurrentIndex);
  } else if (may_be_open_.count(st.CurrentIndex) != 0) {
    // An earlier attempt wrote lines that may still be open with a sum of 0 (text lines, or sales
    // a payment brought down to 0): close them off once, so this file's lines are not added to
    // them. The result decides nothing: a register may refuse a close with nothing open, and a
    // close that keeps failing must not give the register up for the rest of the run.
    CloseReceipt(ctx_);  // a serial error keeps the mark: the close may not have been written
    may_be_open_.erase(st.CurrentIndex);
    st.ErrorFlag = false;
    Pause(ctx_, reg.Dalas ? 4000 : 1000);
  }
  // One open for the begun record and the reading: the identity and digest recorded are those of
  // the file read, even when another file takes its name meanwhile.
  std::unique_ptr<FileReader> reader = ctx_.files.OpenRead(path);
  if (journal_ != nullptr && !Begin(path, reader)) return Served::kGivenUp;

  // Once a request of this attempt was written, a receipt may stay open on the register.
  const uint64_t written = st.RequestsWritten;
  Served served = Served::kGivenUp;
  try {
    served = ReadAndClose(reg, path, std::move(reader));
  } catch (...) {
    if (st.RequestsWritten != written) may_be_open_.insert(st.CurrentIndex);
    throw;
  }
  if (served == Served::kCompleted) {
    attempts_.erase(path);
  } else {
    if (st.RequestsWritten != written) may_be_open_.insert(st.CurrentIndex);
    NoteFailedAttempt(path);
  }
  return served;
}

PollingCycle::Served PollingCycle::ReadAndClose(KAP& reg, const std::string& path,
                                                std::unique_ptr<FileReader> reader) {
  State& st = ctx_.state;
  failed_before_read_ = st.FailedRequests;
  st.FailedAtRestart = st.FailedRequests;
  st.LineFailureHidden = false;
  const uint64_t written = st.RequestsWritten;
  // What was read (read_, from the descriptor that read it) must be what is deleted.
  const ReadEnd end = ReadReceiptFrom(ctx_, std::move(reader), &line_, &lines_read_, &read_);
  line_ = 0;
  const bool lines_written = st.RequestsWritten != written;
  if (end == ReadEnd::kTooLarge) {
    // It grew past the bound after the search looked at it.
    if (std::optional<HeldFile> held = HoldOf(path, "larger than MaxReceiptBytes", false)) {
      Hold(path, std::move(*held));
    }
    return GiveUp(path, "the file grew larger than MaxReceiptBytes (" + std::to_string(st.MaxReceiptBytes) +
                            " bytes) while it was read; receipt left open; held back until the file changes");
  }
  if (end == ReadEnd::kUnreadable) {
    return GiveUp(path, "the file could not be read whole; receipt left open");
  }
  if (st.LineFailureHidden) {
    // A failed line decides nothing by itself, the sums do; but here a clear or percentage line
    // made the total follow the register over it, so matching sums would prove nothing.
    return GiveUp(path, "a request of a line failed before the total was taken from the register's "
                        "sum; receipt left open");
  }

  if (!Reconcile(path)) return Served::kGivenUp;
  return CloseAndFinish(reg, path, lines_written);
}

std::optional<HeldFile> PollingCycle::HoldOf(const std::string& path, const std::string& reason,
                                             bool until_restart) {
  const std::optional<FileStamp> stamp = read_ ? read_ : ctx_.files.Stamp(path);
  if (!stamp) return std::nullopt;
  HeldFile held{reason, stamp};
  held.until_restart = until_restart;
  return held;
}

void PollingCycle::NoteFailedAttempt(const std::string& path) {
  if (held_.count(path) != 0) return;
  std::optional<HeldFile> held = HoldOf(path, "given up after its lines were sent", false);
  if (!held) return;
  // Every attempt that sent lines and failed is cancelled on paper at the next one: after a few,
  // wait for the file to change rather than print cancelled receipts without end. Another
  // version of the file counts afresh.
  auto& [version, count] = attempts_[path];
  if (count == 0 || version != *held->stamp) {
    version = *held->stamp;
    count = 0;
  }
  if (++count < kAttemptsAfterLines) return;
  attempts_.erase(path);
  Hold(path, std::move(*held));
  reporter_.ReportOnce(Place(path), "given up " + std::to_string(kAttemptsAfterLines) +
                                        " times after its lines were sent; held back until " +
                                        HoldEnds("the file changes or the driver restarts"),
                       LineKind::kReason);
}

bool PollingCycle::Reconcile(const std::string& path) {
  State& st = ctx_.state;
  Pause(ctx_, 100);
  uint32_t sum = ReadReceiptSum(ctx_);
  for (int tries = 0; sum != st.ReceiptTotal && tries < kReconcilePauses && !st.ErrorFlag; ++tries) {
    Pause(ctx_, 250);
    sum = ReadReceiptSum(ctx_);
  }
  if (st.ErrorFlag) {
    GiveUp(path, "sum query failed; receipt left open");
    return false;
  }
  if (sum != st.ReceiptTotal) {
    GiveUp(path, "register sum " + FormatMoney(sum) + " differs from file total " + FormatMoney(st.ReceiptTotal) +
                     "; receipt left open");
    return false;
  }
  return true;
}

PollingCycle::Served PollingCycle::CloseAndFinish(KAP& reg, const std::string& path,
                                                  bool lines_written) {
  State& st = ctx_.state;
  if (ctx_.stop.Requested()) throw StopRequested();
  {
    // From the close request on, a stop waits for the verdict and the delete: a receipt the
    // register closed must not leave its file behind to be registered again.
    StopDeferral hold(ctx_.stop);
    const uint32_t total = st.ReceiptTotal;
    if (journal_ != nullptr) {
      JournalRecord close;
      close.type = RecordType::kClose;
      close.attempt = begun_.attempt;
      close.register_index = st.NumberOf(st.CurrentIndex);
      close.total = total;
      // Never a close without its record on the disk.
      if (const std::optional<std::string> why = journal_->Write(close)) {
        return JournalGiveUp(path, "journal " + journal_->folder() + ": " + *why +
                                       "; the close was not sent, receipt left open");
      }
    }
    const uint64_t written = st.RequestsWritten;
    try {
      if (CloseReceipt(ctx_) != 0) {
        if (lines_written) {
          // The register may have closed it and only the reply was lost: ask its sum.
          const uint32_t sum = ReadReceiptSum(ctx_);
          if (!st.ErrorFlag && total != 0 && sum == total) {
            return GiveUp(path, "close failed; receipt left open");
          }
          if (st.ErrorFlag || total == 0 || sum != 0) {
            if (std::optional<HeldFile> held = HoldOf(path, "close outcome unknown", true)) {
              Hold(path, std::move(*held));
            }
            return GiveUp(path, "close outcome unknown (no reply to the close; register sum " +
                                    (st.ErrorFlag ? std::string("unknown") : FormatMoney(sum)) +
                                    "); file held back until " +
                                    HoldEnds("it is replaced or removed or the driver restarts") +
                                    ": check the register's tape");
          }
        }
        // The sum is 0: the close took effect; or the file put nothing on the register.
        st.ErrorFlag = false;
      } else if (st.ErrorFlag) {
        // A register may refuse a close with nothing open: a file that put nothing on it has
        // nothing to register.
        if (lines_written) return GiveUp(path, "register refused the close; receipt left open");
        st.ErrorFlag = false;
      }
    } catch (const SerialError& e) {
      // Nothing written (the port did not open): a serial error like any other.
      if (st.RequestsWritten == written) throw;
      // The port failed with the close request possibly on the register: it may have closed the
      // receipt, so the file must not be tried again by itself.
      if (std::optional<HeldFile> held = HoldOf(path, "close outcome unknown", true)) {
        Hold(path, std::move(*held));
      }
      throw SerialError(std::string(e.what()) +
                        "; close outcome unknown, file held back until " +
                        HoldEnds("it is replaced or removed or the driver restarts") +
                        ": check the register's tape");
    }
    attempt_closed_ = true;

    // Only the file as it was read is deleted, looked at right before the delete.
    const DeleteOutcome del = read_ ? ctx_.files.DeleteIfSame(path, *read_)
                                    : DeleteOutcome{DeleteOutcome::kFailed, "it was never opened"};
    switch (del.kind) {
      case DeleteOutcome::kDeleted:
      case DeleteOutcome::kGone:
        break;
      case DeleteOutcome::kOtherFile:
        // Another file took the name (renamed over it, or written anew): a receipt of its own.
        reporter_.Report(Place(path), "replaced by another file while its receipt was registered; the "
                                      "receipt read is registered, the new file is kept and registered "
                                      "as a receipt of its own",
                         LineKind::kReason);
        break;
      case DeleteOutcome::kChanged:
        if (std::optional<HeldFile> held = HoldOf(path, "changed while it was registered", true)) {
          Hold(path, std::move(*held));
        }
        return GiveUp(path, "the file changed while its receipt was registered; not deleted, held "
                            "back until " +
                                HoldEnds("it is replaced or removed or the driver restarts") +
                                ": check the register's tape");
      case DeleteOutcome::kFailed:
        if (std::optional<HeldFile> held = HoldOf(path, "registered but not deleted", true)) {
          Hold(path, std::move(*held));
        }
        return GiveUp(path, "receipt registered but the file cannot be deleted: " + del.reason +
                                "; file held back until " +
                                HoldEnds("it is removed or the driver restarts"));
    }
  }
  reporter_.Completed(st.NumberOf(st.CurrentIndex));
  Record(path, true, "");
  completed_ = CheckedAdd<uint64_t>(completed_, 1);
  reporter_.Notice(Place(path), "registered: total " + FormatMoney(st.ReceiptTotal) + ", " +
                                    std::to_string(lines_read_) + " lines, " +
                                    std::to_string(st.RequestsWritten - exchanges_before_) +
                                    " exchanges, " + FormatDuration(duration_ms_.value_or(0)));
  if (ctx_.stop.Requested()) throw StopRequested();  // finished: skip the waits and the copy

  WaitSince(ctx_, reg.StartTime, reg.Dalas ? 2500 : 3500);
  WaitSince(ctx_, reg.StartTime, reg.EndDelay);
  if (reg.BonCopy) PrintCopy(ctx_);
  return Served::kCompleted;
}

bool PollingCycle::IsHeld(const std::string& path) {
  auto it = held_.find(path);
  if (it == held_.end()) return false;
  const std::optional<FileStamp> now = ctx_.files.Stamp(path);
  if (HoldApplies(it->second, now)) return true;
  if (!it->second.sha256.empty()) {
    // The journal's hold stands while the content is the same (a touch is no change), and while
    // the file cannot be read or reached: that proves no change.
    const std::string digest = now ? Digest(path) : "";
    if (now && (digest.empty() || digest == it->second.sha256)) {
      if (!digest.empty()) it->second.stamp = now;
      return true;
    }
    if (!now && !SurelyGone(path)) return true;
  }
  if (journal_ != nullptr && !it->second.attempt.empty()) {
    JournalRecord release;
    release.type = RecordType::kRelease;
    release.attempt = it->second.attempt;
    release.file = path;
    release.sha256 = it->second.sha256;
    release.reason = "changed";
    journal_->Write(release);  // kept until the disk takes it
  }
  held_.erase(it);  // changed, replaced or removed: a receipt to try again
  return false;
}

void PollingCycle::NoteListing(const std::string& folder, const std::optional<std::string>& error) {
  const int index = ctx_.state.CurrentIndex;
  auto it = unlistable_.find(index);
  if (error) {
    if (it != unlistable_.end() && it->second == *error) return;
    unlistable_[index] = *error;
    reporter_.Report(Place(""), "cannot list the receipt folder " + FolderName(folder) + ": " + *error);
  } else if (it != unlistable_.end()) {
    unlistable_.erase(it);
    reporter_.Report(Place(""), "the receipt folder " + FolderName(folder) + " can be listed again",
                     LineKind::kReason);
  }
}

void PollingCycle::ForgetRemoved(const std::string& folder, const std::vector<std::string>& names) {
  std::set<std::string> listed;
  for (auto it = held_.begin(); it != held_.end();) {
    const std::string& path = it->first;
    const bool here = path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                      path.find_first_of("/\\", folder.size()) == std::string::npos;
    const bool journal_hold = !it->second.attempt.empty();  // swept with its release record
    if (here && !journal_hold && listed.empty()) listed.insert(names.begin(), names.end());
    if (here && !journal_hold && listed.count(path.substr(folder.size())) == 0) {
      it = held_.erase(it);  // removed: a new file of that name is a new receipt
    } else {
      ++it;
    }
  }
}

std::optional<std::string> PollingCycle::FindReceiptFile(const KAP& reg, bool* listed) {
  const SearchSpec search = SplitSearch(reg.Path, "*." + reg.Raz);
  const FolderListing listing = ctx_.files.ListFolder(search.folder);
  NoteListing(search.folder, listing.error);
  *listed = !listing.error;
  if (listing.error) return std::nullopt;
  ForgetRemoved(search.folder, listing.names);
  const uint64_t bound = ctx_.state.MaxReceiptBytes;
  for (const std::string& name : listing.names) {
    if (!WildcardMatch(search.pattern, name)) continue;
    const std::string path = search.folder + name;
    if (IsHeld(path)) continue;
    if (bound != 0) {
      // Larger than any receipt: reading it would hold the line for minutes.
      const std::optional<FileStamp> stamp = ctx_.files.Stamp(path);
      if (!stamp) continue;  // gone since the listing
      if (stamp->size > bound) {
        // Not through Hold: nothing was begun for it, and at the next start it is seen again.
        held_[path] = HeldFile{"larger than MaxReceiptBytes", stamp};
        reporter_.ReportOnce(Place(path), "the file is larger than MaxReceiptBytes (" + std::to_string(bound) +
                                              " bytes): no receipt is that long; held back until the "
                                              "file changes");
        continue;
      }
    }
    return path;
  }
  return std::nullopt;
}

bool PollingCycle::RenameSetAsideFiles(const KAP& reg) {
  const SearchSpec search = SplitSearch(reg.Path, "*.err");
  // One listing: a renamed name no longer matches, so there is nothing to search again for.
  const FolderListing listing = ctx_.files.ListFolder(search.folder);
  const int64_t turn_ends = ctx_.clock.NowMs() + kRenameTurnMs;
  for (const std::string& name : listing.names) {
    const std::string from = search.folder + name;
    if (!WildcardMatch(search.pattern, name) || passed_over_.count(from) != 0) continue;
    if (ctx_.stop.Requested()) throw StopRequested();
    if (ctx_.clock.NowMs() >= turn_ends) return false;
    const std::string to = search.folder + name.substr(0, name.size() - 3) + "bon";
    if (ctx_.files.RenameNoReplace(from, to) != RenameOutcome::kRenamed) {
      passed_over_.insert(from);  // a name that exists already, or in use: not this cycle
    }
  }
  return true;
}

void PollingCycle::NoteAnswering(const KAP& reg, bool answers) {
  const int i = ctx_.state.NumberOf(ctx_.state.CurrentIndex);
  auto it = answering_.find(i);
  // Before its first probe in a cycle a register answers when start-up learnt its identity.
  const bool before = it != answering_.end() ? it->second : !reg.Ident.empty();
  answering_[i] = answers;
  if (before == answers) return;
  if (answers) {
    reporter_.Notice(Place(""), "register answers");
    // Its next "does not answer" is news again.
    reporter_.Completed(i);
  } else {
    reporter_.Warn(Place(""), "register stopped answering");
  }
}

const PortFailure* PollingCycle::PortError(int register_number) const {
  auto it = port_errors_.find(register_number);
  return it != port_errors_.end() ? &it->second : nullptr;
}

std::optional<bool> PollingCycle::Answering(int register_number) const {
  auto it = answering_.find(register_number);
  if (it == answering_.end()) return std::nullopt;
  return it->second;
}

BusyTest PollingCycle::FileBusy(const std::string& path) {
  bool lease_refused = false;
  BusyTest busy = ctx_.files.TestBusy(path, &lease_refused);
  if (busy == BusyTest::kNoFile) busy = BusyTest::kFree;  // gone: the reading finds it empty
  if (lease_refused && !lease_note_given_) {
    lease_note_given_ = true;
    reporter_.Report(Place(path),
                     "cannot tell whether another program has the file open (no right to take a "
                     "lease); only the open test is made",
                     LineKind::kReason);
  }
  return busy;
}

}  // namespace kestovar
