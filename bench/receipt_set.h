#pragma once
// The benchmark's receipt files: article-mode receipts of mixed quantities with text, percentage
// and payment lines, and sum-mode receipts of sale lines, small or as large as asked.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kestovar::bench {

// A 38-character sale line: marker, 12-character name, price (hundredths) and quantity
// (thousandths) as 8 digits each, then the four codes.
inline std::string SaleLine(int number, uint32_t price, uint32_t quantity) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "1001ARTICLE %03d %08u%08u201051", number % 1000, price, quantity);
  return buf;
}

// Article mode: n sale lines cycling through the three pause classes of a sale (quantity 1000,
// between 1000 and 10000, below 1000 or from 10000 on), framed by text lines, then a 5 per cent
// adjustment and a payment that covers the receipt.
inline std::vector<std::string> ArticleReceipt(int n) {
  static constexpr uint32_t kQuantity[] = {2500, 1000, 750, 1000, 12000};
  static constexpr uint32_t kPrice[] = {2399, 150, 1250, 89, 45};
  std::vector<std::string> lines = {":KESTOVAR BENCH SHOP", "(receipt of " + std::to_string(n) + " lines)"};
  uint64_t total = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t q = kQuantity[i % 5], p = kPrice[i % 5];
    lines.push_back(SaleLine(i + 1, p, q));
    total += (uint64_t{p} * q + 500) / 1000;
  }
  lines.push_back(" thank you");
  lines.push_back("#-%05");
  // Above the total before the adjustment, so always above the total after it.
  lines.push_back("#PY" + std::to_string((total / 10000 + 1) * 10000));
  return lines;
}

// Sum mode: n sale lines whose values are whole hundredths (no halfway rounding).
inline std::vector<std::string> SumReceipt(int n) {
  static constexpr uint32_t kQuantity[] = {1000, 2000, 500, 3000};
  static constexpr uint32_t kPrice[] = {150, 2398, 88, 1250};
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back(SaleLine(i + 1, kPrice[i % 4], kQuantity[i % 4]));
  return lines;
}

// Sum mode, as many lines as it takes to reach `bytes` (each line 40 bytes with CR LF), handed to
// `sink` one by one, so a 100 MB file is never held in memory. Each line is worth 0.03, which
// keeps the total of any file of this kind far below the 32-bit limit.
inline void BigSumReceipt(uint64_t bytes, const std::function<void(const std::string&)>& sink) {
  for (uint64_t written = 0, i = 0; written < bytes; ++i) {
    const std::string line = SaleLine(static_cast<int>(i % 1000), 3, 1000);
    sink(line);
    written += line.size() + 2;
  }
}

}  // namespace kestovar::bench
