#pragma once
// What the register model keeps of a receipt: its lines while open and, once closed, the paper
// tape entry. Amounts are hundredths, quantities thousandths; names and texts are bytes in the
// register's own code page.
#include <cstdint>
#include <string>
#include <vector>

namespace kestovar {

enum class EntryKind { kText, kSale, kAmount, kPayment, kPercent };

// One line of a receipt.
struct TapeEntry {
  EntryKind kind = EntryKind::kText;
  std::string text;       // kText: the printed text, trailing spaces trimmed
  std::string name;       // kSale: the article's 12 name bytes as programmed
  uint16_t article = 0;   // kSale: the article number keyed
  uint32_t price = 0;     // kSale: unit price in hundredths
  uint64_t quantity = 0;  // kSale: quantity keyed, thousandths
  uint32_t percent = 0;   // kPercent: the percentage keyed
  // kSale: line value; kAmount, kPayment: the amount keyed; kPercent: what it took off the sum.
  uint64_t value = 0;
  bool voided = false;    // kSale, kAmount: voided by KEY_CLEAR
};

// A closed receipt as it went to the tape, or the marker of a printed copy.
struct TapeReceipt {
  std::vector<TapeEntry> entries;
  uint64_t total = 0;        // the open sum at the close, hundredths
  uint8_t closing_key = 0;   // KEY_CLOSE or KEY_CLOSE_ALT (KEY_CLOSE for a copy)
  int64_t closed_at_ms = 0;  // when the close (or copy) request came
  bool copy = false;         // a copy: entries and total are those of the last closed receipt
};

}  // namespace kestovar
