// The simulator's paper tape: Windows-1251 shown as UTF-8, and a whole receipt.
#include <string>

#include <gtest/gtest.h>

#include "link/cp1251.h"
#include "ops/codes.h"
#include "tape_print.h"

namespace kestovar {
namespace {

// Checks how the simulator turns a closed receipt into readable text. The small tests cover the
// steps on their own: code page conversion, then amounts with two decimals and quantities with
// three. The last one builds a TapeReceipt by hand and compares the whole PrintTape output, so a
// changed space or line order fails it.
TEST(SimTapePrint, Windows1251CharactersAsUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Plain 0-9 :()", "Plain 0-9 :()"},
      {"\xC0\xDF\xE0\xFF", "АЯая"},
      {"\xD5\xEB\xFF\xE1", "Хляб"},
      {"\xA8\xB8", "Ёё"},
      {"\xA4\xB0\xB9\xAB\xBB", "¤°№«»"},
      {"\xB4\xA5", "ґҐ"},
      {"\x88\x96\x97", "€–—"},
      {"\x98", "\xEF\xBF\xBD"},  // the one byte without a character
  };
  for (const Case& c : cases) EXPECT_EQ(Windows1251ToUtf8(c.in), c.out) << c.out;
}

TEST(SimTapePrint, DeviceTextIsTurnedBackBeforeShowing) {
  // The register's code page has the letters 0x40 lower: Хляб is 95 AB BF A1.
  EXPECT_EQ(DeviceTextToUtf8("\x95\xAB\xBF\xA1    "), "Хляб");
  EXPECT_EQ(DeviceTextToUtf8(":Total 5"), ":Total 5");
}

TEST(SimTapePrint, NumbersAsUnitsAndFractions) {
  EXPECT_EQ(FormatAmount(0), "0.00");
  EXPECT_EQ(FormatAmount(7), "0.07");
  EXPECT_EQ(FormatAmount(1234), "12.34");
  // 2^32 is one more than 32 bits can hold; cut to that width it would print as 0.00.
  EXPECT_EQ(FormatAmount(4294967296), "42949672.96");
  EXPECT_EQ(FormatQuantity(2000), "2.000");
  EXPECT_EQ(FormatQuantity(5), "0.005");
  EXPECT_EQ(FormatQuantity(12345), "12.345");
}

TEST(SimTapePrint, AReceiptWithEveryKindOfLine) {
  const std::string bread = std::string("\x95\xAB\xBF\xA1") + std::string(8, ' ');
  TapeReceipt r;
  TapeEntry text;
  text.kind = EntryKind::kText;
  text.text = "(\x95\xAB\xBF\xA1";
  TapeEntry sale;
  sale.kind = EntryKind::kSale;
  sale.name = bread;
  sale.article = 1;
  sale.price = 150;
  sale.quantity = 2000;
  sale.value = 300;
  // Copies the name and price from the sale, so only the article, quantity, value and flag differ.
  TapeEntry voided = sale;
  voided.article = 2;
  voided.quantity = 1000;
  voided.value = 150;
  voided.voided = true;
  TapeEntry amount;
  amount.kind = EntryKind::kAmount;
  amount.value = 7;
  TapeEntry payment;
  payment.kind = EntryKind::kPayment;
  payment.value = 1000;
  TapeEntry percent;
  percent.kind = EntryKind::kPercent;
  percent.percent = 10;
  // 10% of 300 + 7 is 30.7, rounded to 31, and 307 - 31 gives the total of 276. The voided 150 and
  // the payment are not part of it.
  percent.value = 31;
  r.entries = {text, sale, voided, amount, payment, percent};
  r.total = 276;
  r.closing_key = KEY_CLOSE_ALT;
  r.closed_at_ms = 9000;

  // Rows are 40 characters: the left part, spaces, the right part.
  const std::string expected =
      std::string(15, '=') + " RECEIPT " + std::string(16, '=') + "\n" +
      "(Хляб\n" +
      "Хляб" + std::string(24, ' ') + "2.000 x 1.50\n" +
      "  #1" + std::string(32, ' ') + "3.00\n" +
      "VOID Хляб" + std::string(19, ' ') + "1.000 x 1.50\n" +
      "  #2" + std::string(32, ' ') + "1.50\n" +
      "AMOUNT" + std::string(30, ' ') + "0.07\n" +
      "PAYMENT" + std::string(28, ' ') + "10.00\n" +
      "DISCOUNT 10%" + std::string(23, ' ') + "-0.31\n" +
      std::string(40, '-') + "\n" +
      "TOTAL" + std::string(31, ' ') + "2.76\n" +
      "closed by KEY_CLOSE_ALT" + std::string(7, ' ') + "at 9000 ms\n" +
      std::string(40, '=') + "\n";
  // Padding must count characters, not UTF-8 bytes: Хляб is 4 characters in 8 bytes, and 4 + 24 +
  // 12 = 40.
  EXPECT_EQ(PrintTape(r), expected);

  r.copy = true;
  const std::string copy = PrintTape(r);
  EXPECT_EQ(copy.substr(0, copy.find('\n')), std::string(17, '=') + " COPY " + std::string(17, '='));
  EXPECT_NE(copy.find("copy printed"), std::string::npos);
}

}  // namespace
}  // namespace kestovar
