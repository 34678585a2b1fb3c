#pragma once
// What `kestovar --journal` shows: the receipt attempts of the whole journal, in the order they
// were begun, read a file at a time so a long history costs the memory of what is shown only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "journal/record.h"
#include "journal/summary.h"

namespace kestovar {

// Which attempts are shown; every part that is set must hold.
struct ListingFilter {
  std::optional<int64_t> since_ms;      // begun at or after
  std::optional<int64_t> until_ms;      // begun before
  std::optional<int> register_index;    // begun on the register [KAn]
  std::optional<std::string> file;      // the receipt file: its whole path or its name, as
                                        // bytes or as the text they are shown as
};

// Whether a begun record passes the filter.
bool Matches(const ListingFilter& filter, const JournalRecord& begun);

// Sums the records up attempt by attempt, as they are handed in, in the order they were written
// (restated copies count once; records of an attempt whose begun record went are passed over).
class ReceiptListing {
 public:
  explicit ReceiptListing(ListingFilter filter) : filter_(std::move(filter)) {}

  void Add(const JournalRecord& record);

  // The attempts that passed the filter, by begun time (equal times in the order written).
  std::vector<ReceiptSummary> Take();

 private:
  ListingFilter filter_;
  std::vector<ReceiptSummary> summaries_;
  std::map<std::string, size_t> at_;  // attempt -> index in summaries_
};

}  // namespace kestovar
