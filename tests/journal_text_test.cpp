// Names as text: a name that is not UTF-8 is read as Windows-1251, the receipts' code page, with
// its raw bytes beside it, in the receipt summary's JSON and in the driver's stderr lines.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "jobs/report.h"
#include "journal/summary.h"
#include "journal/text.h"

namespace kestovar {
namespace {

TEST(JournalText, ANameIsShownAsTextAndItsBytesAreKept) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
    bool utf8;
  } cases[] = {
      {"ASCII", "r17.bon", "r17.bon", true},
      {"UTF-8 stays as it is", "Хлеб.bon", "Хлеб.bon", true},
      {"Windows-1251", "\xD5\xEB\xE5\xE1.bon", "Хлеб.bon", false},
      {"a UTF-8 folder and a Windows-1251 name", "/srv/касса/\xD5\xEB\xE5\xE1.bon", "/srv/касса/Хлеб.bon", false},
      {"Ёё, the quotes and the sign for number", "\xA8\xB8\x93\x94\xB9", "Ёё“”№", false},
      {"an overlong form is no UTF-8", "\xC0\xAF", "АЇ", false},
      {"a surrogate is no UTF-8", "\xED\xA0\x80", "н\xC2\xA0Ђ", false},
      {"a sequence cut short at the end", "a\xD0", "aР", false},
      {"the one byte without a character", "\x98", "\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsUtf8(c.bytes), c.utf8);
    EXPECT_EQ(TextOf(c.bytes), c.text);
    EXPECT_TRUE(IsUtf8(TextOf(c.bytes)));
  }
  EXPECT_EQ(HexOf("\xD5\xEB\xE5\xE1.bon"), "d5ebe5e12e626f6e");
  // Each byte on its own is text, and no two bytes read as the same character (but for the one
  // without a character): the text alone already tells names apart.
  std::set<std::string> seen;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string text = TextOf(std::string(1, static_cast<char>(b)));
    EXPECT_TRUE(IsUtf8(text)) << b;
    EXPECT_TRUE(seen.insert(text).second || b == 0x98) << b;
  }
}

TEST(JournalText, TheReceiptSummaryIsValidUtf8WithTheRawNameBeside) {
  ReceiptSummary s;
  s.attempt = "7.1766396194000-3";
  s.file = "/srv/ka2/\xD5\xEB\xE5\xE1.bon";
  s.register_index = 2;
  s.port = "COM2";
  s.identity = "AA5501100831323334353637383930";
  s.begun_ms = 1766396194120;
  s.total = 1234;
  s.outcome = Result::kCompleted;
  s.lines = 5;
  s.exchanges = 12;
  s.ended_ms = s.begun_ms + 18150;
  s.duration_ms = 18100;
  const std::string json = ReceiptSummaryJson(s);
  EXPECT_EQ(json,
            "{\"begun\":\"2025-12-22T09:36:34.120Z\",\"register\":2,\"port\":\"COM2\","
            "\"identity\":\"AA5501100831323334353637383930\",\"file\":\"/srv/ka2/Хлеб.bon\","
            "\"file_hex\":\"2f7372762f6b61322fd5ebe5e12e626f6e\",\"total\":1234,\"outcome\":\"registered\","
            "\"lines\":5,\"exchanges\":12,\"ended\":\"2025-12-22T09:36:52.270Z\",\"duration_ms\":18100,"
            "\"attempt\":\"7.1766396194000-3\"}");
  EXPECT_TRUE(IsUtf8(json));
  EXPECT_EQ(json.find("\\u00"), std::string::npos) << "no byte escaped as a Latin-1 character";
  EXPECT_EQ(ReceiptSummaryLine(s, true), "2025-12-22T09:36:34.120Z KA2 /srv/ka2/Хлеб.bon 12.34 registered 18.1 s");

  // The words of every outcome, and what is left out while it is not known.
  ReceiptSummary pending;
  pending.attempt = "a";
  pending.file = "/srv/ka1/r.bon";
  pending.register_index = 1;
  EXPECT_EQ(ReceiptSummaryJson(pending),
            "{\"begun\":\"1970-01-01T00:00:00.000Z\",\"register\":1,\"port\":\"\",\"identity\":\"\","
            "\"file\":\"/srv/ka1/r.bon\",\"outcome\":\"pending\",\"attempt\":\"a\"}");
  EXPECT_EQ(ReceiptSummaryLine(pending, true), "1970-01-01T00:00:00.000Z KA1 /srv/ka1/r.bon - pending");
  ReceiptSummary held = pending;
  held.outcome = Result::kHeld;
  held.reason = "close outcome unknown";
  held.released = true;
  EXPECT_EQ(ReceiptSummaryLine(held, true),
            "1970-01-01T00:00:00.000Z KA1 /srv/ka1/r.bon - held (released) -: close outcome unknown");
  EXPECT_NE(ReceiptSummaryJson(held).find("\"outcome\":\"held\",\"reason\":\"close outcome unknown\""),
            std::string::npos);
  EXPECT_NE(ReceiptSummaryJson(held).find("\"released\":true"), std::string::npos);
  EXPECT_STREQ(OutcomeWord(Result::kGivenUp), "given up");
}

TEST(JournalText, TheDriversLinesAreTextWhereNamesAreBytes) {
  const ErrorPlace cp1251{1, "COM1", "/srv/ka1/\xD5\xEB\xE5\xE1.bon", 4};
  const std::string message = "'1\xF5' is not a valid integer value";  // a field in Windows-1251
  EXPECT_EQ(FormatErrorLine(cp1251, message, LineText::kUtf8),
            "kestovar: KA1 (COM1): /srv/ka1/Хлеб.bon:4: '1х' is not a valid integer value "
            "(file name bytes 2f7372762f6b61312fd5ebe5e12e626f6e)");
  // Where the system's own code page is what its readers take (Windows), the bytes stay.
  EXPECT_EQ(FormatErrorLine(cp1251, message, LineText::kBytes),
            "kestovar: KA1 (COM1): /srv/ka1/\xD5\xEB\xE5\xE1.bon:4: '1\xF5' is not a valid integer value");
  // A UTF-8 name needs no bytes beside it; controls stay escaped, C1 controls of the text too.
  const ErrorPlace utf8{1, "COM1", "/srv/ka1/Хлеб\n.bon", 0};
  EXPECT_EQ(FormatErrorLine(utf8, "x\xC2\x9B" "2J", LineText::kUtf8),
            "kestovar: KA1 (COM1): /srv/ka1/Хлеб\\x0A.bon: x\\xC2\\x9B2J");
  // The reporter writes the form it was made with.
  std::string seen;
  ErrorReporter reporter([&](const std::string& line) { seen = line; }, LineText::kUtf8);
  reporter.Notice(cp1251, "registered");
  EXPECT_TRUE(IsUtf8(seen)) << seen;
  EXPECT_NE(seen.find("Хлеб.bon:4: registered (file name bytes "), std::string::npos) << seen;
}

}  // namespace
}  // namespace kestovar
