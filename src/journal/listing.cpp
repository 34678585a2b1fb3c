/*
 * Builds one summary per receipt attempt from journal records handed in one by one. A begun record
 * that passes the filter opens a summary and its index is kept by attempt; later records find it
 * there, and those without an entry are dropped. The begun record must therefore come before the
 * rest of its attempt.
 */
#include "journal/listing.h"

#include <algorithm>
#include <utility>

#include "journal/text.h"

namespace kestovar {
namespace {

// The name after the folder: what follows the last separator either OS writes.
std::string_view BaseName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool NameMatches(const std::string& path, const std::string& wanted) {
  for (const std::string& form : {path, TextOf(path)}) {
    if (form == wanted || BaseName(form) == wanted) return true;
  }
  return false;
}

}  // namespace

bool Matches(const ListingFilter& f, const JournalRecord& b) {
  if (f.since_ms && b.time_ms < *f.since_ms) return false;
  // The upper bound is exclusive, so two ranges that meet at one time do not both show an attempt.
  if (f.until_ms && b.time_ms >= *f.until_ms) return false;
  if (f.register_index && b.register_index != *f.register_index) return false;
  if (f.file && !NameMatches(b.file, *f.file)) return false;
  return true;
}

void ReceiptListing::Add(const JournalRecord& r) {
  if (r.type == RecordType::kBegun) {
    if (at_.count(r.attempt) != 0 || !Matches(filter_, r)) return;
    at_[r.attempt] = summaries_.size();
    summaries_.push_back(SummaryOfBegun(r));
    return;
  }
  const auto it = at_.find(r.attempt);
  if (it != at_.end()) AddToSummary(summaries_[it->second], r);
}

std::vector<ReceiptSummary> ReceiptListing::Take() {
  std::stable_sort(summaries_.begin(), summaries_.end(),
                   [](const ReceiptSummary& a, const ReceiptSummary& b) { return a.begun_ms < b.begun_ms; });
  // Sorting has moved the summaries, so the stored indexes no longer fit.
  at_.clear();
  return std::exchange(summaries_, {});
}

}  // namespace kestovar
