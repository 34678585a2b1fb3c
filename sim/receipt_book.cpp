/*
 * Turns typed key sequences into changes of one open receipt and a growing tape. PressKeys picks a
 * handler by the whole sequence, its first key or its last, and the handlers parse and compute
 * before they touch entries_ or sum_, so a refusal or an overflow leaves the book as it was. Sales
 * take their price from articles_, which ProgramArticle fills and Close empties, so articles must
 * be programmed anew for the next receipt. Close moves the lines to tape_, where Copy later finds
 * the receipt it repeats.
 */
#include "receipt_book.h"

#include <optional>

#include "config/checked.h"
#include "ops/codes.h"

namespace kestovar {

namespace {

bool IsDigit(uint8_t k) { return k >= KEY_DIGIT_0 && k <= KEY_DIGIT_0 + 9; }

// Big-endian. The caller guarantees four bytes from `at`; widening before the shift keeps a high
// top byte out of int's sign bit.
uint32_t Be32(const Bytes& d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) |
         uint32_t{d[at + 3]};
}

// The decimal number keyed in keys[from, to): nullopt when a key is not a digit or the run is
// empty. OverflowError past 64 bits.
std::optional<uint64_t> Number(const Bytes& keys, size_t from, size_t to) {
  if (from >= to) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = from; i < to; ++i) {
    if (!IsDigit(keys[i])) return std::nullopt;
    v = CheckedAdd<uint64_t>(CheckedMul<uint64_t>(v, 10), keys[i] - KEY_DIGIT_0);
  }
  return v;
}

}  // namespace

bool ReceiptBook::ProgramArticle(const Bytes& data) {
  if (data.size() < 35) return false;
  ProgrammedArticle a;
  a.number = static_cast<uint16_t>((data[0] << 8) | data[1]);
  a.price = Be32(data, 2);
  a.quantity = Be32(data, 6);
  a.codes[0] = data[10];
  a.codes[1] = data[11];
  a.codes[2] = data[28];
  a.codes[3] = data[29];
  a.name.assign(data.begin() + 16, data.begin() + 28);
  articles_[a.number] = a;
  return true;
}

// Text of spaces alone still adds an empty line, which is enough for Close to put the receipt on
// the tape.
void ReceiptBook::AddText(const Bytes& data) {
  std::string text(data.begin(), data.end());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  TapeEntry e;
  e.kind = EntryKind::kText;
  e.text = std::move(text);
  entries_.push_back(std::move(e));
}

bool ReceiptBook::IsClose(const Bytes& keys) {
  return keys.size() == 1 && (keys[0] == KEY_CLOSE || keys[0] == KEY_CLOSE_ALT);
}

bool ReceiptBook::PressKeys(const Bytes& keys, int64_t now_ms) {
  if (keys.empty()) return false;
  try {
    if (IsClose(keys)) {
      Close(keys[0], now_ms);
      return true;
    }
    if (keys.size() == 1 && keys[0] == KEY_CLEAR) {
      Void();
      return true;
    }
    if (keys.size() == 2 && keys[0] == DigitKey('1') && keys[1] == KEY_CLOSE) {
      Copy(now_ms);
      return true;
    }
    if (keys[0] == KEY_ADJUST) return Percent(keys);
    switch (keys.back()) {
      case KEY_ARTICLE: return Sale(keys);
      case KEY_AMOUNT: return Amount(keys, false);
      // KEY_CLOSE_ALT alone was taken as a close above; after an amount it is a payment.
      case KEY_CLOSE_ALT: return Amount(keys, true);
      default: return false;
    }
  } catch (const OverflowError&) {
    return false;  // numbers no register could hold: refused like any malformed sequence
  }
}

// [int-digits [POINT d d d] TIMES] article-digits ARTICLE
bool ReceiptBook::Sale(const Bytes& keys) {
  const size_t end = keys.size() - 1;
  size_t times_at = end;
  for (size_t i = 0; i < end; ++i) {
    if (keys[i] == KEY_TIMES) {
      times_at = i;
      break;
    }
  }
  uint64_t quantity = 1000;
  size_t article_from = 0;
  if (times_at != end) {
    size_t int_end = times_at;
    uint64_t fraction = 0;
    // The fraction needs exactly three digits: 1 POINT 2 5 0 TIMES has times_at 5, so int_end is 1
    // and the quantity 1250 thousandths. The >= 4 test keeps the index from wrapping.
    if (times_at >= 4 && keys[times_at - 4] == KEY_POINT) {
      int_end = times_at - 4;
      auto f = Number(keys, times_at - 3, times_at);
      if (!f) return false;
      fraction = *f;
    }
    auto whole = Number(keys, 0, int_end);
    if (!whole) return false;
    quantity = CheckedAdd(CheckedMul<uint64_t>(*whole, 1000), fraction);
    article_from = times_at + 1;
  }
  auto number = Number(keys, article_from, end);
  if (!number || *number > UINT16_MAX) return false;
  auto it = articles_.find(static_cast<uint16_t>(*number));
  if (it == articles_.end()) return false;
  const ProgrammedArticle& a = it->second;
  // Rounded half up: price 199 at quantity 1500 gives 298500, plus 500, over 1000 = 299.
  const uint64_t value =
      CheckedAdd<uint64_t>(CheckedMul<uint64_t>(a.price, quantity), 500) / 1000;
  const uint64_t sum = CheckedAdd(sum_, value);
  TapeEntry e;
  e.kind = EntryKind::kSale;
  e.name = a.name;
  e.article = a.number;
  e.price = a.price;
  e.quantity = quantity;
  e.value = value;
  entries_.push_back(std::move(e));
  sum_ = sum;
  return true;
}

// digits POINT d d (AMOUNT | CLOSE_ALT): the value is all the digits, in hundredths.
bool ReceiptBook::Amount(const Bytes& keys, bool payment) {
  const size_t end = keys.size() - 1;
  // Three keys must precede the last one, or end - 3 would wrap. Units may be missing: POINT 5 0
  // AMOUNT is 50.
  if (end < 3 || keys[end - 3] != KEY_POINT) return false;
  auto cents = Number(keys, end - 2, end);
  if (!cents) return false;
  uint64_t units = 0;
  if (end > 3) {
    auto u = Number(keys, 0, end - 3);
    if (!u) return false;
    units = *u;
  }
  const uint64_t value = CheckedAdd(CheckedMul<uint64_t>(units, 100), *cents);
  // A payment stops at zero: 2000 paid on a sum of 1250 leaves 0, while the entry keeps 2000.
  const uint64_t sum = payment ? (value >= sum_ ? 0 : sum_ - value) : CheckedAdd(sum_, value);
  TapeEntry e;
  e.kind = payment ? EntryKind::kPayment : EntryKind::kAmount;
  e.value = value;
  entries_.push_back(std::move(e));
  sum_ = sum;
  return true;
}

// ADJUST d d PERCENT: the percentage off the sum, halves up.
bool ReceiptBook::Percent(const Bytes& keys) {
  if (keys.size() != 4 || keys[3] != KEY_PERCENT) return false;
  auto p = Number(keys, 1, 3);
  if (!p) return false;
  // With a sum of 255 and 10 percent, (2550 + 50) / 100 takes off 26.
  const uint64_t off = CheckedAdd<uint64_t>(CheckedMul(sum_, *p), 50) / 100;
  TapeEntry e;
  e.kind = EntryKind::kPercent;
  e.percent = static_cast<uint32_t>(*p);
  e.value = off;
  entries_.push_back(std::move(e));
  sum_ = CheckedSub(sum_, off);  // off <= sum_ as p < 100
  return true;
}

// Strikes the newest sale or amount not yet voided, so repeated presses work backwards; the line
// stays, marked.
void ReceiptBook::Void() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if ((it->kind == EntryKind::kSale || it->kind == EntryKind::kAmount) && !it->voided) {
      it->voided = true;
      // Payments may have brought the sum below the line's value: 500 sold, 300 paid, then voided
      // gives 0 instead of wrapping.
      sum_ = it->value >= sum_ ? 0 : sum_ - it->value;
      return;
    }
  }
}

void ReceiptBook::Close(uint8_t key, int64_t now_ms) {
  if (!entries_.empty()) {
    TapeReceipt r;
    r.entries = std::move(entries_);
    r.total = sum_;
    r.closing_key = key;
    r.closed_at_ms = now_ms;
    tape_.push_back(std::move(r));
  }
  entries_.clear();
  sum_ = 0;
  articles_.clear();
}

// Skips earlier copies to reach the newest original; if there is none, the copy taped has no
// lines. The open receipt is not touched.
void ReceiptBook::Copy(int64_t now_ms) {
  TapeReceipt r;
  for (auto it = tape_.rbegin(); it != tape_.rend(); ++it) {
    if (!it->copy) {
      r = *it;
      break;
    }
  }
  copies_ = CheckedAdd<uint64_t>(copies_, 1);
  r.copy = true;
  r.closing_key = KEY_CLOSE;
  r.closed_at_ms = now_ms;
  tape_.push_back(std::move(r));
}

}  // namespace kestovar
