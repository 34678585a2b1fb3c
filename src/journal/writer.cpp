#include "journal/writer.h"

#include <algorithm>
#include <utility>

#include "journal/reader.h"

namespace kestovar {
namespace {

// Records that end something; kept and written later when the disk refuses them.
bool Keepable(RecordType t) { return t != RecordType::kBegun && t != RecordType::kClose; }

std::string Lines(const std::vector<JournalRecord>& records) {
  std::string out;
  for (const JournalRecord& r : records) out += EncodeRecord(r) + "\n";
  return out;
}

}  // namespace

ReceiptJournal::ReceiptJournal(JournalDisk& disk, std::string folder,
                               std::function<int64_t()> wall_ms, JournalLimits limits)
    : disk_(disk), folder_(std::move(folder)), wall_ms_(std::move(wall_ms)), limits_(limits) {}

bool ReceiptJournal::Load(std::string* error, bool* locked_elsewhere) {
  MutexLock lock(mu_);
  if (loaded_) return true;
  if (std::optional<std::string> why = disk_.EnsureFolder(folder_)) {
    *error = "cannot make the folder " + folder_ + ": " + *why;
    return false;
  }
  // Two copies writing one journal would judge each other's receipts by their own registers.
  // A lock that cannot be taken for another reason (a read-only file system) leaves the journal
  // readable; it is taken before the first record.
  bool elsewhere = false;
  if (std::optional<std::string> why = TakeLock(&elsewhere); why && elsewhere) {
    if (locked_elsewhere != nullptr) *locked_elsewhere = true;
    *error = *why;
    return false;
  }
  const std::optional<JournalNames> names = ListJournal(disk_, folder_, error);
  if (!names) return false;
  std::string newest;
  if (!ReadState(names->numbers, &newest, error)) return false;
  if (names->releases) {
    std::vector<JournalRecord> releases;
    if (!ReadJournalFile(disk_, folder_, kReleasesFile, &releases, &notes_, error, &releases_size_)) {
      return false;
    }
    for (const JournalRecord& r : releases) state_.Apply(r);
  }
  pending_ = state_.Pending();
  numbers_ = names->numbers;
  loaded_ = true;
  // A start writes on in the newest file, so history is kept by time, not by starts; one that
  // ends torn or is past its bound is followed by a new one, made now (and its folder synced),
  // not on a receipt's way. A failure here is met again at the first record.
  const bool whole = newest.empty() || newest.back() == '\n';
  const uint64_t head = JournalHeadEnd(newest).value_or(0);
  if (!numbers_.empty() && whole && newest.size() < head + limits_.file_bytes) {
    current_ = numbers_.back();
    failed_number_ = current_;  // taken up as it is: nothing of a failed record is in it
    failed_size_ = newest.size();
    head_ = head;
  }
  // Attempt names are unique in the journal: this start's file and the size it found it at
  // were never another start's whose attempts reached the journal.
  run_ = std::to_string(failed_number_ ? current_ : numbers_.empty() ? 1 : numbers_.back() + 1) + "." +
         std::to_string(failed_number_ ? failed_size_ : 0) + "." + std::to_string(wall_ms_());
  if (OpenFile()) {
    failed_ = true;
  } else {
    DropOldFiles();
  }
  return true;
}

bool ReceiptJournal::ReadState(const std::vector<uint64_t>& numbers, std::string* newest,
                               std::string* error) {
  // Every file begins with what is live, so the state is read from the newest file whose head
  // is whole on (all of a journal older than heads); the files before it are history.
  std::vector<std::string> texts;
  size_t from = numbers.size();
  while (from > 0) {
    --from;
    const std::string path = PathOf(numbers[from]);
    std::string why;
    std::optional<std::string> text = disk_.ReadWhole(path, &why);
    if (!text) {
      *error = "cannot read " + path + ": " + why;
      return false;
    }
    const bool head = JournalHeadEnd(*text).has_value();
    texts.insert(texts.begin(), std::move(*text));
    if (head) {
      whole_ = numbers[from];
      break;
    }
  }
  for (size_t k = 0; k < texts.size(); ++k) {
    std::vector<JournalRecord> records;
    ParseJournalText(texts[k], PathOf(numbers[from + k]), &records, &notes_);
    for (const JournalRecord& r : records) state_.Apply(r);
  }
  if (!texts.empty()) *newest = std::move(texts.back());
  return true;
}

std::string ReceiptJournal::PathOf(uint64_t number) const {
  return JournalPath(folder_, JournalFileName(number));
}

std::vector<std::string> ReceiptJournal::TakeNotes() {
  MutexLock lock(mu_);
  return std::exchange(notes_, {});
}

std::vector<PendingAttempt> ReceiptJournal::TakePending() {
  MutexLock lock(mu_);
  return std::exchange(pending_, {});
}


std::map<std::string, JournalRecord> ReceiptJournal::Holds() const {
  MutexLock lock(mu_);
  return state_.holds();
}

std::string ReceiptJournal::NewAttempt() {
  MutexLock lock(mu_);
  return run_ + "-" + std::to_string(++attempts_);
}

std::optional<std::string> ReceiptJournal::Write(JournalRecord record) {
  if (record.time_ms == 0) record.time_ms = wall_ms_();
  MutexLock lock(mu_);
  if (!loaded_) return std::string("the journal was not read yet");
  if (Keepable(record.type)) {
    kept_.push_back(std::move(record));
    return Flush();
  }
  if (std::optional<std::string> why = Flush()) return why;
  return Append(record);
}

bool ReceiptJournal::Writable() const {
  MutexLock lock(mu_);
  return !failed_ && kept_.empty();
}

std::optional<std::string> ReceiptJournal::Ready() {
  MutexLock lock(mu_);
  if (!loaded_) return std::string("the journal was not read yet");
  if (failed_ && (kept_.empty() || kept_.back().type != RecordType::kNote)) {
    JournalRecord note;
    note.type = RecordType::kNote;
    note.time_ms = wall_ms_();
    note.reason = "writable again";
    kept_.push_back(note);
  }
  return Flush();
}

std::optional<std::string> ReceiptJournal::Flush() {
  while (!kept_.empty()) {
    if (std::optional<std::string> why = Append(kept_.front())) return why;
    kept_.pop_front();
  }
  return std::nullopt;
}

std::optional<std::string> ReceiptJournal::OpenFile() {
  bool elsewhere = false;
  if (std::optional<std::string> locked = TakeLock(&elsewhere)) return locked;
  std::string why;
  // A folder removed while the driver runs is made again: the new file's head restates what
  // must not be lost.
  disk_.EnsureFolder(folder_);
  if (failed_number_ && disk_.Size(PathOf(*failed_number_)) == failed_size_) {
    // Nothing of the failed record is in it: it goes on.
    current_ = *failed_number_;
    path_ = PathOf(current_);
    file_ = disk_.OpenAppend(folder_, path_, &why);
    if (!file_) return "cannot open " + path_ + ": " + why;
    size_ = failed_size_;
    failed_number_.reset();
    if (size_ > 0) return std::nullopt;
  } else {
    current_ = numbers_.empty() ? 1 : numbers_.back() + 1;
    path_ = PathOf(current_);
    file_ = disk_.OpenAppend(folder_, path_, &why);
    if (!file_) return "cannot open " + path_ + ": " + why;
    numbers_.push_back(current_);
    size_ = 0;
    failed_number_.reset();
  }
  // A new file begins with what no rotation may lose, closed by a note that counts it: a head
  // cut short is known as such, and the files before stay the ones it is read from.
  const std::vector<JournalRecord> live = state_.Restatement();
  JournalRecord end;
  end.type = RecordType::kNote;
  end.time_ms = wall_ms_();
  end.reason = "restated";
  end.restated = live.size();
  const std::string head = Lines(live) + EncodeRecord(end) + "\n";
  if (std::optional<std::string> why2 = file_->AppendDurably(head)) {
    failed_number_ = current_;
    failed_size_ = size_;
    file_.reset();
    return "cannot write " + path_ + ": " + *why2;
  }
  size_ = head_ = head.size();
  whole_ = current_;
  // Only now, with all that is live on the disk in this file, may older files go.
  DropOldFiles();
  return std::nullopt;
}

void ReceiptJournal::DropOldFiles() {
  if (!whole_) return;
  const int64_t now = wall_ms_();
  uint64_t total = 0;
  for (uint64_t n : numbers_) total += disk_.Size(PathOf(n)).value_or(0);
  while (!numbers_.empty() && numbers_.front() < *whole_) {
    const std::string path = PathOf(numbers_.front());
    const std::optional<uint64_t> size = disk_.Size(path);
    if (size) {
      const std::optional<int64_t> written = disk_.ModifiedMs(path);
      const bool too_old = limits_.keep_ms > 0 && written && *written < now - limits_.keep_ms;
      const bool too_many = limits_.keep_bytes > 0 && total > limits_.keep_bytes;
      if (!too_old && !too_many) return;
      if (disk_.Remove(folder_, path)) return;
      total -= *size;
    }
    numbers_.erase(numbers_.begin());  // removed, or gone already
  }
}

std::optional<std::string> ReceiptJournal::TakeLock(bool* elsewhere) {
  *elsewhere = false;
  if (lock_) return std::nullopt;
  std::string why;
  lock_ = disk_.Lock(folder_, &why, elsewhere);
  if (!lock_) return why;
  return std::nullopt;
}

std::optional<std::string> ReceiptJournal::Append(const JournalRecord& record) {
  bool elsewhere = false;
  if (std::optional<std::string> why = TakeLock(&elsewhere)) {
    failed_ = true;
    return why;
  }
  const std::string line = EncodeRecord(record) + "\n";
  // Rotate once the records pass the bound; the head does not count, so however much is live,
  // a file still takes file_bytes of records.
  if (file_ && size_ > head_ && size_ + line.size() > head_ + limits_.file_bytes) file_.reset();
  // A file removed under the open handle would take records no one can read: a new one is made.
  if (file_ && !disk_.Size(path_)) file_.reset();
  if (!file_) {
    if (std::optional<std::string> why = OpenFile()) {
      failed_ = true;
      return why;
    }
  }
  if (std::optional<std::string> why = file_->AppendDurably(line)) {
    failed_number_ = current_;
    failed_size_ = size_;
    failed_ = true;
    file_.reset();
    return "cannot write " + path_ + ": " + *why;
  }
  size_ += line.size();
  failed_ = false;
  state_.Apply(record);
  return std::nullopt;
}

std::vector<std::string> ReceiptJournal::PollReleases(size_t* seen) {
  MutexLock lock(mu_);
  ReadReleases();
  std::vector<std::string> released;
  for (size_t k = *seen; k < released_.size(); ++k) released.push_back(released_[k]);
  *seen = released_.size();
  return released;
}

void ReceiptJournal::ReadReleases() {
  if (!loaded_) return;
  const std::string path = JournalPath(folder_, kReleasesFile);
  const std::optional<uint64_t> size = disk_.Size(path);
  if (!size || *size <= releases_size_) return;
  std::string why;
  const std::optional<std::string> text = disk_.ReadWhole(path, &why);
  if (!text || text->size() < releases_size_) return;
  const size_t whole = text->rfind('\n');
  if (whole == std::string::npos || whole + 1 <= releases_size_) return;
  std::vector<JournalRecord> records;
  std::vector<std::string> notes;
  ParseJournalText(std::string_view(*text).substr(releases_size_, whole + 1 - releases_size_), path,
                   &records, &notes);
  releases_size_ = whole + 1;
  for (const JournalRecord& r : records) {
    if (r.type != RecordType::kRelease || state_.holds().count(r.attempt) == 0) continue;
    state_.Apply(r);
    released_.push_back(r.attempt);
  }
}

std::optional<std::string> AppendRelease(JournalDisk& disk, const std::string& folder,
                                         const JournalRecord& release) {
  const std::string path = JournalPath(folder, kReleasesFile);
  std::string why;
  std::optional<std::string> text = disk.ReadWhole(path, &why);
  if (!text && why != "missing") return "cannot read " + path + ": " + why;
  std::string line = EncodeRecord(release) + "\n";
  if (text && !text->empty() && text->back() != '\n') line = "\n" + line;
  std::unique_ptr<JournalFile> file = disk.OpenAppend(folder, path, &why);
  if (!file) return "cannot open " + path + ": " + why;
  if (std::optional<std::string> w = file->AppendDurably(line)) return "cannot write " + path + ": " + *w;
  return std::nullopt;
}

}  // namespace kestovar
