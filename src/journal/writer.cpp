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

bool ReceiptJournal::Load(std::string* error) {
  MutexLock lock(mu_);
  if (loaded_) return true;
  if (std::optional<std::string> why = disk_.EnsureFolder(folder_)) {
    *error = "cannot make the folder " + folder_ + ": " + *why;
    return false;
  }
  std::optional<JournalContent> content = ReadJournal(disk_, folder_, error);
  if (!content) return false;
  for (const JournalRecord& r : content->records) state_.Apply(r);
  pending_ = state_.Pending();
  notes_ = std::move(content->notes);
  numbers_ = std::move(content->numbers);
  releases_size_ = content->releases_size;
  // Attempt names carry the number of this start's first file, which no earlier start used
  // (whatever the wall clock did), and the start's moment.
  run_ = std::to_string(numbers_.empty() ? 1 : numbers_.back() + 1) + "." + std::to_string(wall_ms_());
  loaded_ = true;
  // This start's file is made now (and its folder synced), not on a receipt's way; a failure
  // here is met again at the first record.
  if (OpenFile()) failed_ = true;
  return true;
}

std::vector<std::string> ReceiptJournal::TakeNotes() {
  MutexLock lock(mu_);
  return std::exchange(notes_, {});
}

std::vector<PendingAttempt> ReceiptJournal::TakePending() {
  MutexLock lock(mu_);
  return std::exchange(pending_, {});
}

std::optional<PendingAttempt> ReceiptJournal::TakePending(int register_index) {
  MutexLock lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->begun.register_index != register_index) continue;
    PendingAttempt p = *it;
    pending_.erase(it);
    return p;
  }
  return std::nullopt;
}

void ReceiptJournal::Restore(const PendingAttempt& pending) {
  MutexLock lock(mu_);
  pending_.insert(pending_.begin(), pending);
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
  std::string why;
  // A folder removed while the driver runs is made again: the new file's head restates what
  // must not be lost.
  disk_.EnsureFolder(folder_);
  if (!failed_path_.empty() && disk_.Size(failed_path_) == failed_size_) {
    // Nothing of the failed record is in it: it goes on.
    file_ = disk_.OpenAppend(folder_, failed_path_, &why);
    if (!file_) return "cannot open " + failed_path_ + ": " + why;
    path_ = failed_path_;
    size_ = failed_size_;
    failed_path_.clear();
    if (size_ > 0) return std::nullopt;
  } else {
    const uint64_t number = numbers_.empty() ? 1 : numbers_.back() + 1;
    const std::string path = JournalPath(folder_, JournalFileName(number));
    file_ = disk_.OpenAppend(folder_, path, &why);
    if (!file_) return "cannot open " + path + ": " + why;
    numbers_.push_back(number);
    path_ = path;
    size_ = 0;
    failed_path_.clear();
    DropOldFiles();
  }
  // A new file begins with what no rotation may lose.
  const std::string head = Lines(state_.Restatement());
  if (head.empty()) return std::nullopt;
  if (std::optional<std::string> why2 = file_->AppendDurably(head)) {
    failed_path_ = path_;
    failed_size_ = size_;
    file_.reset();
    return "cannot write " + path_ + ": " + *why2;
  }
  size_ += head.size();
  return std::nullopt;
}

void ReceiptJournal::DropOldFiles() {
  while (numbers_.size() > limits_.files_kept && numbers_.size() > 2) {
    // A file that cannot be removed is tried again at the next rotation.
    if (disk_.Remove(folder_, JournalPath(folder_, JournalFileName(numbers_.front())))) return;
    numbers_.erase(numbers_.begin());
  }
}

std::optional<std::string> ReceiptJournal::Append(const JournalRecord& record) {
  const std::string line = EncodeRecord(record) + "\n";
  if (file_ && size_ > 0 && size_ + line.size() > limits_.file_bytes) file_.reset();  // rotate
  // A file removed under the open handle would take records no one can read: a new one is made.
  if (file_ && !disk_.Size(path_)) file_.reset();
  if (!file_) {
    if (std::optional<std::string> why = OpenFile()) {
      failed_ = true;
      return why;
    }
  }
  if (std::optional<std::string> why = file_->AppendDurably(line)) {
    failed_path_ = path_;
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
