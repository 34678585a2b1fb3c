// The polling cycle's side of the receipt journal: the begun, close and outcome records of each
// attempt, holds that outlive a restart, and the recovery of what an earlier run left behind.
#include "config/errors.h"
#include "jobs/cycle.h"
#include "journal/sha256.h"
#include "ops/control.h"
#include "ops/queries.h"
#include "platform/paths.h"
#include "platform/serial.h"

namespace kestovar {

bool PollingCycle::SurelyGone(const std::string& path) {
  const size_t cut = path.find_last_of(PathSeparators());
  const std::string folder = cut == std::string::npos ? "" : path.substr(0, cut + 1);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  // A folder that cannot be listed (a share that is away) proves nothing.
  const FolderListing listing = ctx_.files.ListFolder(folder);
  if (listing.error) return false;
  for (const std::string& n : listing.names) {
    if (n == name) return false;
  }
  return !ctx_.files.Stamp(path).has_value();
}

std::string PollingCycle::HoldEnds(const std::string& without_journal) const {
  if (journal_ == nullptr) return without_journal;
  return "its content changes, it is removed or it is released (kestovar --release)";
}

std::string PollingCycle::Digest(const std::string& path) {
  std::unique_ptr<FileReader> in = ctx_.files.OpenRead(path);
  if (!in) return "";
  return Digest(*in);
}

std::string PollingCycle::Digest(FileReader& in) {
  Sha256 sha;
  uint8_t buf[65536];
  for (;;) {
    const long n = in.Read(buf, sizeof buf);
    if (n < 0) return "";
    if (n == 0) break;
    sha.Update(buf, static_cast<size_t>(n));
  }
  return sha.Hex();
}

bool PollingCycle::Serves(int register_number) const {
  if (register_number == 0) return true;
  for (int i = 1; i <= ctx_.state.RegisterCount; ++i) {
    if (ctx_.state.NumberOf(i) == register_number) return true;
  }
  return false;
}

PollingCycle::Served PollingCycle::JournalGiveUp(const std::string& path, const std::string& why) {
  // Not a receipt's own failure: the operator must mend the journal's disk.
  reporter_.ReportOnce(Place(path), why, LineKind::kError);
  Record(path, false, why);
  return Served::kGivenUp;
}

std::optional<std::string> PollingCycle::JournalReady() {
  const std::string where = "journal " + journal_->folder() + ": ";
  if (!journal_loaded_) {
    std::string why;
    if (!journal_->Load(&why)) {
      return where + why + "; no receipt is begun until it can be used";
    }
    journal_loaded_ = true;
    for (const std::string& note : journal_->TakeNotes()) reporter_.Report(ErrorPlace{}, note);
    // Holds of earlier runs stand while their file is the same; a file that went or changed
    // lets its hold go.
    for (const auto& [attempt, hold] : journal_->Holds()) {
      // With lanes each cycle takes the holds of its own registers.
      if (!Serves(hold.register_index)) continue;
      const std::optional<FileStamp> stamp = ctx_.files.Stamp(hold.file);
      const std::string digest = stamp ? Digest(hold.file) : "";
      // A file that cannot be read or reached now is not known to have changed or gone.
      if ((stamp && (digest.empty() || digest == hold.sha256)) || (!stamp && !SurelyGone(hold.file))) {
        held_[hold.file] = HeldFile{hold.reason, stamp, hold.sha256, attempt};
        continue;
      }
      JournalRecord release;
      release.type = RecordType::kRelease;
      release.attempt = attempt;
      release.file = hold.file;
      release.sha256 = hold.sha256;
      release.reason = stamp ? "changed" : "removed";
      journal_->Write(release);  // kept until the disk takes it
    }
  }
  if (const std::optional<std::string> why = journal_->Ready()) {
    return where + *why + "; no receipt is begun until it can be written";
  }
  return std::nullopt;
}

void PollingCycle::SweepJournalHolds() {
  for (const std::string& attempt : journal_->PollReleases(&releases_seen_)) {
    for (auto it = held_.begin(); it != held_.end();) {
      it = it->second.attempt == attempt ? held_.erase(it) : std::next(it);
    }
  }
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.attempt.empty() || ctx_.files.Stamp(it->first) || !SurelyGone(it->first)) {
      ++it;
      continue;
    }
    JournalRecord release;
    release.type = RecordType::kRelease;
    release.attempt = it->second.attempt;
    release.file = it->first;
    release.sha256 = it->second.sha256;
    release.reason = "removed";
    journal_->Write(release);
    it = held_.erase(it);
  }
}

bool PollingCycle::Begin(const std::string& path, std::unique_ptr<FileReader>& reader) {
  State& st = ctx_.state;
  JournalRecord r;
  r.type = RecordType::kBegun;
  r.attempt = journal_->NewAttempt();
  r.register_index = st.NumberOf(st.CurrentIndex);
  r.port = PortSpec{st.Current().ComNo, st.Current().Device}.Name();
  r.ident = st.Current().Ident;
  r.file = path;
  if (reader != nullptr) {
    const FileStamp stamp = reader->Stamp();
    r.size = stamp.size;
    r.mtime_ns = stamp.mtime_ns;
    r.ctime_ns = stamp.ctime_ns;
    r.device = stamp.device;
    r.inode = stamp.inode;
    r.sha256 = Digest(*reader);
    // Not read again from the start, it could not be read whole: the reading says so.
    if (!reader->Rewind()) reader.reset();
  }
  r.time_ms = journal_->WallMs();
  if (const std::optional<std::string> why = journal_->Write(r)) {
    JournalGiveUp(path, "journal " + journal_->folder() + ": " + *why +
                            "; no receipt is begun until it can be written");
    return false;
  }
  begun_ = r;
  outcome_written_ = false;
  begun_requests_ = st.RequestsWritten;
  attempt_closed_ = false;
  recovered_attempt_ = false;
  return true;
}

void PollingCycle::JournalOutcome(const std::string& path, bool completed, const std::string& reason) {
  if (outcome_written_ || begun_.attempt.empty()) return;
  outcome_written_ = true;
  JournalRecord r;
  r.type = RecordType::kOutcome;
  r.attempt = begun_.attempt;
  r.register_index = begun_.register_index;
  r.file = begun_.file.empty() ? path : begun_.file;
  r.sha256 = begun_.sha256;
  r.begun_ms = begun_.time_ms;
  const auto held = held_.find(r.file);
  r.result = completed ? Result::kCompleted
                       : held != held_.end() ? Result::kHeld : Result::kGivenUp;
  r.reason = reason;
  // A receipt the register may still have open: the next attempt, in this run or the next,
  // clears it first.
  r.left_open = !completed && !attempt_closed_ &&
                (recovered_attempt_ || ctx_.state.RequestsWritten != begun_requests_);
  if (!recovered_attempt_) {
    // An earlier run's attempt was timed by none of this run's clocks.
    r.duration_ms = duration_ms_;
    r.lines = static_cast<uint64_t>(lines_read_);
    r.exchanges = ctx_.state.RequestsWritten - exchanges_before_;
  }
  if (const std::optional<std::string> why = journal_->Write(r)) {
    reporter_.ReportOnce(Place(path), "journal " + journal_->folder() + ": " + *why +
                                          "; the outcome is written once the journal can be");
  }
}

std::optional<PollingCycle::Served> PollingCycle::Recover(const std::string& path) {
  State& st = ctx_.state;
  const std::optional<PendingAttempt> pending = journal_->TakePending(st.NumberOf(st.CurrentIndex));
  if (!pending) return std::nullopt;
  begun_ = pending->begun;  // the outcome recorded now is that attempt's
  outcome_written_ = false;
  attempt_closed_ = false;
  recovered_attempt_ = true;  // its lines were written in the earlier run
  const std::string& file = begun_.file;
  if (pending->kind != PendingAttempt::Kind::kCloseAnnounced) {
    // At most a receipt is left open: the usual cancel clears it, and one whose sum is 0 is
    // closed first, so its text never reaches the next receipt.
    may_be_open_.insert(st.CurrentIndex);
    if (pending->kind == PendingAttempt::Kind::kBegun) {
      Record(file, false, "the driver ended while its lines were sent; what it left open is cancelled");
    }
    begun_ = JournalRecord{};
    return std::nullopt;
  }

  const uint32_t total = pending->total;
  // Until the register's sum has judged it, the attempt keeps no outcome: a failed query, a port
  // error or a stop leave it to the next attempt (in this run or the next), and nothing is
  // registered meanwhile.
  const auto not_judged = [&] {
    outcome_written_ = true;
    journal_->Restore(*pending);
  };
  uint32_t sum = 0;
  try {
    sum = ReadReceiptSum(ctx_);
  } catch (...) {
    not_judged();
    throw;
  }
  const bool same_register = begun_.ident.empty() || begun_.ident == st.Current().Ident;
  if (st.ErrorFlag) {
    not_judged();
    return GiveUp(path, "sum query failed");
  }
  const std::string digest = Digest(file);
  if (digest.empty() && ctx_.files.Stamp(file).has_value()) {
    // There but unreadable now: whether it is the receipt the close was for cannot be told yet.
    not_judged();
    return GiveUp(path, "the file of a close announced before a restart cannot be read: " + file);
  }
  const bool same_file = !digest.empty() && digest == begun_.sha256;
  if (same_register && total != 0 && sum == 0) {
    // The close took effect before the driver ended: the file must not be registered again.
    may_be_open_.erase(st.CurrentIndex);
    attempt_closed_ = true;
    if (same_file) {
      if (const std::optional<std::string> why = ctx_.files.Delete(file);
          why && ctx_.files.Stamp(file).has_value()) {
        Hold(file, HeldFile{"registered but not deleted", std::nullopt});
        Record(file, false, "registered before a restart, but the file cannot be deleted: " + *why);
        return GiveUp(file, "registered before a restart, but the file cannot be deleted: " + *why +
                                "; held back");
      }
    }
    Record(file, true, "");
    reporter_.Completed(st.NumberOf(st.CurrentIndex));
    if (file == path && same_file) return Served::kCompleted;
    begun_ = JournalRecord{};
    return std::nullopt;
  }
  if (same_register && total != 0 && sum == total) {
    // The close never reached the register: the open receipt is cancelled and the file
    // registered as usual.
    may_be_open_.insert(st.CurrentIndex);
    Record(file, false, "the close never reached the register before a restart; registered again");
    begun_ = JournalRecord{};
    return std::nullopt;
  }
  const std::string why = "close outcome unknown after a restart (register sum " + FormatMoney(sum) +
                          ", announced total " + FormatMoney(total) +
                          (same_register ? "" : ", another register answers") +
                          "); held back until released: check the register's tape";
  if (same_file) Hold(file, HeldFile{"close outcome unknown", std::nullopt});
  Record(file, false, why);
  begun_ = JournalRecord{};
  return GiveUp(file, why);
}

}  // namespace kestovar
