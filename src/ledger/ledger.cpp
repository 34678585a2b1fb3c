#include "ledger/ledger.h"

#include <utility>

#include "ledger/same_file.h"
#include "platform/journal_disk.h"

namespace kestovar {
namespace {

constexpr int kAttemptsAfterLines = 3;  // failed attempts of a file after its lines were sent

// Two versions of one file are the same when every part of their stamps agrees (a birth that
// one side does not know is no difference).
bool SameVersion(const FileStamp& held, const FileStamp& now) {
  FileStamp a = held;
  if (a.birth_ns == 0) a.birth_ns = now.birth_ns;
  return a == now;
}

std::string Register(int number) { return "KA" + std::to_string(number); }

HeldView View(const std::string& path, const std::string& reason, HoldKind kind, std::optional<FileStamp> stamp) {
  HeldView v;
  v.path = path;
  v.reason = reason;
  v.kind = kind;
  v.stamp = stamp;
  return v;
}

}  // namespace

// With a journal, view.sha256 is the content held (which a touch does not change) and
// view.attempt the attempt whose hold record this is.
bool HoldLooksStanding(const HeldView& held, const std::optional<FileStamp>& now) {
  if (!now) return false;
  if (!held.stamp) return true;
  if (!SameIdentity(*held.stamp, *now)) return false;
  // A hold until the file changes ends with any change of it; with a journal only with a change
  // of its content, which the stamps cannot tell.
  const bool until_change = held.kind == HoldKind::kContent || held.kind == HoldKind::kRepeated;
  return !until_change || !held.sha256.empty() || SameVersion(*held.stamp, *now);
}

struct ReceiptLedger::HoldState {
  HeldView view;
  uint64_t generation = 0;
};

struct ReceiptLedger::Entry {
  std::string path;
  std::optional<HoldState> hold;
  Server serving = nullptr;        // the cycle serving it now
  std::optional<Binding> bound;    // what a register left of it open on itself
  std::optional<FileStamp> failed_version;  // the version its failures after its lines were made on
  int failures = 0;
};

ReceiptLedger::ReceiptLedger(FileSystem& files, ReceiptJournal* journal, std::vector<int> registers)
    : files_(files), journal_(journal) {
  MutexLock lock(mu_);
  registers_.insert(registers.begin(), registers.end());
}

ReceiptLedger::~ReceiptLedger() = default;

std::optional<std::string> ReceiptLedger::Write(const JournalRecord& record) {
  if (journal_ == nullptr) return std::nullopt;
  return journal_->Write(record);
}

ReceiptLedger::Entry& ReceiptLedger::EntryOf(const ReceiptKey& key, const std::string& path) {
  Entry& e = entries_[key];
  if (e.path.empty()) e.path = path;
  if (!key.resolved) unresolved_ = true;
  return e;
}

void ReceiptLedger::Tidy(const ReceiptKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  const Entry& e = it->second;
  if (!e.hold && e.serving == nullptr && !e.bound && e.failures == 0) entries_.erase(it);
}

void ReceiptLedger::SetRegisters(std::vector<int> registers) {
  MutexLock lock(mu_);
  registers_ = std::set<int>(registers.begin(), registers.end());
  if (!loaded_ && journal_ != nullptr) return;
  for (auto& [key, e] : entries_) {
    if (e.bound && e.serving == nullptr && registers_.count(e.bound->attempt.begun.register_index) == 0) {
      HoldUnjudgeable(key, e);
    }
  }
}

void ReceiptLedger::HoldUnjudgeable(const ReceiptKey& key, Entry& e) {
  (void)key;
  const Binding b = *e.bound;
  e.bound.reset();
  const JournalRecord& begun = b.attempt.begun;
  const std::string reg = Register(begun.register_index);
  const std::string reason = "begun on " + reg + ", which is not configured now: what it left on " +
                             reg + " cannot be judged; held back until released (kestovar --release) "
                             "or removed: check " + reg + "'s tape first";
  HoldState h;
  h.view = View(b.path, reason, HoldKind::kUnknown,
                    begun.inode != 0 ? std::optional<FileStamp>(StampOf(begun)) : std::nullopt);
  h.view.sha256 = begun.sha256;
  h.generation = ++generation_;
  if (journal_ != nullptr && !begun.attempt.empty()) {
    h.view.attempt = begun.attempt;
    JournalRecord hold;
    hold.type = RecordType::kHold;
    hold.attempt = begun.attempt;
    hold.register_index = begun.register_index;
    hold.file = b.path;
    hold.sha256 = begun.sha256;
    hold.reason = reason;
    if (h.view.stamp) SetStamp(&hold, *h.view.stamp);
    JournalRecord outcome = b.attempt.outcome.value_or(JournalRecord{});
    outcome.type = RecordType::kOutcome;
    outcome.time_ms = 0;
    outcome.attempt = begun.attempt;
    outcome.register_index = begun.register_index;
    outcome.file = b.path;
    outcome.sha256 = begun.sha256;
    outcome.begun_ms = begun.time_ms;
    outcome.result = Result::kHeld;
    outcome.reason = reason;
    outcome.left_open = false;
    // Kept until the disk takes them; the hold stands in this run meanwhile.
    journal_->Write(outcome);
    journal_->Write(hold);
  }
  e.hold = std::move(h);
  notes_.push_back(b.path + ": " + reason);
}

std::optional<std::string> ReceiptLedger::Ready() {
  if (journal_ == nullptr) return std::nullopt;
  const std::string where = "journal " + journal_->folder() + ": ";
  {
    MutexLock lock(mu_);
    if (!loaded_) {
      std::string why;
      if (!journal_->Load(&why)) return where + why + "; no receipt is begun until it can be used";
      loaded_ = true;
      for (std::string& note : journal_->TakeNotes()) notes_.push_back(std::move(note));
      // Before any register takes a file: the holds of earlier runs, and every attempt they left
      // unfinished, bound to its file until its own register has judged it.
      for (const auto& [attempt, hold] : journal_->Holds()) {
        const ReceiptKey key = KeyOf(files_, hold.file);
        Entry& e = EntryOf(key, hold.file);
        HoldState h;
        h.view = View(hold.file, hold.reason, hold.registered ? HoldKind::kRegistered : HoldKind::kUnknown,
                          hold.inode != 0 ? std::optional<FileStamp>(StampOf(hold)) : std::nullopt);
        h.view.sha256 = hold.sha256;
        h.view.attempt = attempt;
        h.generation = ++generation_;
        e.hold = std::move(h);
      }
      for (PendingAttempt& p : journal_->TakePending()) {
        const ReceiptKey key = KeyOf(files_, p.begun.file);
        Entry& e = EntryOf(key, p.begun.file);
        const std::string path = p.begun.file;
        e.bound = Binding{path, std::move(p), true};
        if (registers_.count(e.bound->attempt.begun.register_index) == 0) HoldUnjudgeable(key, e);
      }
    }
  }
  if (const std::optional<std::string> why = journal_->Ready()) {
    return where + *why + "; no receipt is begun until it can be written";
  }
  return std::nullopt;
}

std::vector<std::string> ReceiptLedger::TakeNotes() {
  MutexLock lock(mu_);
  return std::exchange(notes_, {});
}

bool ReceiptLedger::SurelyGone(const std::string& path) {
  // A folder that cannot be listed (a share that is away) proves nothing.
  const FolderListing listing = files_.ListFolder(FolderPart(path));
  if (listing.error) return false;
  const std::string name = NamePart(path);
  for (const std::string& n : listing.names) {
    if (n == name) return false;
  }
  return !files_.Stamp(path).has_value();
}

void ReceiptLedger::Sweep() {
  {
    // A folder's real path is looked up again from here on (a link may lead elsewhere now).
    MutexLock lock(mu_);
    real_folders_.clear();
  }
  if (journal_ == nullptr) return;
  size_t seen = 0;
  {
    MutexLock lock(mu_);
    if (!loaded_) return;
    seen = releases_seen_;
  }
  const std::vector<std::string> released = journal_->PollReleases(&seen);
  std::vector<std::pair<ReceiptKey, HoldState>> journaled;
  {
    MutexLock lock(mu_);
    if (seen > releases_seen_) releases_seen_ = seen;
    const std::set<std::string> ended(released.begin(), released.end());
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = it->second;
      if (e.hold && !e.hold->view.attempt.empty() && ended.count(e.hold->view.attempt) != 0) e.hold.reset();
      if (e.hold && !e.hold->view.attempt.empty()) journaled.emplace_back(it->first, *e.hold);
      const bool empty = !e.hold && e.serving == nullptr && !e.bound && e.failures == 0;
      it = empty ? entries_.erase(it) : std::next(it);
    }
  }
  // A journal's hold whose file is known to be gone ends, with its release record.
  for (const auto& [key, hold] : journaled) {
    if (files_.Stamp(hold.view.path) || !SurelyGone(hold.view.path)) continue;
    {
      MutexLock lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end() || !it->second.hold || it->second.hold->generation != hold.generation) continue;
      it->second.hold.reset();
      Tidy(key);
    }
    JournalRecord release;
    release.type = RecordType::kRelease;
    release.attempt = hold.view.attempt;
    release.file = hold.view.path;
    release.sha256 = hold.view.sha256;
    release.reason = "removed";
    Write(release);  // kept until the disk takes it
  }
}

void ReceiptLedger::Listed(const std::string& folder, const std::vector<std::string>& names) {
  const std::optional<std::string> real = RealFolder(folder);
  std::set<std::string> listed;
  for (const std::string& n : names) listed.insert(FoldName(n));
  MutexLock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    const bool here = it->first.folder == (it->first.resolved && real ? *real : folder);
    if (here && listed.count(it->first.name) == 0) {
      // A journal's hold ends with its record, when the file is known to be gone (Sweep).
      if (e.hold && e.hold->view.sha256.empty()) e.hold.reset();
      e.failures = 0;  // a new file of that name counts afresh
      e.failed_version.reset();
    }
    const bool empty = !e.hold && e.serving == nullptr && !e.bound && e.failures == 0;
    it = empty ? entries_.erase(it) : std::next(it);
  }
}

std::optional<std::string> ReceiptLedger::RealFolder(const std::string& folder) const {
  {
    MutexLock lock(mu_);
    auto it = real_folders_.find(folder);
    if (it != real_folders_.end()) return it->second;
  }
  std::optional<std::string> real = files_.RealFolder(folder);
  if (real) {
    MutexLock lock(mu_);
    real_folders_[folder] = *real;
  }
  return real;
}

ReceiptKey ReceiptLedger::Key(const std::string& path) const {
  ReceiptKey key;
  key.name = FoldName(NamePart(path));
  if (std::optional<std::string> real = RealFolder(FolderPart(path))) {
    key.folder = std::move(*real);
    key.resolved = true;
  } else {
    key.folder = FolderPart(path);
  }
  return key;
}

void ReceiptLedger::ResolveKeys() {
  std::vector<ReceiptKey> keys;
  {
    MutexLock lock(mu_);
    if (!unresolved_) return;
    for (const auto& [key, e] : entries_) {
      if (!key.resolved && e.serving == nullptr) keys.push_back(key);  // a claim keeps its key
    }
  }
  std::vector<std::pair<ReceiptKey, ReceiptKey>> moves;
  for (const ReceiptKey& key : keys) {
    if (std::optional<std::string> real = files_.RealFolder(key.folder)) {
      moves.emplace_back(key, ReceiptKey{std::move(*real), key.name, true});
    }
  }
  MutexLock lock(mu_);
  for (const auto& [from, to] : moves) {
    auto it = entries_.find(from);
    if (it == entries_.end() || it->second.serving != nullptr || entries_.count(to) != 0) continue;
    Entry e = std::move(it->second);
    entries_.erase(it);
    entries_.emplace(to, std::move(e));
  }
  unresolved_ = false;
  for (const auto& [key, e] : entries_) unresolved_ = unresolved_ || !key.resolved;
}

std::optional<Binding> ReceiptLedger::BindingOf(int number) const {
  MutexLock lock(mu_);
  for (const auto& [key, e] : entries_) {
    if (e.bound && e.serving == nullptr && e.bound->attempt.begun.register_index == number) return e.bound;
  }
  return std::nullopt;
}

bool ReceiptLedger::HoldStands(const ReceiptKey& key, const std::string& path) {
  HoldState hold;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.hold) return false;
    hold = *it->second.hold;
  }
  const bool journaled = !hold.view.sha256.empty();
  const std::optional<FileStamp> now = files_.Stamp(path);
  const std::optional<FileStamp>& held = hold.view.stamp;
  bool stands = false;
  std::optional<FileStamp> adopt;  // the file as it is now, when the hold stands for it
  const char* ended = "changed";
  if (!now) {
    // Gone; with a journal only once it is known to be gone, as a share out of reach proves nothing.
    stands = journaled && !SurelyGone(path);
    ended = "removed";
  } else if (held && !SameIdentity(*held, *now)) {
    ended = "replaced";  // another file took the name: a receipt of its own
  } else if (held && SameVersion(*held, *now)) {
    stands = true;
  } else if (!journaled) {
    // Without a journal a hold of a receipt that may be on the register stands while the name
    // refers to that file; one of a content, until the file changes.
    stands = !held || hold.view.kind == HoldKind::kUnknown || hold.view.kind == HoldKind::kRegistered;
  } else {
    // With a journal the content decides: a touch is no change, and a file that cannot be read
    // now is not known to have changed.
    const std::string digest = DigestOf(files_, path);
    stands = digest.empty() || digest == hold.view.sha256;
    if (!digest.empty() && stands) adopt = now;
  }
  {
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.hold || it->second.hold->generation != hold.generation) {
      return it != entries_.end() && it->second.hold.has_value();  // changed meanwhile: as it is now
    }
    if (stands) {
      if (adopt) it->second.hold->view.stamp = adopt;
      return true;
    }
    it->second.hold.reset();
    Tidy(key);
  }
  if (!hold.view.attempt.empty()) {
    JournalRecord release;
    release.type = RecordType::kRelease;
    release.attempt = hold.view.attempt;
    release.file = path;
    release.sha256 = hold.view.sha256;
    release.reason = ended;
    Write(release);  // kept until the disk takes it
  }
  return false;
}

ReceiptLedger::Taken ReceiptLedger::TryClaim(Server server, int number, const std::string& path) {
  ResolveKeys();
  const ReceiptKey key = Key(path);
  for (;;) {
    bool held = false;
    {
      MutexLock lock(mu_);
      if (journal_ != nullptr && !loaded_) return Taken{Take::kNotReady, nullptr, ""};
      Entry& e = EntryOf(key, path);
      if (e.serving != nullptr && e.serving != server) return Taken{Take::kServed, nullptr, ""};
      if (e.bound && e.bound->attempt.begun.register_index != number) {
        const std::string reg = Register(e.bound->attempt.begun.register_index);
        return Taken{Take::kAwaiting, nullptr, "waiting for " + reg + " to judge what it left open of it"};
      }
      // The register that left it open judges it, unless it is held for the operator.
      if (!e.hold) {
        e.serving = server;
        std::unique_ptr<Claim> claim(new Claim(*this, server, number, key, path, e.bound));
        return Taken{Take::kTaken, std::move(claim), ""};
      }
      held = true;
    }
    if (held && HoldStands(key, path)) {
      MutexLock lock(mu_);
      auto it = entries_.find(key);
      return Taken{Take::kHeld, nullptr, it != entries_.end() && it->second.hold ? it->second.hold->view.reason : ""};
    }
    // The hold ended: looked at again, as another register may have come meanwhile.
  }
}

void ReceiptLedger::HoldUnbegun(const std::string& path, HoldKind kind, const std::string& reason,
                                const FileStamp& stamp) {
  const ReceiptKey key = Key(path);
  MutexLock lock(mu_);
  Entry& e = EntryOf(key, path);
  HoldState h;
  h.view = View(path, reason, kind, stamp);
  h.generation = ++generation_;
  e.hold = std::move(h);
}

std::vector<HeldView> ReceiptLedger::Held() const {
  return Views([](const ReceiptKey&) { return true; });
}

std::vector<HeldView> ReceiptLedger::HeldIn(const std::string& folder) const {
  const std::optional<std::string> real = RealFolder(folder);
  return Views([&](const ReceiptKey& key) { return key.folder == (key.resolved && real ? *real : folder); });
}

std::vector<HeldView> ReceiptLedger::Views(const std::function<bool(const ReceiptKey&)>& in) const {
  MutexLock lock(mu_);
  std::vector<HeldView> out;
  for (const auto& [key, e] : entries_) {
    if (!in(key)) continue;
    if (e.hold) {
      out.push_back(e.hold->view);
    } else if (e.bound && e.bound->earlier_run && e.serving == nullptr) {
      // (One this run left is judged at its register's next visit.)
      const JournalRecord& b = e.bound->attempt.begun;
      out.push_back(View(e.bound->path,
                             "waiting for " + Register(b.register_index) + " to judge what it left open of it",
                             HoldKind::kUnknown, b.inode != 0 ? std::optional<FileStamp>(StampOf(b)) : std::nullopt));
    }
  }
  return out;
}

std::string ReceiptLedger::HoldEnds(HoldKind kind, const std::string& without_journal) const {
  if (journal_ == nullptr) return without_journal;
  if (kind == HoldKind::kRegistered) {
    return "its content changes or it is removed (its receipt is on the register: move or remove the file)";
  }
  return "its content changes, it is removed or it is released (kestovar --release)";
}

void ReceiptLedger::Observe(std::function<void(const ReceiptFate&)> observer) {
  MutexLock lock(mu_);
  observers_.push_back(std::move(observer));
}

std::optional<std::string> ReceiptLedger::HoldClaimed(Claim& claim, HoldKind kind, const std::string& reason,
                                                      std::optional<FileStamp> stamp) {
  std::optional<std::string> complaint;
  if (!stamp) stamp = files_.Stamp(claim.path_);
  if (!stamp) return complaint;  // gone: nothing to hold
  HoldState h;
  h.view = View(claim.path_, reason, kind, stamp);
  const JournalRecord& begun = claim.begun_;
  if (journal_ != nullptr && !begun.attempt.empty()) {
    // What is held is the file as it is now, so it is known again after a restart; unreadable
    // now, it is held as the content the attempt read.
    std::string sha = DigestOf(files_, claim.path_);
    if (sha.empty() && begun.file == claim.path_) sha = begun.sha256;
    if (!sha.empty()) {
      JournalRecord r;
      r.type = RecordType::kHold;
      r.attempt = begun.attempt;
      r.register_index = claim.number_;
      r.file = claim.path_;
      r.sha256 = sha;
      r.reason = reason;
      r.registered = kind == HoldKind::kRegistered;
      SetStamp(&r, *stamp);
      if (std::optional<std::string> why = journal_->Write(r)) {  // kept until the disk takes it
        complaint = "journal " + journal_->folder() + ": " + *why + "; the hold is written once the journal can be";
      }
      h.view.sha256 = sha;
      h.view.attempt = begun.attempt;
    }
  }
  claim.held_ = true;
  MutexLock lock(mu_);
  h.generation = ++generation_;
  EntryOf(claim.key_, claim.path_).hold = std::move(h);
  return complaint;
}

int64_t ReceiptLedger::WallMs() const { return journal_ != nullptr ? journal_->WallMs() : UtcNowMs(); }

JournalRecord ReceiptLedger::OutcomeRecord(const Claim& claim, const ServiceEnd& end) const {
  const JournalRecord& begun = claim.begun_;
  JournalRecord r;
  r.type = RecordType::kOutcome;
  r.time_ms = WallMs();
  r.attempt = begun.attempt;
  r.register_index = begun.register_index;
  r.file = begun.file.empty() ? claim.path_ : begun.file;
  r.sha256 = begun.sha256;
  r.begun_ms = begun.time_ms;
  r.result = end.completed ? Result::kCompleted : claim.held_ ? Result::kHeld : Result::kGivenUp;
  r.reason = end.reason;
  r.left_open = end.left_open && !claim.closed_;
  r.registered = claim.closed_;
  if (!claim.adopted_) {
    r.duration_ms = end.duration_ms;
    r.lines = end.lines;
    r.exchanges = end.exchanges;
  }
  return r;
}

ReceiptSummary ReceiptLedger::Claim::SummaryOf(const ServiceEnd& end) const {
  ReceiptSummary s = SummaryOfBegun(begun_);
  if (s.file.empty()) s.file = path_;
  if (read_) AddToSummary(s, *read_);
  if (close_) AddToSummary(s, *close_);
  AddToSummary(s, ledger_.OutcomeRecord(*this, end));
  return s;
}

LedgerNews ReceiptLedger::End(Claim& claim, const ServiceEnd& end) {
  LedgerNews news;
  const bool left_open = end.left_open && !claim.closed_;
  if (claim.attempt_) news.summary = claim.SummaryOf(end);
  if (claim.attempt_ && !claim.finished_) {
    const JournalRecord r = OutcomeRecord(claim, end);
    const JournalRecord& begun = claim.begun_;
    claim.outcome_ = r;
    if (journal_ != nullptr && !begun.attempt.empty()) {
      if (std::optional<std::string> why = journal_->Write(r)) {
        news.error = "journal " + journal_->folder() + ": " + *why + "; the outcome is written once the journal can be";
      }
    }
  }
  if (claim.attempt_) {
    claim.finished_ = true;
    claim.left_open_ = left_open;
  }
  bool hold_now = false;
  std::optional<FileStamp> version;
  std::vector<std::function<void(const ReceiptFate&)>> observers;
  {
    MutexLock lock(mu_);
    Entry& e = EntryOf(claim.key_, claim.path_);
    // An attempt that ended cleanly (the adopted one too) leaves nothing to judge.
    if (claim.adopted_ && !left_open) e.bound.reset();
    if (end.completed) {
      e.failures = 0;
      e.failed_version.reset();
    } else if (end.lines_sent && !claim.held_ && !e.hold) {
      // Every attempt that sent lines and failed is cancelled on paper at the next one: after a
      // few, wait for the file to change rather than print cancelled receipts without end.
      // Another version of the file counts afresh.
      version = end.read ? end.read : files_.Stamp(claim.path_);
      if (version) {
        if (e.failures == 0 || !e.failed_version || *e.failed_version != *version) {
          e.failed_version = version;
          e.failures = 0;
        }
        if (++e.failures >= kAttemptsAfterLines) {
          e.failures = 0;
          e.failed_version.reset();
          hold_now = true;
        }
      }
    }
    observers = observers_;
  }
  if (hold_now) {
    if (std::optional<std::string> why =
            HoldClaimed(claim, HoldKind::kRepeated, "given up after its lines were sent", version)) {
      news.error = why;
    }
    news.reason = "given up " + std::to_string(kAttemptsAfterLines) + " times after its lines were sent; held back until " +
           HoldEnds(HoldKind::kRepeated, "the file changes or the driver restarts");
  }
  const ReceiptFate fate{claim.path_, claim.number_, end.completed, claim.closed_, claim.held_, end.reason};
  for (const auto& observe : observers) observe(fate);
  return news;
}

void ReceiptLedger::Unclaim(Claim& claim) {
  MutexLock lock(mu_);
  auto it = entries_.find(claim.key_);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.serving == claim.server_) e.serving = nullptr;
  const bool begun = claim.attempt_;
  // Cut short (a stop, an error) or left open: the file waits for this register's judgement, as
  // after a crash.
  if (begun && (!claim.finished_ || claim.left_open_)) {
    const bool earlier = claim.adopted_ && claim.binding_ && claim.binding_->earlier_run;
    e.bound = Binding{claim.path_, claim.AsPending(), earlier};
  }
  Tidy(claim.key_);
}

ReceiptLedger::Claim::Claim(ReceiptLedger& ledger, Server server, int number, ReceiptKey key,
                            std::string path, std::optional<Binding> binding)
    : ledger_(ledger), server_(server), number_(number), key_(std::move(key)), path_(std::move(path)),
      binding_(std::move(binding)) {}

ReceiptLedger::Claim::~Claim() { ledger_.Unclaim(*this); }

void ReceiptLedger::Claim::Adopt() {
  if (!binding_) return;
  const PendingAttempt& p = binding_->attempt;
  begun_ = p.begun;
  attempt_ = true;
  adopted_ = true;
  payment_ = p.payment;
  read_.reset();
  close_.reset();
  JournalRecord step;
  step.attempt = p.begun.attempt;
  step.register_index = p.begun.register_index;
  step.total = p.total;
  step.paid = p.paid;
  if (p.kind == PendingAttempt::Kind::kLinesSent) {
    step.type = RecordType::kRead;
    read_ = step;
  } else if (p.kind == PendingAttempt::Kind::kCloseAnnounced) {
    step.type = RecordType::kClose;
    close_ = step;
  }
  outcome_ = p.outcome;
  finished_ = p.outcome.has_value();
  left_open_ = finished_;
  closed_ = false;
}

std::optional<std::string> ReceiptLedger::Claim::Judged(const std::string& reason) {
  if (!adopted_ || finished_) return std::nullopt;  // its outcome says so already
  JournalRecord r;
  r.type = RecordType::kOutcome;
  r.attempt = begun_.attempt;
  r.register_index = begun_.register_index;
  r.file = begun_.file;
  r.sha256 = begun_.sha256;
  r.begun_ms = begun_.time_ms;
  r.result = Result::kGivenUp;
  r.reason = reason;
  r.left_open = true;
  r.clearing = true;
  if (!begun_.attempt.empty()) {
    if (std::optional<std::string> why = ledger_.Write(r)) return why;
  }
  outcome_ = r;
  finished_ = true;
  left_open_ = true;
  return std::nullopt;
}

bool ReceiptLedger::Claim::Settled(const std::string& reason) {
  if (adopted_ && !begun_.attempt.empty()) {
    // The attempt's outcome now says nothing is left open (its own reason kept, if it had one).
    JournalRecord r = outcome_.value_or(JournalRecord{});
    if (held_) r.result = Result::kHeld;
    if (!outcome_) {
      r.result = held_ ? Result::kHeld : Result::kGivenUp;
      r.reason = reason;
      r.file = begun_.file;
      r.sha256 = begun_.sha256;
      r.begun_ms = begun_.time_ms;
      r.register_index = begun_.register_index;
    }
    r.type = RecordType::kOutcome;
    r.time_ms = 0;
    r.attempt = begun_.attempt;
    r.left_open = false;
    outcome_ = r;
    ledger_.Write(r);  // kept until the disk takes it
  }
  finished_ = true;
  left_open_ = false;
  binding_.reset();
  {
    MutexLock lock(ledger_.mu_);
    auto it = ledger_.entries_.find(key_);
    if (it != ledger_.entries_.end()) it->second.bound.reset();
    if (it == ledger_.entries_.end() || !it->second.hold) return true;
  }
  return !ledger_.HoldStands(key_, path_);
}

std::optional<std::string> ReceiptLedger::Claim::Begin(JournalRecord begun) {
  begun.type = RecordType::kBegun;
  ReceiptJournal* journal = ledger_.journal_;
  begun.time_ms = ledger_.WallMs();
  if (journal != nullptr) {
    begun.attempt = journal->NewAttempt();
    if (std::optional<std::string> why = journal->Write(begun)) return why;
  }
  begun_ = std::move(begun);
  attempt_ = true;
  adopted_ = false;
  payment_ = false;
  read_.reset();
  read_written_ = false;
  close_.reset();
  outcome_.reset();
  closed_ = false;
  finished_ = false;
  left_open_ = false;
  return std::nullopt;
}

std::optional<std::string> ReceiptLedger::Claim::Payment() {
  JournalRecord r;
  r.type = RecordType::kPayment;
  r.attempt = begun_.attempt;
  r.register_index = number_;
  if (!begun_.attempt.empty()) {
    if (std::optional<std::string> why = ledger_.Write(r)) return why;
  }
  payment_ = true;
  return std::nullopt;
}

std::optional<std::string> ReceiptLedger::Claim::LinesSent(uint32_t total, bool paid) {
  JournalRecord r;
  r.type = RecordType::kRead;
  r.attempt = begun_.attempt;
  r.register_index = number_;
  r.total = total;
  r.paid = paid;
  // Said once (before a last text line, and again after the reading) is enough.
  const bool said = read_ && read_->total == total && read_->paid == paid && read_written_;
  read_ = r;  // known in this run whatever the disk does
  if (said || begun_.attempt.empty()) return std::nullopt;
  if (std::optional<std::string> why = ledger_.Write(r)) return why;
  read_written_ = true;
  return std::nullopt;
}

std::optional<std::string> ReceiptLedger::Claim::AnnounceClose(uint32_t total, bool paid) {
  JournalRecord r;
  r.type = RecordType::kClose;
  r.attempt = begun_.attempt;
  r.register_index = number_;
  r.total = total;
  r.paid = paid;
  if (!begun_.attempt.empty()) {
    if (std::optional<std::string> why = ledger_.Write(r)) return why;
  }
  close_ = r;
  // An adopted attempt that ended goes on: its new outcome is written at the end.
  finished_ = false;
  left_open_ = false;
  outcome_.reset();
  return std::nullopt;
}

std::optional<std::string> ReceiptLedger::Claim::Hold(HoldKind kind, const std::string& reason,
                                                       std::optional<FileStamp> stamp) {
  return ledger_.HoldClaimed(*this, kind, reason, stamp);
}

LedgerNews ReceiptLedger::Claim::Finish(const ServiceEnd& end) { return ledger_.End(*this, end); }

PendingAttempt ReceiptLedger::Claim::AsPending() const {
  PendingAttempt p;
  p.begun = begun_;
  p.payment = payment_;
  if (close_) {
    p.kind = PendingAttempt::Kind::kCloseAnnounced;
    p.total = close_->total;
    p.paid = close_->paid;
  } else if (read_) {
    p.kind = PendingAttempt::Kind::kLinesSent;
    p.total = read_->total;
    p.paid = read_->paid;
  }
  if (finished_ && left_open_) p.outcome = outcome_;
  return p;
}

}  // namespace kestovar
