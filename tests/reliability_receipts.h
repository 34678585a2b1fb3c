#pragma once
// Receipt files for the reliability tests, generated from a seed, each with what a register must
// show once it is registered: its total, its money lines and its printed texts. The expectations
// are computed here from the receipt rules (line values, voids, percentages, payments, restarts),
// not taken from the driver.
#include <cstdint>
#include <string>
#include <vector>

#include "config/checked.h"
#include "tape.h"

namespace kestovar::reliability {

// A small seeded generator with a fixed algorithm (splitmix64), so a seed means the same run on
// every compiler and library.
class SoakRandom {
 public:
  explicit SoakRandom(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. n-1 (n > 0).
  uint64_t Below(uint64_t n) { return Next() % n; }
  // lo .. hi, both included.
  uint64_t Between(uint64_t lo, uint64_t hi) { return lo + Below(hi - lo + 1); }
  // True with the given chance in thousandths.
  bool PerMille(uint64_t chance) { return Below(1000) < chance; }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }

 private:
  uint64_t state_;
};

// A generated receipt file and what its registered receipt must hold.
struct SoakReceipt {
  std::string tag;      // the printed tag line, unique per file (":T0000042")
  std::string content;  // the file's bytes
  bool article = true;  // written for a register in article mode
  uint64_t total = 0;   // the registered total, hundredths; never 0
  // The money lines as the tape must show them, voided ones left out: sales (name, price,
  // quantity, value), amounts, payments and percentages, in order.
  std::vector<TapeEntry> money;
  // The texts the register must print, in order (the tag among them).
  std::vector<std::string> texts;
};

// The text a register prints for a text line: Windows-1251 letters 0xC0..0xFF lowered by 0x40,
// cut to 25 bytes, trailing spaces dropped by the printer.
std::string PrintedText(const std::string& line);

// A receipt for a register in article mode: sales with mixed quantities, texts, percentages,
// clear lines, ignored lines, sometimes a restart line before the tagged part and a payment line
// near the end.
SoakReceipt MakeArticleReceipt(SoakRandom& rnd, uint64_t seq);

// A receipt for a register in sum mode: sales, texts, percentages, deductions and lines that sum
// mode ignores (payment, clear and restart lines among them).
SoakReceipt MakeSumReceipt(SoakRandom& rnd, uint64_t seq);

// The 38-character sale line for an article: positions 1-4 free, 5-16 the name, 17-24 the price
// in hundredths, 25-32 the quantity in thousandths, then the four codes.
std::string SaleLine(const std::string& name12, uint32_t price, uint32_t quantity);

}  // namespace kestovar::reliability
