// The polling cycle's side of an attempt the ledger keeps: the begun record of each attempt, and
// the judgement of what a register left open of a file (an earlier run's attempt, or one given
// up with its lines sent), which only that register makes, by its own sum, before it takes any
// file.
#include "config/checked.h"
#include "jobs/cycle.h"
#include "ledger/judgement.h"
#include "ledger/receipt_key.h"
#include "ledger/same_file.h"
#include "link/transact.h"
#include "ops/control.h"
#include "ops/queries.h"
#include "platform/serial.h"

namespace kestovar {

bool PollingCycle::Begin(const std::string& path, std::unique_ptr<FileReader>& reader) {
  State& st = ctx_.state;
  JournalRecord r;
  r.register_index = st.NumberOf(st.CurrentIndex);
  r.port = PortSpec{st.Current().ComNo, st.Current().Device}.Name();
  r.ident = st.Current().Ident;
  r.file = path;
  if (reader != nullptr) {
    SetStamp(&r, reader->Stamp());
    if (ledger_.journal() != nullptr) {
      r.sha256 = DigestOf(*reader);
      // Not read again from the start, it could not be read whole: the reading says so.
      if (!reader->Rewind()) reader.reset();
    }
  }
  if (const std::optional<std::string> why = claim_->Begin(r)) {
    JournalGiveUp(path, "journal " + ledger_.journal()->folder() + ": " + *why +
                            "; no receipt is begun until it can be written");
    return false;
  }
  begun_requests_ = st.RequestsWritten;
  return true;
}

std::optional<PollingCycle::Served> PollingCycle::Judge(KAP& reg, const std::string& path) {
  State& st = ctx_.state;
  const Binding bound = *claim_->binding();
  const JournalRecord& begun = bound.attempt.begun;
  const std::string when = bound.earlier_run ? " before the restart" : "";
  // Until its sum has judged it the attempt stays as it is: a failed query, a port error or a
  // stop leave it to the next attempt (in this run or the next), nothing registered meanwhile.
  const uint32_t sum = ReadReceiptSum(ctx_);
  if (st.ErrorFlag) return GiveUp(path, "sum query failed");
  claim_->Adopt();
  const std::string reg_name = "KA" + std::to_string(st.NumberOf(st.CurrentIndex));
  const std::string unknown_ends =
      ledger_.HoldEnds(HoldKind::kUnknown, "it is replaced or removed or the driver restarts");
  const std::optional<FileStamp> begun_stamp =
      begun.inode != 0 ? std::optional<FileStamp>(StampOf(begun)) : std::nullopt;
  // Held once for the operator already (who released it): what it left is only cleared.
  const bool judged = bound.attempt.outcome && bound.attempt.outcome->result == Result::kHeld;
  if (!judged && !begun.ident.empty() && begun.ident != reg.Ident) {
    // Only the register that had it open can tell what became of it.
    const std::string why = "begun on " + reg_name + when + " while another register answered as " + reg_name +
                            " (identity " + begun.ident + ", now " + reg.Ident +
                            "): what it left cannot be judged; held back until " + unknown_ends +
                            ": check the tape of the register that began it";
    Hold(HoldKind::kUnknown, why, begun_stamp);
    return GiveUp(path, why);
  }
  const PendingAttempt& attempt = bound.attempt;
  const Judgement::Action action = kestovar::Judge(attempt, sum).action;
  switch (action) {
    case Judgement::kCompleted: {
      // The close took effect: the file must not be registered again.
      claim_->Closed();
      completed_ = CheckedAdd<uint64_t>(completed_, 1);
      may_be_open_.erase(st.CurrentIndex);
      if (!begun_stamp) {
        Hold(HoldKind::kRegistered, "registered but not deleted", std::nullopt);
        return GiveUp(path, "registered" + when + ", but the file it was read from cannot be told: held back until " +
                                ledger_.HoldEnds(HoldKind::kRegistered, "it is removed or the driver restarts"));
      }
      if (const std::optional<Served> ended = DeleteRegistered(path, *begun_stamp, begun.sha256, bound.earlier_run)) {
        return *ended;
      }
      reporter_.Completed(st.NumberOf(st.CurrentIndex));
      Record(path, true, "");
      reporter_.Notice(Place(path), "registered: its close" + when + " took effect (total " +
                                        FormatMoney(attempt.total) + ")");
      return Served::kCompleted;
    }
    case Judgement::kClose:
      // The register holds the file's whole receipt: it is closed now, as the attempt would
      // have closed it, and judged as that close.
      st.ReceiptTotal = attempt.total;
      st.PaymentFlag = attempt.paid;
      read_ = begun_stamp;
      lines_read_ = 0;
      begun_requests_ = st.RequestsWritten;
      return CloseAndFinish(reg, path, true);
    case Judgement::kHold: {
      const std::string why = "close outcome unknown after a restart (register sum " + FormatMoney(sum) +
                              ", announced total " + FormatMoney(attempt.total) + "); held back until " +
                              unknown_ends + ": check the register's tape";
      Hold(HoldKind::kUnknown, "close outcome unknown", begun_stamp);
      return GiveUp(path, why);
    }
    case Judgement::kCancel:
    case Judgement::kCancelAndHold:
      break;
  }
  // What is open is cleared as any leftover: the clearing, or a receipt with a sum of 0 closed
  // off once (the result decides nothing), so its lines never reach another receipt. The
  // judgement is on the disk first: once cleared, the sum would read 0 like a close that took
  // effect.
  const std::string cleared = bound.earlier_run && !attempt.outcome
                                  ? "the driver ended while its lines were sent; what it left open was cancelled"
                                  : "";
  if (const std::optional<std::string> why = claim_->Judged(
          cleared.empty() ? "what it left open is cancelled" : cleared)) {
    return JournalGiveUp(path, "journal " + ledger_.journal()->folder() + ": " + *why +
                                   "; what the register holds was not cleared yet");
  }
  if (sum != 0) {
    CancelOpenReceipt(ctx_, st.CurrentIndex);
    if (st.ErrorFlag) return GiveUp(path, "receipt left open (" + FormatMoney(sum) + ") could not be cancelled");
  } else {
    CloseReceipt(ctx_);  // a serial error keeps it bound: the close may not have been written
    st.ErrorFlag = false;
    Pause(ctx_, reg.Dalas ? 4000 : 1000);
  }
  may_be_open_.erase(st.CurrentIndex);
  if (action == Judgement::kCancelAndHold) {
    const std::string why = "a part payment of it was keyed" + when +
                            ": a partial receipt with that payment may be on the register's tape; held back until " +
                            unknown_ends + ": check the tape";
    Hold(HoldKind::kUnknown, "a partial receipt with a payment may be on the tape", begun_stamp);
    claim_->Settled(why);
    return GiveUp(path, why);
  }
  const bool free = claim_->Settled(cleared);
  if (!free || !InFolderOf(reg, path) || !ctx_.files.Stamp(path)) return Served::kSettled;
  // A receipt to register again, as any: the same checks before anything is sent.
  if (const std::optional<std::string> why = ctx_.files.CannotDelete(path)) {
    return GiveUp(path, "the driver could not delete the file once its receipt is registered: " + *why +
                            "; nothing was sent");
  }
  return std::nullopt;
}

}  // namespace kestovar
