/*
 * Lays a closed receipt out as text rows 40 characters wide. PrintTape walks the entries in order
 * and builds each row from the formatting helpers, between a titled rule and the total. Nothing is
 * added up here: values and total are printed as the receipt carries them, so a voided line still
 * shows its amount.
 */
#include "tape_print.h"

#include "link/cp1251.h"
#include "link/frame.h"
#include "ops/codes.h"

namespace kestovar {

namespace {

constexpr size_t kWidth = 40;

// Characters (not bytes) of UTF-8 text.
size_t Width(const std::string& s) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte Cyrillic letter
  // counts as one.
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// left and right on one row, right-aligned to the tape's width (at least one space between).
std::string Row(const std::string& left, const std::string& right) {
  const size_t used = Width(left) + Width(right);
  // "TOTAL" and "12.34" use 10 columns and get 30 spaces. From 40 used columns on the gap is 1 and
  // the row runs over; without that case the unsigned subtraction would wrap.
  const size_t gap = used + 1 > kWidth ? 1 : kWidth - used;
  return left + std::string(gap, ' ') + right + "\n";
}

std::string Rule(char c, const std::string& title) {
  const std::string t = title.empty() ? "" : " " + title + " ";
  // " RECEIPT " is 9 bytes, so 15 characters go before it and 16 after. Width is counted in bytes
  // here: titles have to be ASCII and at most 38 long.
  const size_t side = (kWidth - t.size()) / 2;
  return std::string(side, c) + t + std::string(kWidth - side - t.size(), c) + "\n";
}

std::string Marked(const TapeEntry& e, const std::string& s) { return e.voided ? "VOID " + s : s; }

}  // namespace

std::string FormatAmount(uint64_t hundredths) {
  const uint64_t cents = hundredths % 100;
  return std::to_string(hundredths / 100) + (cents < 10 ? ".0" : ".") + std::to_string(cents);
}

std::string FormatQuantity(uint64_t thousandths) {
  std::string frac = std::to_string(thousandths % 1000);
  // The remainder has at most three digits, so the count cannot wrap: 2005 gives "5", then "005",
  // then "2.005".
  frac.insert(0, 3 - frac.size(), '0');
  return std::to_string(thousandths / 1000) + "." + frac;
}

std::string DeviceTextToUtf8(const std::string& device_text) {
  std::string s = device_text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return Windows1251ToUtf8(FromDeviceText(s));
}

std::string PrintTape(const TapeReceipt& r) {
  std::string out = Rule('=', r.copy ? "COPY" : "RECEIPT");
  for (const TapeEntry& e : r.entries) {
    switch (e.kind) {
      case EntryKind::kText:
        out += DeviceTextToUtf8(e.text) + "\n";
        break;
      case EntryKind::kSale:
        out += Row(Marked(e, DeviceTextToUtf8(e.name)),
                   FormatQuantity(e.quantity) + " x " + FormatAmount(e.price));
        out += Row("  #" + std::to_string(e.article), FormatAmount(e.value));
        break;
      case EntryKind::kAmount:
        out += Row(Marked(e, "AMOUNT"), FormatAmount(e.value));
        break;
      case EntryKind::kPayment:
        out += Row("PAYMENT", FormatAmount(e.value));
        break;
      case EntryKind::kPercent:
        out += Row("DISCOUNT " + std::to_string(e.percent) + "%", "-" + FormatAmount(e.value));
        break;
    }
  }
  out += Rule('-', "");
  out += Row("TOTAL", FormatAmount(r.total));
  out += Row(r.copy ? "copy printed" : "closed by " + KeyName(r.closing_key),
             "at " + std::to_string(r.closed_at_ms) + " ms");
  out += Rule('=', "");
  return out;
}

}  // namespace kestovar
