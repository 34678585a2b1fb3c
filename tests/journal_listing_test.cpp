// The --journal listing: one summary per attempt from the records of every file, restated
// copies once, in the order begun whatever order the files hold them in, and its filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/listing.h"
#include "journal/record.h"

namespace kestovar {
namespace {

constexpr int64_t kT0 = 1766396194000;  // 2025-12-22T09:36:34Z

JournalRecord Begun(const std::string& attempt, int reg, const std::string& file, int64_t at) {
  JournalRecord r;
  r.type = RecordType::kBegun;
  r.attempt = attempt;
  r.register_index = reg;
  r.port = "COM" + std::to_string(reg);
  r.ident = "ID" + std::to_string(reg);
  r.file = file;
  r.time_ms = at;
  return r;
}

JournalRecord Then(RecordType type, const JournalRecord& begun, int64_t after_ms) {
  JournalRecord r = begun;
  r.type = type;
  r.time_ms = begun.time_ms + after_ms;
  return r;
}

// Three attempts in two files, as a rotation leaves them: the second file restates the
// unfinished one, whose outcome comes later; the wall clock was set back between two receipts.
std::vector<JournalRecord> TwoFiles() {
  std::vector<JournalRecord> rs;
  const JournalRecord a = Begun("a", 2, "/srv/ka2/r17.bon", kT0);
  rs.push_back(a);
  JournalRecord close = Then(RecordType::kClose, a, 900);
  close.total = 1234;
  rs.push_back(close);
  JournalRecord done = Then(RecordType::kOutcome, a, 1850);
  done.result = Result::kCompleted;
  done.duration_ms = 1840;
  done.lines = 4;
  done.exchanges = 9;
  rs.push_back(done);
  const JournalRecord b = Begun("b", 1, "/srv/ka1/\xD5\xEB\xE5\xE1.bon", kT0 + 60000);
  rs.push_back(b);
  const JournalRecord c = Begun("c", 1, "/srv/ka1/late.bon", kT0 + 30000);  // clock set back
  rs.push_back(c);
  // The next file begins with what is live: b, unfinished.
  rs.push_back(b);
  JournalRecord gave_up = Then(RecordType::kOutcome, b, 5000);
  gave_up.result = Result::kGivenUp;
  gave_up.reason = "register does not answer";
  gave_up.duration_ms = 4700;
  rs.push_back(gave_up);
  // An outcome whose begun record was dropped with its file is passed over.
  JournalRecord orphan = Then(RecordType::kOutcome, Begun("gone", 1, "/x", kT0 - 1), 1);
  rs.push_back(orphan);
  return rs;
}

std::vector<std::string> Attempts(const ListingFilter& filter) {
  ReceiptListing listing(filter);
  for (const JournalRecord& r : TwoFiles()) listing.Add(r);
  std::vector<std::string> out;
  for (const ReceiptSummary& s : listing.Take()) out.push_back(s.attempt);
  return out;
}

TEST(JournalListing, OneSummaryPerAttemptInTheOrderBegun) {
  ReceiptListing listing({});
  for (const JournalRecord& r : TwoFiles()) listing.Add(r);
  const std::vector<ReceiptSummary> all = listing.Take();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(ReceiptSummaryLine(all[0], true), "2025-12-22T09:36:34.000Z KA2 /srv/ka2/r17.bon 12.34 registered 1.8 s");
  EXPECT_EQ(ReceiptSummaryLine(all[1], true), "2025-12-22T09:37:04.000Z KA1 /srv/ka1/late.bon - pending");
  EXPECT_EQ(ReceiptSummaryLine(all[2], true),
            "2025-12-22T09:37:34.000Z KA1 /srv/ka1/Хлеб.bon - given up 4.7 s: register does not answer");
  EXPECT_EQ(all[0].identity, "ID2");
  EXPECT_EQ(all[0].lines, 4u);
  EXPECT_EQ(all[0].exchanges, 9u);
  EXPECT_EQ(all[0].ended_ms, kT0 + 1850);
}

TEST(JournalListing, Filters) {
  struct Case {
    const char* what;
    ListingFilter filter;
    std::vector<std::string> attempts;
  } cases[] = {
      {"since", {kT0 + 1, {}, {}, {}}, {"c", "b"}},
      {"since, to the ms", {kT0 + 30000, {}, {}, {}}, {"c", "b"}},
      {"until, not including it", {{}, kT0 + 30000, {}, {}}, {"a"}},
      {"a window", {kT0 + 1, kT0 + 60000, {}, {}}, {"c"}},
      {"register", {{}, {}, 2, {}}, {"a"}},
      {"register none has", {{}, {}, 3, {}}, {}},
      {"file by its whole path", {{}, {}, {}, std::string("/srv/ka2/r17.bon")}, {"a"}},
      {"file by its name", {{}, {}, {}, std::string("r17.bon")}, {"a"}},
      {"file by its name as bytes", {{}, {}, {}, std::string("\xD5\xEB\xE5\xE1.bon")}, {"b"}},
      {"file by its name as text", {{}, {}, {}, std::string("Хлеб.bon")}, {"b"}},
      {"file by a part of a name", {{}, {}, {}, std::string("17.bon")}, {}},
      {"all at once", {kT0, kT0 + 60001, 1, std::string("/srv/ka1/Хлеб.bon")}, {"b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Attempts(c.filter), c.attempts) << c.what;
}

}  // namespace
}  // namespace kestovar
