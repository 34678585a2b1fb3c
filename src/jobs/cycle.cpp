#include "jobs/cycle.h"

#include "config/checked.h"
#include "config/errors.h"
#include "jobs/receipt_file.h"
#include "jobs/wildcard.h"
#include "journal/summary.h"
#include "ledger/receipt_key.h"
#include "ledger/same_file.h"
#include "link/transact.h"
#include "ops/control.h"
#include "ops/queries.h"

namespace kestovar {

namespace {

constexpr int kBusyPauses = 10;
constexpr int kReconcilePauses = 10;
// How long one turn of set-aside renames may last before the other registers are served: a
// folder of thousands on a slow share must not hold their receipts back for minutes.
constexpr int64_t kRenameTurnMs = 500;

// A folder as the operator reads it ("" is the current folder).
std::string FolderName(const std::string& folder) { return folder.empty() ? "./" : folder; }

// The journal would not take a record a step needs: the reading stops before that step.
struct JournalRefused {
  std::string why;
};

}  // namespace

PollingCycle::PollingCycle(Context& ctx, ErrorReporter& reporter, ReceiptLedger* ledger)
    : own_ledger_(ledger != nullptr ? nullptr
                                    : std::make_unique<ReceiptLedger>(ctx.files, nullptr, ctx.state.Numbers())),
      ledger_(ledger != nullptr ? *ledger : *own_ledger_),
      ctx_(ctx),
      reporter_(reporter) {}

PollingCycle::~PollingCycle() = default;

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

void PollingCycle::Tell(const std::string& path, const LedgerNews& news) {
  if (news.error) reporter_.ReportOnce(Place(path), *news.error);
  if (news.reason) reporter_.ReportOnce(Place(path), *news.reason, LineKind::kReason);
}

void PollingCycle::Record(const std::string& path, bool completed, const std::string& reason) {
  const State& st = ctx_.state;
  const int64_t now = ctx_.clock.NowMs();
  // The one duration of an attempt, in its journal record and the driver's line alike.
  duration_ms_ = probe_ms_ ? std::optional<int64_t>(now - *probe_ms_) : std::nullopt;
  const int number = st.NumberOf(st.CurrentIndex);
  const bool registered = claim_ != nullptr && claim_->closed();
  last_[number] = ReceiptOutcome{path, completed, reason, now, registered};
  if (outcome_hook_) outcome_hook_(number, last_[number]);
  if (claim_ == nullptr) {
    Answer(Unbegun(path, completed ? Result::kCompleted : Result::kGivenUp, reason));
    return;
  }
  const LedgerNews news = claim_->Finish(EndOf(completed, reason));
  Tell(path, news);
  // The answer at every outcome, over an earlier one (a registered receipt's was first written
  // before its delete).
  const Result result = completed ? Result::kCompleted : claim_->held() ? Result::kHeld : Result::kGivenUp;
  Answer(news.summary ? *news.summary : Unbegun(path, result, reason));
}

ReceiptSummary PollingCycle::Unbegun(const std::string& path, Result result, const std::string& reason) const {
  const State& st = ctx_.state;
  const KAP& reg = st.Current();
  ReceiptSummary s;
  s.file = path;
  s.register_index = st.NumberOf(st.CurrentIndex);
  s.port = PortSpec{reg.ComNo, reg.Device}.Name();
  s.identity = reg.Ident;
  s.outcome = result;
  s.reason = reason;
  s.begun_ms = service_wall_ms_;
  s.ended_ms = ledger_.WallMs();
  if (probe_ms_) s.duration_ms = ctx_.clock.NowMs() - *probe_ms_;
  s.exchanges = st.RequestsWritten - exchanges_before_;
  return s;
}

ServiceEnd PollingCycle::EndOf(bool completed, const std::string& reason) const {
  const State& st = ctx_.state;
  ServiceEnd end;
  end.completed = completed;
  end.reason = reason;
  // Once a request of the attempt was written, a receipt of it may stay open on the register
  // (an adopted attempt's lines were written before).
  const bool wrote = claim_->attempt() && st.RequestsWritten != begun_requests_;
  end.left_open = !completed && (claim_->adopted() || wrote);
  end.lines_sent = reading_;
  end.read = read_;
  end.duration_ms = probe_ms_ ? std::optional<int64_t>(ctx_.clock.NowMs() - *probe_ms_) : std::nullopt;
  end.lines = static_cast<uint64_t>(lines_read_);
  end.exchanges = st.RequestsWritten - exchanges_before_;
  return end;
}

void PollingCycle::Answer(const ReceiptSummary& summary) {
  if (results_ == nullptr) return;
  const State& st = ctx_.state;
  const KAP& reg = st.Current();
  results_->Write(reg, st.NumberOf(st.CurrentIndex), PortSpec{reg.ComNo, reg.Device}.Name(), summary);
}

void PollingCycle::Hold(HoldKind kind, const std::string& reason, std::optional<FileStamp> stamp) {
  if (claim_ == nullptr) return;
  if (const std::optional<std::string> why = claim_->Hold(kind, reason, stamp)) {
    reporter_.ReportOnce(Place(claim_->path()), *why);
  }
}

std::map<std::string, HeldView> PollingCycle::held() const {
  std::map<std::string, HeldView> out;
  std::set<std::string> folders;
  for (int i = 1; i <= ctx_.state.RegisterCount && i <= 10; ++i) {
    const KAP& reg = ctx_.state.Registers[i];
    folders.insert(SplitSearch(reg.Path, "*." + reg.Raz).folder);
  }
  for (const std::string& folder : folders) {
    for (HeldView& v : ledger_.HeldIn(folder)) out.emplace(v.path, std::move(v));
  }
  return out;
}

CycleEnd PollingCycle::Timer1Timer() {
  State& st = ctx_.state;
  passed_over_.clear();
  if (st.RegisterCount == 0) return CycleEnd::kOrderly;
  // The journal is read before any folder is searched (a journal that cannot be read yet is
  // told at the first file; no receipt is begun meanwhile); what it leaves to say is said, and
  // the operator's releases are taken up.
  ledger_.Ready();
  for (const std::string& note : ledger_.TakeNotes()) reporter_.Report(ErrorPlace{}, note);
  ledger_.Sweep();
  try {
    for (;;) {
      uint8_t empty = 0;
      if (st.CurrentIndex == 0 || st.CurrentIndex > st.RegisterCount) st.CurrentIndex = 1;
      do {
        const Served served = Serve();
        claim_.reset();
        if (served_hook_) served_hook_();
        st.CurrentIndex = CheckedAdd<uint8_t>(st.CurrentIndex, 1);
        if (served == Served::kGivenUp) return CycleEnd::kOrderly;
        if (quiet_ && quiet_()) return CycleEnd::kOrderly;
        if (served == Served::kEmpty) empty = CheckedAdd<uint8_t>(empty, 1);  // not kRenamesLeft
      } while (st.CurrentIndex != st.RegisterCount + 1);
      if (empty == st.RegisterCount) return CycleEnd::kOrderly;
    }
  } catch (const StopRequested&) {
    // Cut short: what it sent waits for this register's judgement, as after a crash.
    claim_.reset();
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
      Hold(HoldKind::kContent, e.what(), read_);
    }
    reporter_.ReportOnce(place, e.what());
    reading_ = false;  // an error is no failure of the file's own
    if (!file_.empty()) Record(file_, false, e.what());
    claim_.reset();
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
  reading_ = false;
  // What this register left open of a file (an earlier run's, or an attempt given up with its
  // lines sent) is judged before it takes any file, wherever that file is. A file held back
  // for the operator waits: what it left is cleared before the register's next file.
  const int number = ctx_.state.NumberOf(ctx_.state.CurrentIndex);
  if (const std::optional<Binding> bound = ledger_.BindingOf(number)) {
    ReceiptLedger::Taken taken = ledger_.TryClaim(this, number, bound->path);
    if (taken.take == ReceiptLedger::Take::kTaken) {
      claim_ = std::move(taken.claim);
      if (ctx_.files.Stamp(bound->path) || !FolderLists(FolderPart(bound->path))) {
        file_ = bound->path;
        return ServeFile(reg, bound->path);
      }
      // The file went: no register can take it, so what it left is cleared before this
      // register's next file, as any leftover.
      claim_->Adopt();
      claim_->Settled("the file was removed; what it left open is cleared before the register's next receipt");
      claim_.reset();
    }
    may_be_open_.insert(ctx_.state.CurrentIndex);
  }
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

PollingCycle::Served PollingCycle::JournalGiveUp(const std::string& path, const std::string& why) {
  // Not a receipt's own failure: the operator must mend the journal's disk.
  reporter_.ReportOnce(Place(path), why, LineKind::kError);
  Record(path, false, why);
  return Served::kGivenUp;
}

bool PollingCycle::Tells(const LineHooks& hooks) const {
  return (hooks.only_text && ctx_.state.ReceiptTotal == 0) || claim_->payment();
}

bool PollingCycle::FolderLists(const std::string& folder) {
  return !ctx_.files.ListFolder(folder).error.has_value();
}

bool PollingCycle::InFolderOf(const KAP& reg, const std::string& path) const {
  const SearchSpec search = SplitSearch(reg.Path, "*." + reg.Raz);
  return FolderPart(path) == search.folder && WildcardMatch(search.pattern, NamePart(path));
}

PollingCycle::Served PollingCycle::ServeFile(KAP& reg, const std::string& path) {
  State& st = ctx_.state;
  st.ErrorFlag = false;
  st.PaymentFlag = false;
  st.CurrentAddress = reg.KANo;
  st.ReceiptTotal = 0;
  if (const std::optional<std::string> why = ledger_.Ready()) return JournalGiveUp(path, *why);
  if (claim_ == nullptr) {
    // Found while the journal could not be read: claimed now, or left to whoever has it.
    ReceiptLedger::Taken taken = ledger_.TryClaim(this, st.NumberOf(st.CurrentIndex), path);
    if (taken.take != ReceiptLedger::Take::kTaken) return Served::kEmpty;
    claim_ = std::move(taken.claim);
  }
  const bool bound = claim_->binding().has_value();

  probe_ms_.reset();
  lines_read_ = 0;
  exchanges_before_ = st.RequestsWritten;
  if (results_ != nullptr) service_wall_ms_ = ledger_.WallMs();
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
  // A receipt whose file could not be deleted afterwards would be held as registered: nothing
  // is sent for it. (What a register left open is judged all the same.)
  if (!bound) {
    if (const std::optional<std::string> why = ctx_.files.CannotDelete(path)) {
      return GiveUp(path, "the driver could not delete the file once its receipt is registered: " + *why +
                              "; nothing was sent");
    }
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

  if (bound) {
    if (const std::optional<Served> judged = Judge(reg, path)) return *judged;
  } else if (const std::optional<Served> cleared = ClearWhatIsOpen(reg, path)) {
    return *cleared;
  }
  // One open for the begun record and the reading: the identity and digest recorded are those of
  // the file read, even when another file takes its name meanwhile.
  std::unique_ptr<FileReader> reader = ctx_.files.OpenRead(path);
  if (!Begin(path, reader)) return Served::kGivenUp;
  reading_ = true;
  const Served served = ReadAndClose(reg, path, std::move(reader));
  reading_ = false;
  return served;
}

std::optional<PollingCycle::Served> PollingCycle::ClearWhatIsOpen(KAP& reg, const std::string& path) {
  State& st = ctx_.state;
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
    // Lines may still be open with a sum of 0 (text lines, or sales a payment brought down to 0):
    // closed off once, so this file's lines are not added to them. The result decides nothing:
    // a register may refuse a close with nothing open, and a close that keeps failing must not
    // give the register up for the rest of the run.
    CloseReceipt(ctx_);  // a serial error keeps the mark: the close may not have been written
    may_be_open_.erase(st.CurrentIndex);
    st.ErrorFlag = false;
    Pause(ctx_, reg.Dalas ? 4000 : 1000);
  }
  return std::nullopt;
}

PollingCycle::Served PollingCycle::ReadAndClose(KAP& reg, const std::string& path,
                                                std::unique_ptr<FileReader> reader) {
  State& st = ctx_.state;
  failed_before_read_ = st.FailedRequests;
  st.FailedAtRestart = st.FailedRequests;
  st.LineFailureHidden = false;
  const uint64_t written = st.RequestsWritten;
  // A part payment is on the journal before it is keyed: no clearing voids it, so a restart
  // must know it may be on the register.
  LineHooks hooks;
  hooks.before_part_payment = [this] {
    if (const std::optional<std::string> why = claim_->Payment()) throw JournalRefused{*why};
  };
  // A last text line changes no total: what the register holds from here on is the receipt
  // whole (but perhaps that line), which a restart must not print a second time.
  hooks.before_last_text_line = [this, &st, &hooks] {
    // (Unless a failed line made the total follow the register: that receipt is given up.)
    if (st.LineFailureHidden || !Tells(hooks)) return;
    if (const std::optional<std::string> why = claim_->LinesSent(st.ReceiptTotal, st.PaymentFlag)) {
      throw JournalRefused{*why};
    }
  };
  // What was read (read_, from the descriptor that read it) must be what is deleted.
  ReadEnd end = ReadEnd::kWhole;
  try {
    end = ReadReceiptFrom(ctx_, std::move(reader), &line_, &lines_read_, &read_, &hooks);
  } catch (const JournalRefused& refused) {
    line_ = 0;
    return JournalGiveUp(path, "journal " + ledger_.journal()->folder() + ": " + refused.why +
                                   "; the rest of the file was not sent, receipt left open");
  }
  line_ = 0;
  const bool lines_written = st.RequestsWritten != written;
  if (end == ReadEnd::kTooLarge) {
    // It grew past the bound after the search looked at it.
    Hold(HoldKind::kContent, "larger than MaxReceiptBytes", read_);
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
  if (Tells(hooks)) {
    if (const std::optional<std::string> why = claim_->LinesSent(st.ReceiptTotal, st.PaymentFlag)) {
      return JournalGiveUp(path, "journal " + ledger_.journal()->folder() + ": " + *why +
                                     "; the sums were not compared, receipt left open");
    }
  }

  if (!Reconcile(path)) return Served::kGivenUp;
  return CloseAndFinish(reg, path, lines_written);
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
    // Never a close without its record on the disk.
    if (const std::optional<std::string> why = claim_->AnnounceClose(total, st.PaymentFlag)) {
      return JournalGiveUp(path, "journal " + ledger_.journal()->folder() + ": " + *why +
                                     "; the close was not sent, receipt left open");
    }
    const std::string unknown_ends = ledger_.HoldEnds(HoldKind::kUnknown, "it is replaced or removed or the driver restarts");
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
            Hold(HoldKind::kUnknown, "close outcome unknown", read_);
            return GiveUp(path, "close outcome unknown (no reply to the close; register sum " +
                                    (st.ErrorFlag ? std::string("unknown") : FormatMoney(sum)) +
                                    "); file held back until " + unknown_ends + ": check the register's tape");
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
      Hold(HoldKind::kUnknown, "close outcome unknown", read_);
      throw SerialError(std::string(e.what()) + "; close outcome unknown, file held back until " +
                        unknown_ends + ": check the register's tape");
    }
    claim_->Closed();
    completed_ = CheckedAdd<uint64_t>(completed_, 1);

    // Only the file as it was read is deleted, looked at right before the delete.
    if (!read_) {
      Hold(HoldKind::kRegistered, "registered but not deleted", std::nullopt);
      return GiveUp(path, "receipt registered but the file cannot be deleted: it was never opened; file held back until " +
                              ledger_.HoldEnds(HoldKind::kRegistered, "it is removed or the driver restarts"));
    }
    if (const std::optional<Served> ended = DeleteRegistered(path, *read_, claim_->begun().sha256, false)) {
      return *ended;
    }
  }
  reporter_.Completed(st.NumberOf(st.CurrentIndex));
  Record(path, true, "");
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

std::optional<PollingCycle::Served> PollingCycle::DeleteRegistered(const std::string& path, const FileStamp& read,
                                                                  const std::string& sha256, bool earlier_run) {
  const std::string when = earlier_run ? " before a restart" : "";
  // The sales application's answer is there before the file goes: it never sees its file gone
  // without one.
  if (results_ != nullptr && claim_ != nullptr && claim_->attempt()) Answer(claim_->SummaryOf(EndOf(true, "")));
  const DeleteOutcome del = DeleteReceiptFile(ctx_.files, path, read, sha256);
  switch (del.kind) {
    case DeleteOutcome::kDeleted:
    case DeleteOutcome::kGone:
      return std::nullopt;
    case DeleteOutcome::kOtherFile:
      // Another file took the name (renamed over it, or written anew): a receipt of its own.
      reporter_.Report(Place(path), "replaced by another file while its receipt was registered" + when +
                                        "; the receipt read is registered, the new file is kept and registered "
                                        "as a receipt of its own",
                       LineKind::kReason);
      return std::nullopt;
    case DeleteOutcome::kChanged:
      Hold(HoldKind::kRegistered, "changed while it was registered", read);
      return GiveUp(path, "the file changed while its receipt was registered" + when + "; not deleted, held back until " +
                              ledger_.HoldEnds(HoldKind::kRegistered, "it is replaced or removed or the driver restarts") +
                              ": check the register's tape");
    case DeleteOutcome::kFailed:
      break;
  }
  Hold(HoldKind::kRegistered, "registered but not deleted", read);
  return GiveUp(path, "receipt registered" + when + " but the file cannot be deleted: " + del.reason +
                          "; file held back until " +
                          ledger_.HoldEnds(HoldKind::kRegistered, "it is removed or the driver restarts"));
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

std::optional<std::string> PollingCycle::FindReceiptFile(const KAP& reg, bool* listed) {
  const SearchSpec search = SplitSearch(reg.Path, "*." + reg.Raz);
  const FolderListing listing = ctx_.files.ListFolder(search.folder);
  NoteListing(search.folder, listing.error);
  *listed = !listing.error;
  if (listing.error) return std::nullopt;
  ledger_.Listed(search.folder, listing.names);
  const uint64_t bound = ctx_.state.MaxReceiptBytes;
  const int number = ctx_.state.NumberOf(ctx_.state.CurrentIndex);
  for (const std::string& name : listing.names) {
    if (!WildcardMatch(search.pattern, name)) continue;
    const std::string path = search.folder + name;
    ReceiptLedger::Taken taken = ledger_.TryClaim(this, number, path);
    // The journal cannot be read yet: the service says so for this file, claiming nothing.
    if (taken.take == ReceiptLedger::Take::kNotReady) return path;
    // Held back, or another register's to serve or to judge first.
    if (taken.take != ReceiptLedger::Take::kTaken) continue;
    if (bound != 0) {
      // Larger than any receipt: reading it would hold the line for minutes.
      const std::optional<FileStamp> stamp = ctx_.files.Stamp(path);
      if (!stamp) continue;  // gone since the listing
      if (stamp->size > bound) {
        // For this run only: nothing was begun for it, and at the next start it is seen again.
        ledger_.HoldUnbegun(path, HoldKind::kContent, "larger than MaxReceiptBytes", *stamp);
        const std::string why = "the file is larger than MaxReceiptBytes (" + std::to_string(bound) +
                                " bytes): no receipt is that long; held back until the file changes";
        reporter_.ReportOnce(Place(path), why);
        if (results_ != nullptr) {
          probe_ms_.reset();
          exchanges_before_ = ctx_.state.RequestsWritten;
          service_wall_ms_ = ledger_.WallMs();
          Answer(Unbegun(path, Result::kHeld, why));
        }
        continue;
      }
    }
    claim_ = std::move(taken.claim);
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
