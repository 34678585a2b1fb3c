#pragma once
// The register model's receipt: the articles programmed since the last close, the lines of the
// open receipt with its sum, and the tape of closed receipts. Knows the key sequences a cashier
// (or the driver) types; anything else is refused and changes nothing.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "link/frame.h"
#include "tape.h"

namespace kestovar {

// An article as programmed by an article request.
struct ProgrammedArticle {
  uint16_t number = 0;
  uint32_t price = 0;     // hundredths
  uint32_t quantity = 0;  // thousandths, as programmed (a sale uses the quantity keyed)
  std::string name;       // 12 bytes, register code page
  uint8_t codes[4] = {};  // data bytes 11, 12, 29, 30, passed through
};

class ReceiptBook {
 public:
  // Programs the article described by an article request's data (35 bytes: number 1-2, price
  // 3-6, quantity 7-10, codes 11-12, name 17-28, codes 29-30). Shorter data programs nothing
  // and gives false.
  bool ProgramArticle(const Bytes& data);

  // Adds a text line (the text request's data; trailing spaces trimmed) to the open receipt.
  void AddText(const Bytes& data);

  // True when `keys` (the key codes after N) is KEY_CLOSE or KEY_CLOSE_ALT alone.
  static bool IsClose(const Bytes& keys);

  // Carries out one key sequence at now_ms; false when it is refused (malformed, an article not
  // programmed since the last close, arithmetic out of range), in which case nothing changed.
  bool PressKeys(const Bytes& keys, int64_t now_ms);

  // The open receipt's sum in hundredths (never below 0).
  uint64_t sum() const { return sum_; }
  // The open receipt's lines, in order.
  const std::vector<TapeEntry>& entries() const { return entries_; }
  // Closed receipts and copy markers, oldest first.
  const std::vector<TapeReceipt>& tape() const { return tape_; }
  // Copies printed (digit 1, KEY_CLOSE).
  uint64_t copies() const { return copies_; }
  // The articles programmed since the last close, by number.
  const std::map<uint16_t, ProgrammedArticle>& articles() const { return articles_; }

 private:
  bool Sale(const Bytes& keys);
  bool Amount(const Bytes& keys, bool payment);
  bool Percent(const Bytes& keys);
  void Void();
  void Close(uint8_t key, int64_t now_ms);
  void Copy(int64_t now_ms);

  std::map<uint16_t, ProgrammedArticle> articles_;
  std::vector<TapeEntry> entries_;
  uint64_t sum_ = 0;
  std::vector<TapeReceipt> tape_;
  uint64_t copies_ = 0;
};

}  // namespace kestovar
