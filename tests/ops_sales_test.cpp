// Sale lines in article mode and sum mode, and the whole-number conversion of their fields.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "config/errors.h"
#include "model_rig.h"
#include "ops/number.h"
#include "ops/sales.h"

namespace kestovar {
namespace {

// A 38-character sale line from its fields, positions 1-4 "1001".
std::string SaleLine(const std::string& name12, const std::string& price8, const std::string& qty8,
                     const std::string& codes6 = "201051") {
  // The fields are joined with no padding of their own, so callers must pass full widths: 4 + 12 +
  // 8 + 8 + 6 = 38. The name then fills positions 5-16, the price 17-24, the quantity 25-32 and
  // the codes 33-38.
  return "1001" + name12 + price8 + qty8 + codes6;
}

// Pads with zeros to 8 digits, so 500 becomes "00000500". The value must have at most 8 digits,
// since the pad length is unsigned and would wrap below zero.
std::string Qty(uint32_t q) {
  std::string s = std::to_string(q);
  return std::string(8 - s.size(), '0') + s;
}

// Leading spaces are accepted and trailing ones refused. Hex digits fill 32 bits and may wrap to a
// negative value, so $FFFFFFFF is -1, while a decimal must lie within the signed range.
TEST(OpsNumber, WholeNumberConversion) {
  struct Case {
    const char* field;
    int32_t value;
  } good[] = {
      {"00000150", 150}, {"     150", 150}, {"+7", 7}, {"-5", -5}, {"  -12", -12},
      {"$10", 16}, {"x1f", 31}, {"X1F", 31}, {"0x10", 16}, {"0X10", 16}, {"-$10", -16},
      {"$FFFFFFFF", -1}, {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"0", 0}, {"00000000000000000001", 1},
  };
  for (const auto& c : good) EXPECT_EQ(StrToInt(c.field), c.value) << c.field;
  const char* bad[] = {"150     ", "", "     ", "- 5", "1.5", "2147483648", "-2147483649",
                       "$", "0x", "$100000000", "12abc", "+", "1 2"};
  for (const char* field : bad) {
    try {
      StrToInt(field);
      ADD_FAILURE() << "accepted '" << field << "'";
    } catch (const ConversionError& e) {
      // The message quotes the field unchanged, spaces included.
      EXPECT_EQ(std::string(e.what()), "'" + std::string(field) + "' is not a valid integer value");
    }
  }
}

// Price 150 travels as 00000096 and quantity 2000 as 000007D0, after the article number 0001. The
// key request then carries the ASCII digits 32 for two units and 31 for article 1. The total grows
// by 150 x 2000 / 1000 = 300.
TEST(OpsSellArticle, TheWorkedLine) {
  ModelRig rig;
  const std::string line = SaleLine("\xD5\xEB\xFF\xE1        ", "00000150", "00002000", "201051");
  SellArticle(rig.ctx, line);
  EXPECT_EQ(rig.SentText(),
            (std::vector<std::string>{
                "AA55014623000100000096000007D001020000000095ABBFA1202020202020202001051000000000",
                "AA55012D0504321A310F"}));
  EXPECT_EQ(rig.state.ReceiptTotal, 300u);
  EXPECT_EQ(rig.state.ArticleNumber, 1);
  EXPECT_FALSE(rig.state.ErrorFlag);
  EXPECT_EQ(rig.model.open_sum(), 300u);
}

// A quantity of exactly 1000 sends only the article digits and 0F. Other quantities go first: 1005
// gives 31, 1E, 30 30 35, then 1A and the article. The 1E part is left out when the thousandths
// are zero, as with 2000.
TEST(OpsSellArticle, KeySequencesAndPausesByQuantity) {
  struct Case {
    const char* what;
    uint32_t quantity;
    uint8_t article_before;  // ArticleNumber before the line
    std::string keys;        // the key request
    std::vector<int64_t> pauses_before_keys;
    int64_t pause_after;
  } cases[] = {
      {"one unit, article 12", 1000, 11, "AA55012D040331320F", {100}, 0},
      {"half a unit", 500, 0, "AA55012D0908301E3530301A310F", {250, 200}, 150},
      {"1.005", 1005, 6, "AA55012D0908311E3030351A370F", {250}, 0},
      {"1.5 keeps its trailing zeros", 1500, 0, "AA55012D0908311E3530301A310F", {250}, 0},
      {"12.345", 12345, 2, "AA55012D0A0931321E3334351A330F", {250, 200}, 150},
      {"zero", 0, 0, "AA55012D0504301A310F", {250, 200}, 150},
      {"two units", 2000, 0, "AA55012D0504321A310F", {250}, 0},
      {"article 255", 1000, 254, "AA55012D05043235350F", {100}, 0},
  };
  for (const auto& c : cases) {
    ModelRig rig;
    rig.state.ArticleNumber = c.article_before;
    SellArticle(rig.ctx, SaleLine("NAME        ", "00000010", Qty(c.quantity)));
    const auto sched = rig.Schedule();
    ASSERT_EQ(sched.size(), 2u) << c.what;
    // The article request itself waits 85 ms, whatever the quantity.
    EXPECT_EQ(sched[0].first, 85) << c.what;
    // The pauses count from the end of the answered article request. For half a unit the keys
    // leave at 85 + 160 + 250 + 200 = 695, and the call ends at 695 + 160 + 150 = 1005.
    int64_t keys_at = 85 + 160;
    for (int64_t p : c.pauses_before_keys) keys_at += p;
    EXPECT_EQ(sched[1], std::make_pair(keys_at, c.keys)) << c.what;
    EXPECT_EQ(rig.clock.NowMs(), keys_at + 160 + c.pause_after) << c.what;
  }
}

// The blocks follow the order of work: take the next article number, convert the fields, send both
// requests, compute the line value, add it to the total. A failure leaves in place whatever the
// earlier steps did.
TEST(OpsSellArticle, ErrorsAtTheirSteps) {
  {  // ArticleNumber 255: nothing is sent and the number stays.
    ModelRig rig;
    // 255 is the last number that can be used, so the step to the next one fails before any field
    // is read.
    rig.state.ArticleNumber = 255;
    EXPECT_THROW(SellArticle(rig.ctx, SaleLine("X           ", "00000100", "00001000")), RangeError);
    EXPECT_EQ(rig.state.ArticleNumber, 255);
    EXPECT_TRUE(rig.SentText().empty());
  }
  struct FieldCase {
    const char* what;
    std::string line;
    std::string message;
  } fields[] = {
      {"price with trailing spaces", SaleLine("X           ", "150     ", "00001000"),
       "'150     ' is not a valid integer value"},
      {"negative price", SaleLine("X           ", "-0000150", "00001000"), "Range check error"},
      {"negative quantity", SaleLine("X           ", "00000150", "-0001000"), "Range check error"},
      {"code 33 not a number", SaleLine("X           ", "00000150", "00001000", "A01051"),
       "'A' is not a valid integer value"},
      {"code 34-35 not a number", SaleLine("X           ", "00000150", "00001000", "2FF051"),
       "'FF' is not a valid integer value"},
      {"code 34-35 below 0", SaleLine("X           ", "00000150", "00001000", "2-1051"),
       "Range check error"},
      {"code 36-37 hex 255 fits", SaleLine("X           ", "00000150", "00001000", "201$F1"), ""},
  };
  for (const auto& c : fields) {
    ModelRig rig;
    rig.state.ArticleNumber = 4;
    try {
      SellArticle(rig.ctx, c.line);
      // An empty message marks a line that must be accepted. For the other cases, getting here
      // without an exception fails the test.
      EXPECT_EQ(c.message, "") << c.what;
      EXPECT_EQ(rig.SentText().size(), 2u) << c.what;
    } catch (const ContentError& e) {
      // Conversion and range errors are both caught as ContentError, so the text tells them apart:
      // "-0000150" converts to -150 and only then fails the range check.
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
      EXPECT_TRUE(rig.SentText().empty()) << c.what << ": field errors come before anything is sent";
    }
    EXPECT_EQ(rig.state.ArticleNumber, 5) << c.what << ": the number is used all the same";
  }
  {  // The product above 2^31 - 1 overflows after both requests were sent.
    ModelRig rig;
    // 100000 x 21475 = 2147500000, just above 2147483647. The register has taken the sale by then,
    // but the total has not moved.
    EXPECT_THROW(SellArticle(rig.ctx, SaleLine("X           ", "00100000", "00021475")), OverflowError);
    EXPECT_EQ(rig.SentText().size(), 2u);
    EXPECT_EQ(rig.state.ReceiptTotal, 0u);
  }
  {  // The total past 32 bits is a range error and leaves it unchanged.
    ModelRig rig;
    rig.state.ReceiptTotal = 4294967000u;
    // Here the product, 1000000000, still fits. The line value of 1000000 is what carries the
    // total past 4294967295.
    EXPECT_THROW(SellArticle(rig.ctx, SaleLine("X           ", "00100000", "00010000")), RangeError);
    EXPECT_EQ(rig.SentText().size(), 2u);
    EXPECT_EQ(rig.state.ReceiptTotal, 4294967000u);
  }
}

TEST(OpsSellArticle, FailedKeyRequestStillCounts) {
  ModelRig rig;
  // Only the key request goes unanswered; the article request before it succeeds.
  rig.model.faults().Add(FaultRule::OnCommand(0x2D).Times(1).Do(Fault::Silent()));
  SellArticle(rig.ctx, SaleLine("X           ", "00000150", "00000500"));
  EXPECT_TRUE(rig.state.ErrorFlag);
  EXPECT_EQ(rig.state.ReceiptTotal, 75u);  // (150 x 500 + 500) div 1000
  // 85 ms before the article request, 160 for its exchange, 250 + 200 before the keys, 1161 for
  // the silent exchange and 150 after it: the closing pause is kept even after a failure.
  EXPECT_EQ(rig.clock.NowMs(), 85 + 160 + 450 + 1161 + 150);
  SellArticle(rig.ctx, SaleLine("X           ", "00000150", "00001000"));
  EXPECT_FALSE(rig.state.ErrorFlag);
}

// Article mode adds 500 and divides, so halves go up: 5 x 500 is 2.5 and gives 3. Sum mode rounds
// halves to even and gives 2. It also divides the quantity by 1000 first, and 0.004 has no exact
// binary form: 375 x 0.004 lands just below 1.5 and gives 1.
TEST(OpsSales, TheTwoRoundings) {
  struct Case {
    uint32_t price, quantity, article, sum;
  } cases[] = {
      {150, 2000, 300, 300}, {5, 500, 3, 2}, {15, 100, 2, 2}, {45, 100, 5, 4}, {375, 4, 2, 1},
      {100000, 21475, 0, 2147500},  // article mode overflows; sum mode does not
  };
  for (const auto& c : cases) {
    const std::string line = SaleLine("X           ", Qty(c.price), Qty(c.quantity));
    ModelRig sum_mode;
    AddSaleToTotal(sum_mode.ctx, line);
    EXPECT_EQ(sum_mode.state.ReceiptTotal, c.sum) << c.price << " x " << c.quantity;
    EXPECT_TRUE(sum_mode.SentText().empty());
    EXPECT_EQ(sum_mode.clock.NowMs(), 0);
    // Zero marks the line whose product article mode refuses, so only sum mode is checked for it.
    if (c.article == 0) continue;
    ModelRig article_mode;
    SellArticle(article_mode.ctx, line);
    EXPECT_EQ(article_mode.state.ReceiptTotal, c.article) << c.price << " x " << c.quantity;
  }
}

TEST(OpsSales, SumModeRoundingMatchesExtendedPrecision) {
  // Where long double is the 64-bit-significand format, it is an independent oracle.
  if (std::numeric_limits<long double>::digits != 64) GTEST_SKIP() << "no extended format here";
  // The fixed seed makes a failing pair come back on the next run.
  std::mt19937 gen(20261222);
  std::uniform_int_distribution<uint32_t> small(0, 100000), any(0, 2147483647);
  for (int k = 0; k < 20000; ++k) {
    const uint32_t price = k % 2 ? small(gen) : any(gen) % 2000000;
    const uint32_t quantity = k % 3 ? small(gen) : any(gen);
    // Quotient and product are each stored in a volatile, so each is rounded to the extended
    // format on its own. Folding the two steps into one could change results that lie close to a
    // half.
    volatile long double q = static_cast<long double>(quantity) / 1000.0L;
    volatile long double p = static_cast<long double>(price) * q;
    const long double v = __builtin_nearbyintl(p);  // round half to even in the default mode
    ASSERT_EQ(SumModeLineValue(price, quantity), static_cast<uint64_t>(v)) << price << " x " << quantity;
  }
}

TEST(OpsSales, SumModeFieldsAndTotal) {
  ModelRig rig;
  EXPECT_THROW(AddSaleToTotal(rig.ctx, SaleLine("X           ", "150     ", "00001000")), ConversionError);
  EXPECT_THROW(AddSaleToTotal(rig.ctx, SaleLine("X           ", "00000150", "-0000001")), RangeError);
  // Only price and quantity are read in sum mode.
  AddSaleToTotal(rig.ctx, SaleLine("X           ", "00000150", "00001000", "XXXXXX"));
  // Exactly 150 also shows that the two refused lines added nothing.
  EXPECT_EQ(rig.state.ReceiptTotal, 150u);
  rig.state.ReceiptTotal = 4294967295u;
  EXPECT_THROW(AddSaleToTotal(rig.ctx, SaleLine("X           ", "00000100", "00001000")), RangeError);
  EXPECT_EQ(rig.state.ReceiptTotal, 4294967295u);
}

}  // namespace
}  // namespace kestovar
