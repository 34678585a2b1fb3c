#pragma once
// The least time a receipt can take, worked out from the register protocol's rules for its own
// lines, independently of the driver's code: every exchange's 160 ms sleep, every pause
// (stretched 4.2 times without Dalas) and every clock wait, from the cycle's identity probe to
// the reply of the close (after which the file is deleted). Alongside: the exchanges in order
// (command, request and reply sizes), so a run can be checked against what the rules ask for,
// and the time those bytes take on a real 9600-baud line.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestovar::bench {

inline constexpr int64_t kSettleMs = 160;  // the plain sleep after every request
// 10 bits a byte (start, 8 data, stop) at 9600 baud.
inline constexpr double kLineMsPerByte = 10.0 * 1000.0 / 9600.0;

struct FloorExchange {
  uint8_t command = 0;
  size_t request_bytes = 0;  // checksum included
  size_t reply_bytes = 0;
  int64_t sent_at_ms = 0;  // at the floor, when the request goes out, from the cycle's probe
};

class ReceiptFloor {
 public:
  // artik: article mode; dalas: the register's timing flag.
  ReceiptFloor(bool artik, bool dalas) : artik_(artik), dalas_(dalas) {
    Exchange(kProbe, 6, 14);  // identity probe: 8 data bytes back
    Exchange(kSum, 6, 24);    // the open sum, 0: nothing to cancel
  }

  // One line of the receipt file, as read (no line end). Throws std::invalid_argument for a
  // kind this model does not cover (clear and restart lines).
  void Line(std::string_view line) {
    if (line.size() >= 38 && IsDigit(line[0])) return Sale(line);
    if (!line.empty() && IsTextStart(static_cast<uint8_t>(line[0]))) return Text();
    if (line.size() < 3 || line[0] != '#') return;  // ignored
    if (line.substr(1, 2) == "-%") return Percent(line);
    if (artik_) {
      if (line == "#VD" || line == "#VD0") throw std::invalid_argument("no floor for " + std::string(line));
      if (line.substr(1, 2) == "PY") return Payment(line);
      return;
    }
    if (IsDigit(line[2])) {  // a deduction: no traffic
      uint64_t v = 0;
      for (size_t k = 2; k < line.size() && IsDigit(line[k]); ++k) v = v * 10 + Digit(line[k]);
      total_ = v >= total_ ? 0 : total_ - v;
    }
  }

  // The end of the file, the reconciliation (sums equal at the first query) and the close.
  void Finish() {
    if (!artik_ && total_ != 0) EnterAmount(total_);
    Pause(100);
    Exchange(kSum, 6, 24);
    Exchange(kKeys, 8, 8);  // the close: one key
  }

  // The floor so far, ms (the whole receipt's after Finish()).
  int64_t floor_ms() const { return floor_ms_; }
  // The exchanges the rules ask for, in order, from the cycle's probe on.
  const std::vector<FloorExchange>& exchanges() const { return exchanges_; }
  // The receipt's total as the register keeps it, in hundredths.
  uint64_t total() const { return total_; }

  // Bytes both ways, and their time on a 9600-baud line.
  size_t line_bytes() const {
    size_t n = 0;
    for (const FloorExchange& e : exchanges_) n += e.request_bytes + e.reply_bytes;
    return n;
  }
  double line_ms() const { return static_cast<double>(line_bytes()) * kLineMsPerByte; }
  // The floor on a real 9600-baud line: each request must leave (the write drains) before its
  // sleep, and a reply arriving at once overlaps the sleep unless it is longer than it.
  double floor_at_9600_ms() const {
    double ms = static_cast<double>(floor_ms_);
    for (const FloorExchange& e : exchanges_) {
      ms += static_cast<double>(e.request_bytes) * kLineMsPerByte;
      const double reply = static_cast<double>(e.reply_bytes) * kLineMsPerByte;
      if (reply > kSettleMs) ms += reply - kSettleMs;
    }
    return ms;
  }

 private:
  static constexpr uint8_t kProbe = 0x10, kSum = 0x2C, kKeys = 0x2D, kText = 0x2E, kArticle = 0x46;

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static uint64_t Digit(char c) { return static_cast<uint64_t>(c - '0'); }
  static bool IsTextStart(uint8_t c) {
    return c == ':' || c == ' ' || c == '(' || c == 0xA4 || c == 0xB0 || c == 0xB4;
  }
  static size_t DecimalDigits(uint64_t v) {
    size_t n = 1;
    while (v >= 10) {
      v /= 10;
      ++n;
    }
    return n;
  }
  // A field of zero-padded (or space-led) decimal digits.
  static uint64_t Field(std::string_view line, size_t from, size_t width) {
    uint64_t v = 0;
    for (char c : line.substr(from - 1, width)) {
      if (c == ' ') continue;
      if (!IsDigit(c)) throw std::invalid_argument("not a plain number: " + std::string(line));
      v = v * 10 + Digit(c);
    }
    return v;
  }

  void Exchange(uint8_t command, size_t request, size_t reply) {
    exchanges_.push_back({command, request, reply, floor_ms_});
    floor_ms_ += kSettleMs;
  }
  // Keys: 5 header bytes, the key count, the keys, the checksum; the reply has 2 data bytes.
  void Keys(size_t keys) { Exchange(kKeys, 6 + 1 + keys, 8); }

  void Pause(int64_t ms) {
    if (!dalas_) {  // x 4.2, halves to even
      const int64_t tenths = ms * 42;
      int64_t q = tenths / 10;
      const int64_t rem = tenths % 10;
      if (rem > 5 || (rem == 5 && q % 2 == 1)) ++q;
      ms = q;
    }
    floor_ms_ += ms;
  }

  void Text() {
    if (dalas_) Pause(50);
    Pause(50);
    Exchange(kText, 6 + 36, 6);
    if (dalas_) Pause(25);
    Pause(50);
  }

  void Sale(std::string_view line) {
    const uint64_t price = Field(line, 17, 8);
    const uint64_t qty = Field(line, 25, 8);
    if (!artik_) {  // summed only; values here are never halfway cases
      const uint64_t p = price * qty;
      uint64_t v = p / 1000;
      const uint64_t rem = p % 1000;
      if (rem > 500 || (rem == 500 && v % 2 == 1)) ++v;
      total_ += v;
      return;
    }
    ++article_;
    Pause(85);
    Exchange(kArticle, 6 + 35, 6);
    size_t keys = DecimalDigits(article_) + 1;  // the article number, KEY_ARTICLE
    if (qty != 1000) keys += DecimalDigits(qty / 1000) + (qty % 1000 != 0 ? 4 : 0) + 1;
    const bool odd = qty < 1000 || qty >= 10000;
    Pause(qty == 1000 ? 100 : 250);
    if (odd) Pause(200);
    Keys(keys);
    total_ += (price * qty + 500) / 1000;
    if (odd) Pause(150);
  }

  void EnterAmount(uint64_t amount) {
    const size_t digits = DecimalDigits(amount);
    Keys(digits == 1 ? 4 : digits + 2);
    Pause(100);
  }

  void Payment(std::string_view line) {
    Pause(200);
    uint64_t a = 0;
    for (char c : line.substr(3)) {
      if (IsDigit(c)) a = a * 10 + Digit(c);
    }
    if (a > total_) {
      EnterAmount(a - total_);
      total_ = a;
    } else if (a < total_) {
      EnterAmount(a);
      total_ -= a;
    }
  }

  void Percent(std::string_view line) {
    const uint64_t p = Field(line, 4, 2);
    if (!artik_) {  // taken off by calculation, halves to even
      const uint64_t x = total_ * p;
      uint64_t r = x / 100;
      if (x % 100 > 50 || (x % 100 == 50 && r % 2 == 1)) ++r;
      total_ -= r;
      return;
    }
    Pause(500);
    Exchange(kSum, 6, 24);
    Keys(4);  // KEY_ADJUST, two digits, KEY_PERCENT
    Pause(300);
    Exchange(kSum, 6, 24);
    total_ -= (total_ * p + 50) / 100;  // the register takes it off, halves up
  }

  bool artik_;
  bool dalas_;
  int64_t floor_ms_ = 0;
  uint64_t total_ = 0;
  uint64_t article_ = 0;
  std::vector<FloorExchange> exchanges_;
};

}  // namespace kestovar::bench
