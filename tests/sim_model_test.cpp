// The register model: its replies frame by frame, what it ignores, and the open receipt.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops/codes.h"
#include "register_model.h"
#include "sim_frames.h"

namespace kestovar {
namespace {

using namespace simtest;

const uint8_t D1 = DigitKey('1'), D2 = DigitKey('2'), D3 = DigitKey('3'), D4 = DigitKey('4'),
              D5 = DigitKey('5'), D0 = DigitKey('0'), D7 = DigitKey('7');

// The worked first sale: article 1, price 150, name Хляб in the register's code page.
const std::string kBread = std::string("\x95\xAB\xBF\xA1") + std::string(8, ' ');

// A frame is AA55, address, command, length, data and checksum. Replies to text, lock, article and
// unknown commands have length 00. Key presses are answered with two data bytes, 0000 when carried
// out and 0FFF when refused. In the count mismatch row the data is 03 31 20: a count of three with
// only two keys behind it.
TEST(ModelReplies, FramesWorkedOutByHand) {
  struct Case {
    const char* what;
    Bytes request;
    std::string reply;
  };
  // Each checksum is 256 minus the sum of address, command, length and data, mod 256.
  const Case cases[] = {
      // 00+10+08+(01+..+08 = 24) = 3C -> C4
      {"probe at address 0", Request("AA55001000"), "AA550010080102030405060708C4"},
      // 00+2C+12 = 3E -> C2
      {"sum of an empty receipt", Request("AA55002C00"),
       "AA55002C12" + std::string(36, '0') + "C2"},
      {"text line", Text(0, ":"), "AA55002E00D2"},
      {"keyboard lock", Request("AA5500390101"), "AA55003900C7"},
      {"article programming", Article(0, 1, 150, 2000, kBread), "AA55004600BA"},
      {"unknown command: acknowledged without data", Request("AA55007700"), "AA5500770089"},
      // 00+2D+02 = 2F -> D1; 2F+0F+FF = 13D -> C3
      {"clear on an empty receipt is carried out", Keys(0, {KEY_CLEAR}), "AA55002D020000D1"},
      {"a lone point is malformed", Keys(0, {KEY_POINT}), "AA55002D020FFFC3"},
      {"key count disagreeing with the keys", Request("AA55002D03033120"), "AA55002D020FFFC3"},
      {"no keys at all", Request("AA55002D0100"), "AA55002D020FFFC3"},
  };
  // A new model for each row keeps the receipt empty and the journal at a single entry.
  for (const Case& c : cases) {
    RegisterModel model(0, Ident(1));
    const auto reply = model.OnRequest(c.request, 500);
    // Covers the replies without data as well: 2E -> D2, 39 -> C7, 46 -> BA, 77 -> 89.
    EXPECT_EQ(Hex(reply), c.reply) << c.what;
    for (const TimedByte& b : reply) EXPECT_EQ(b.at_ms, 500) << c.what << ": replies are immediate";
    ASSERT_EQ(model.journal().size(), 1u);
    EXPECT_TRUE(model.journal()[0].checksum_ok && model.journal()[0].for_me) << c.what;
    EXPECT_EQ(model.journal()[0].hex, BytesToHex(c.request)) << c.what;
  }
}

// The keys 1 2 . 3 4 book 1234 hundredths, which is 04D2 in the sum field.
TEST(ModelReplies, SumOf1234AtAddress1) {
  RegisterModel model(1, Ident(1));
  EXPECT_EQ(Hex(model.OnRequest(Keys(1, {D1, D2, KEY_POINT, D3, D4, KEY_AMOUNT}), 0)), kAck1);
  // 01+2C+12+04+D2 = 115 -> 15 -> EB
  EXPECT_EQ(Hex(model.OnRequest(Request("AA55012C00"), 0)),
            "AA55012C12000004D2" + std::string(28, '0') + "EB");
}

// An ignored request gets no reply but is still journaled, with the reason readable from its two
// flags.
TEST(ModelReplies, IgnoresOtherAddressesBadChecksumsAndMisframedRequests) {
  struct Case {
    const char* what;
    Bytes request;
    bool checksum_ok;
    bool for_me;
  };
  Bytes bad = Request("AA55011000");
  // Flips the lowest bit of the right checksum, EF, to give EE; the address stays intact, so the
  // request still counts as meant for this model.
  bad.back() ^= 0x01;
  Bytes long_length = HexToBytes("AA5501100200");  // L says 2, one data byte
  // The checksum is right for the bytes present (01+10+02+00 = 13 -> ED), so only the length can
  // cause the refusal.
  long_length.push_back(FrameChecksum(long_length));
  // checksum_ok covers the framing as well as the sum: the AB55 row has the right EF and still
  // fails. for_me follows the address byte alone, so it stays true in misframed requests and is
  // false for AA55, which has no address byte.
  const Case cases[] = {
      {"another address", Request("AA55021000"), true, false},
      {"wrong checksum", bad, false, true},
      {"length byte disagrees with the size", long_length, false, true},
      {"no start bytes", HexToBytes("AB55011000EF"), false, true},
      {"too short to be a frame", HexToBytes("AA55"), false, false},
  };
  for (const Case& c : cases) {
    RegisterModel model(1, Ident(1));
    EXPECT_TRUE(model.OnRequest(c.request, 7).empty()) << c.what;
    ASSERT_EQ(model.journal().size(), 1u) << c.what;
    const JournalEntry& j = model.journal()[0];
    EXPECT_EQ(j.at_ms, 7);
    EXPECT_EQ(j.hex, BytesToHex(c.request)) << c.what;
    EXPECT_EQ(j.checksum_ok, c.checksum_ok) << c.what;
    EXPECT_EQ(j.for_me, c.for_me) << c.what;
  }
}

// The new values apply from the next request on, and the old address is no longer answered.
TEST(ModelReplies, AddressAndIdentityCanChange) {
  RegisterModel model(1, Ident(1));
  model.SetAddress(5);
  model.SetIdentity(Ident(0x20));
  EXPECT_TRUE(model.OnRequest(Request("AA55011000"), 0).empty());
  // 05+10+08+(20+..+27 = 11C) = 139 -> 39 -> C7
  EXPECT_EQ(Hex(model.OnRequest(Request("AA55051000"), 0)), "AA550510082021222324252627C7");
}

// Each variant departs from the default in one setting, so a changed byte in a reply points to
// that setting.
TEST(ModelReplies, VariantsChangeTheReplyHeadAndTheEmptyClose) {
  struct Case {
    ModelVariant variant;
    std::string probe;        // the reply to a probe
    std::string empty_close;  // the reply to a close with nothing open
  };
  // Key acks for an empty close: 00+2D+02 = 2F -> D1 with the address zeroed, and 01+00+02 = 03 ->
  // FD without the command echo.
  ModelVariant zero_address, no_echo, refusing;
  zero_address.reply_address_zero = true;
  no_echo.echo_command = false;
  refusing.refuse_empty_close = true;
  // Checksums: 01+10+08+24 = 3D -> C3; 00+10+08+24 = 3C -> C4; 01+00+08+24 = 2D -> D3;
  // 01+2D+02+0F+FF = 13E -> C2.
  const Case cases[] = {
      {ModelVariant{}, "AA550110080102030405060708C3", kAck1},
      {zero_address, "AA550010080102030405060708C4", "AA55002D020000D1"},
      {no_echo, "AA550100080102030405060708D3", "AA550100020000FD"},
      {refusing, "AA550110080102030405060708C3", "AA55012D020FFFC2"},
  };
  for (const Case& c : cases) {
    RegisterModel model(1, Ident(1), c.variant);
    const std::string what = c.variant.Name();
    EXPECT_EQ(Hex(model.OnRequest(Request("AA55011000"), 0)), c.probe) << what;
    EXPECT_EQ(Hex(model.OnRequest(Keys(1, {KEY_CLOSE}), 0)), c.empty_close) << what;
    // With something open every variant closes it onto the tape.
    model.OnRequest(Text(1, ":x"), 0);
    const std::string done = Hex(model.OnRequest(Keys(1, {KEY_CLOSE}), 0));
    // Characters 10 to 13 are the two data bytes, after the start bytes, address, command and
    // length. Comparing only these lets one check serve all variants, whose heads differ.
    EXPECT_EQ(done.substr(10, 4), "0000") << what;
    // A count of one also shows that the empty close before it left nothing on the tape.
    EXPECT_EQ(model.tape().size(), 1u) << what;
  }
}

// A model at address 1 driven key by key.
class ModelReceipt : public ::testing::Test {
 protected:
  // Sends one key request and returns the reply as hex, to be compared with kAck1 or kRefused1.
  // The time matters only where a test checks when a receipt was closed.
  std::string Press(const std::vector<uint8_t>& keys, int64_t at = 0) {
    return Hex(model.OnRequest(Keys(1, keys), at));
  }
  // Returns void because ASSERT macros need that. Any reply counts as success here; a failed
  // assertion leaves this helper but does not stop the calling test.
  void Program(uint16_t number, uint32_t price, const std::string& name = kBread) {
    ASSERT_FALSE(model.OnRequest(Article(1, number, price, 1000, name), 0).empty());
  }
  RegisterModel model{1, Ident(1)};
};

// Quantities are in thousandths and prices in hundredths, so the value is quantity * price / 1000,
// rounded half up: 500 * 5 = 2500 gives 2.5 -> 3, and 12345 * 45 = 555525 gives 555.525 -> 556.
TEST_F(ModelReceipt, SalesWithAndWithoutQuantity) {
  struct Case {
    const char* what;
    uint32_t price;
    std::vector<uint8_t> keys;  // to sell article 1
    uint64_t quantity;
    uint64_t value;
  };
  const Case cases[] = {
      {"2 x 1.50", 150, {D2, KEY_TIMES, D1, KEY_ARTICLE}, 2000, 300},
      {"no quantity: one unit", 150, {D1, KEY_ARTICLE}, 1000, 150},
      {"0.500 x 0.05 rounds half up", 5, {D0, KEY_POINT, D5, D0, D0, KEY_TIMES, D1, KEY_ARTICLE},
       500, 3},
      {"0.004 x 3.75 = 1.5 up to 2", 375, {D0, KEY_POINT, D0, D0, D4, KEY_TIMES, D1, KEY_ARTICLE}, 4,
       2},
      {"12.345 x 0.45 = 5.55525", 45, {D1, D2, KEY_POINT, D3, D4, D5, KEY_TIMES, D1, KEY_ARTICLE},
       12345, 556},
      {"0 x", 999, {D0, KEY_TIMES, D1, KEY_ARTICLE}, 0, 0},
  };
  // A fresh model for each row, since the price differs and the sum must start at zero.
  for (const Case& c : cases) {
    RegisterModel m(1, Ident(1));
    m.OnRequest(Article(1, 1, c.price, 1000, kBread), 0);
    EXPECT_EQ(Hex(m.OnRequest(Keys(1, c.keys), 0)), kAck1) << c.what;
    EXPECT_EQ(m.open_sum(), c.value) << c.what;
    // ASSERT, because the next line takes element 0. A sale of quantity 0 also leaves an entry.
    ASSERT_EQ(m.open_entries().size(), 1u) << c.what;
    const TapeEntry& e = m.open_entries()[0];
    EXPECT_EQ(e.kind, EntryKind::kSale);
    EXPECT_EQ(e.quantity, c.quantity) << c.what;
    EXPECT_EQ(e.value, c.value) << c.what;
    EXPECT_EQ(e.price, c.price);
    EXPECT_EQ(e.article, 1);
    EXPECT_EQ(e.name, kBread);
  }
}

// Written out as raw bytes so that the check does not rest on the Article and Keys helpers. The
// price is 00000096 = 150; the key request has length 5, a count of 4 and four key codes. Two
// units make 300.
TEST_F(ModelReceipt, TheSpecimenArticleRequestSellsFor300) {
  model.OnRequest(Request("AA55014623000100000096000007D001020000000095ABBFA12020202020202020010510"
                          "00000000"),
                  0);
  EXPECT_EQ(Hex(model.OnRequest(Request("AA55012D0504321A310F"), 0)), kAck1);
  EXPECT_EQ(model.open_sum(), 300u);
}

// Covers three refusals: before any programming, for article 2 when only 1 is known, and after a
// close. Each leaves the receipt without an entry.
TEST_F(ModelReceipt, SaleOfAnArticleNotProgrammedSinceTheCloseIsRefused) {
  EXPECT_EQ(Press({D1, KEY_ARTICLE}), kRefused1);
  Program(1, 150);
  EXPECT_EQ(Press({D2, KEY_ARTICLE}), kRefused1);
  EXPECT_EQ(Press({D1, KEY_ARTICLE}), kAck1);
  EXPECT_EQ(Press({KEY_CLOSE}), kAck1);
  EXPECT_EQ(Press({D1, KEY_ARTICLE}), kRefused1) << "a close forgets the articles";
  EXPECT_EQ(model.open_sum(), 0u);
  EXPECT_TRUE(model.open_entries().empty());
}

// The sum runs 7, 7+1250 = 1257, 1257-400 = 857, then stops at 0 when 1000 is paid. KEY_CLOSE_ALT
// after an amount is a payment and leaves the receipt open; pressed alone it closes.
TEST_F(ModelReceipt, AmountsAddAndPaymentsSubtractNeverBelowZero) {
  EXPECT_EQ(Press({KEY_POINT, D0, D7, KEY_AMOUNT}), kAck1);
  EXPECT_EQ(model.open_sum(), 7u);
  EXPECT_EQ(Press({D1, D2, KEY_POINT, D5, D0, KEY_AMOUNT}), kAck1);
  EXPECT_EQ(model.open_sum(), 1257u);
  EXPECT_EQ(Press({D4, KEY_POINT, D0, D0, KEY_CLOSE_ALT}), kAck1);
  EXPECT_EQ(model.open_sum(), 857u);
  EXPECT_EQ(Press({D1, D0, KEY_POINT, D0, D0, KEY_CLOSE_ALT}), kAck1);
  EXPECT_EQ(model.open_sum(), 0u);
  ASSERT_EQ(model.open_entries().size(), 4u);
  EXPECT_EQ(model.open_entries()[2].kind, EntryKind::kPayment);
  EXPECT_EQ(model.open_entries()[2].value, 400u);
  // The entry keeps the 1000 that was keyed, not the 857 that was still open.
  EXPECT_EQ(model.open_entries()[3].value, 1000u);
}

// The model's own sum is wider than the four-byte field of the reply: 4294967295 + 1 is kept whole
// and only its low 32 bits are sent.
TEST_F(ModelReceipt, SumIsReportedModulo2To32) {
  // 42949672.95 + 0.01: kept as 2^32, reported as 0.
  EXPECT_EQ(Press({D4, DigitKey('2'), DigitKey('9'), D4, DigitKey('9'), DigitKey('6'), D7, D2,
                   KEY_POINT, DigitKey('9'), D5, KEY_AMOUNT}),
            kAck1);
  EXPECT_EQ(Press({KEY_POINT, D0, D1, KEY_AMOUNT}), kAck1);
  EXPECT_EQ(model.open_sum(), 4294967296u);
  EXPECT_EQ(Hex(model.OnRequest(Request("AA55012C00"), 0)),
            "AA55012C12" + std::string(36, '0') + "C1");  // 01+2C+12 = 3F -> C1
}

// Clear walks back through the entries, passing over payments and those already voided.
TEST_F(ModelReceipt, ClearVoidsTheLastSaleOrAmountThenTheOneBefore) {
  Program(1, 150);
  Program(2, 200);
  Press({D1, KEY_ARTICLE});
  Press({D2, KEY_ARTICLE});
  // Pays 30000 against an open 350, which brings the sum to 0. The later voids of articles 1 and 2
  // thus have nothing to take off.
  Press({D3, D0, D0, KEY_POINT, D0, D0, KEY_CLOSE_ALT});  // a payment is never voided
  EXPECT_EQ(model.open_sum(), 0u);
  Press({D5, KEY_POINT, D0, D0, KEY_AMOUNT});
  EXPECT_EQ(model.open_sum(), 500u);

  EXPECT_EQ(Press({KEY_CLEAR}), kAck1);  // the amount
  EXPECT_EQ(model.open_sum(), 0u);
  // Programming is accepted while a receipt is open and adds no entry to it.
  Program(3, 1000);
  Press({D3, KEY_ARTICLE});
  EXPECT_EQ(model.open_sum(), 1000u);
  EXPECT_EQ(Press({KEY_CLEAR}), kAck1);  // article 3
  // Taking 200 off a sum of 0 has to stop at 0 rather than wrap in the unsigned value.
  EXPECT_EQ(Press({KEY_CLEAR}), kAck1);  // article 2: 0, not below
  EXPECT_EQ(Press({KEY_CLEAR}), kAck1);  // article 1
  EXPECT_EQ(Press({KEY_CLEAR}), kAck1) << "nothing left to void: no change, still carried out";
  EXPECT_EQ(model.open_sum(), 0u);
  const auto& e = model.open_entries();
  // In order: sale 1, sale 2, the payment, the amount, sale 3. Voided entries stay in the list
  // with a flag, so the indexes do not shift.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_TRUE(e[0].voided && e[1].voided && e[3].voided && e[4].voided);
  EXPECT_FALSE(e[2].voided);
}

// The void takes off the whole line, quantity included: 150 + 2 * 275 = 700, then back to 150.
TEST_F(ModelReceipt, VoidOfASaleTakesItsValueOff) {
  Program(1, 150);
  Program(2, 275);
  Press({D1, KEY_ARTICLE});
  Press({D2, KEY_TIMES, D2, KEY_ARTICLE});
  EXPECT_EQ(model.open_sum(), 700u);
  Press({KEY_CLEAR});
  EXPECT_EQ(model.open_sum(), 150u);
}

TEST_F(ModelReceipt, PercentTakesItsShareOffHalfUp) {
  struct Case {
    uint64_t sum;
    uint8_t tens, units;
    uint64_t after;
  };
  const Case cases[] = {
      {1005, D1, D0, 904},  // 100.5 -> 101
      {1015, D1, D0, 913},  // 101.5 -> 102
      {1050, D1, D0, 945},
      {2000, D0, D5, 1900},
      {999, D0, D0, 999},
      {1, D5, D0, 0},  // 0.5 -> 1
  };
  for (const Case& c : cases) {
    RegisterModel m(1, Ident(1));
    // The amount as the driver keys it: [digits] POINT d d AMOUNT.
    std::string digits = std::to_string(c.sum);
    // There must be two digits after the point, so a sum of 1 becomes "01" and is keyed as POINT 0
    // 1.
    if (digits.size() < 2) digits.insert(0, "0");
    std::vector<uint8_t> keys;
    for (size_t k = 0; k < digits.size(); ++k) {
      // Puts the point before the last two digits: 1005 is keyed as 1 0 POINT 0 5.
      if (k + 2 == digits.size()) keys.push_back(KEY_POINT);
      keys.push_back(DigitKey(digits[k]));
    }
    keys.push_back(KEY_AMOUNT);
    ASSERT_EQ(Hex(m.OnRequest(Keys(1, keys), 0)), kAck1);
    ASSERT_EQ(m.open_sum(), c.sum);
    EXPECT_EQ(Hex(m.OnRequest(Keys(1, {KEY_ADJUST, c.tens, c.units, KEY_PERCENT}), 0)), kAck1);
    EXPECT_EQ(m.open_sum(), c.after) << c.sum;
    EXPECT_EQ(m.open_entries().back().kind, EntryKind::kPercent);
    // The entry holds the amount taken off, not the percentage: 101 for the first row.
    EXPECT_EQ(m.open_entries().back().value, c.sum - c.after);
  }
}

// One sale of 150 is open throughout, so both a lost entry and an added one would show.
TEST_F(ModelReceipt, MalformedSequencesAreRefusedAndChangeNothing) {
  Program(1, 150);
  Press({D1, KEY_ARTICLE});
  // The rows mark the edges of the accepted forms. A quantity needs a whole part and, if it has a
  // point, three digits after it; an amount may start with the point but needs two digits after
  // it; a percentage is two digits without a point. Clear and close stand alone in their request,
  // except for the copy form.
  const std::vector<std::vector<uint8_t>> malformed = {
      {D1},
      {KEY_TIMES},
      {D2, KEY_TIMES, KEY_ARTICLE},                        // no article number
      {KEY_POINT, D5, D0, D0, KEY_TIMES, D1, KEY_ARTICLE},  // no whole part
      {D1, KEY_POINT, D5, D0, KEY_TIMES, D1, KEY_ARTICLE},  // two fraction digits
      {D1, KEY_POINT, D5, KEY_AMOUNT},                      // one decimal
      {D1, D2, KEY_AMOUNT},                                 // no point
      {KEY_POINT, D5, KEY_POINT, D0, KEY_AMOUNT},
      {KEY_ADJUST, D1, KEY_PERCENT},
      {KEY_ADJUST, D1, KEY_POINT, KEY_PERCENT},
      {KEY_ADJUST, D1, D0, D0, KEY_PERCENT},
      {D2, KEY_CLOSE},  // a copy is 1 then KEY_CLOSE
      {D1, D2, KEY_CLOSE},
      {KEY_CLEAR, KEY_CLEAR},
      {KEY_CLOSE, KEY_CLOSE},
      {0x99},
      // 21 digits: more than any register holds
      {D1, D1, D1, D1, D1, D1, D1, D1, D1, D1, D1, D1, D1, D1, D1, D1, D1, D1, D1, KEY_POINT, D1,
       D1, KEY_AMOUNT},
  };
  // All rows share one model, so a sequence that was partly carried out would also upset the rows
  // after it.
  for (const auto& keys : malformed) {
    EXPECT_EQ(Press(keys), kRefused1) << BytesToHex(keys);
    EXPECT_EQ(model.open_sum(), 150u) << BytesToHex(keys);
    EXPECT_EQ(model.open_entries().size(), 1u) << BytesToHex(keys);
  }
  // Several rows contain a closing key, and none of them may print the receipt.
  EXPECT_TRUE(model.tape().empty());
}

TEST_F(ModelReceipt, CloseWritesTheTapeWithVoidsAndEmptiesTheReceipt) {
  // The text is acknowledged without data: 01+2E = 2F -> D1. It becomes the first entry of the
  // receipt and adds nothing to the sum.
  EXPECT_EQ(Hex(model.OnRequest(Text(1, "(\x95\xAB\xBF\xA1   "), 0)), "AA55012E00D1");
  Program(1, 150);
  Press({D2, KEY_TIMES, D1, KEY_ARTICLE});
  Press({D1, KEY_ARTICLE});
  // Voids the second sale, so the total is 300 + 150 - 150 + 100 = 400.
  Press({KEY_CLEAR});
  Press({D1, KEY_POINT, D0, D0, KEY_AMOUNT});
  EXPECT_EQ(model.open_sum(), 400u);
  // Pressed alone, so it closes rather than pays. The tape keeps which closing key was used and
  // the time of this request.
  EXPECT_EQ(Press({KEY_CLOSE_ALT}, 9000), kAck1);

  EXPECT_EQ(model.open_sum(), 0u);
  EXPECT_TRUE(model.open_entries().empty());
  ASSERT_EQ(model.tape().size(), 1u);
  const TapeReceipt& r = model.tape()[0];
  EXPECT_EQ(r.total, 400u);
  EXPECT_EQ(r.closing_key, KEY_CLOSE_ALT);
  EXPECT_EQ(r.closed_at_ms, 9000);
  EXPECT_FALSE(r.copy);
  // The voided sale goes onto the tape with its value and flag, so the entries add up to more than
  // the total unless voids are left out.
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(r.entries[0].kind, EntryKind::kText);
  EXPECT_EQ(r.entries[0].text, "(\x95\xAB\xBF\xA1") << "trailing spaces trimmed";
  EXPECT_EQ(r.entries[1].value, 300u);
  EXPECT_FALSE(r.entries[1].voided);
  EXPECT_EQ(r.entries[2].value, 150u);
  EXPECT_TRUE(r.entries[2].voided);
  EXPECT_EQ(r.entries[3].kind, EntryKind::kAmount);
  EXPECT_EQ(r.entries[3].value, 100u);
}

// Closing with nothing open is acknowledged like any other close, so the ack alone does not prove
// that a receipt was printed.
TEST_F(ModelReceipt, EmptyReceiptClosesWithoutATapeEntry) {
  EXPECT_EQ(Press({KEY_CLOSE}), kAck1);
  Program(1, 150);  // programming alone is no line
  EXPECT_EQ(Press({KEY_CLOSE_ALT}), kAck1);
  EXPECT_TRUE(model.tape().empty());
}

// The digit 1 before KEY_CLOSE asks for a copy of the receipt just closed. The copy becomes a tape
// entry of its own.
TEST_F(ModelReceipt, CopyIsCountedAndMarkedOnTheTape) {
  Press({D5, KEY_POINT, D0, D0, KEY_AMOUNT});
  Press({KEY_CLOSE}, 100);
  EXPECT_EQ(Press({D1, KEY_CLOSE}, 3100), kAck1);
  EXPECT_EQ(model.copies(), 1u);
  ASSERT_EQ(model.tape().size(), 2u);
  const TapeReceipt& copy = model.tape()[1];
  EXPECT_TRUE(copy.copy);
  // The copy has the time it was asked for, 3100, not the 100 of the original, while its total and
  // entries repeat the original's.
  EXPECT_EQ(copy.closed_at_ms, 3100);
  EXPECT_EQ(copy.total, 500u);
  ASSERT_EQ(copy.entries.size(), 1u);
  EXPECT_EQ(copy.entries[0].value, 500u);
  // Making the copy does not bring the old receipt back as an open one.
  EXPECT_EQ(model.open_sum(), 0u);
}

}  // namespace
}  // namespace kestovar
