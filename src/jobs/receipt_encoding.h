#pragma once
// Receipt files written in UTF-8: the decoding into the Windows-1251 bytes every rule of the
// reading works on, piece by piece as the file is read, and where in the file a fault lies.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/errors.h"
#include "config/state.h"
#include "platform/files.h"
#include "platform/stop.h"

namespace kestovar {

// A receipt file whose UTF-8 cannot become Windows-1251: an invalid sequence, or a character the
// code page cannot hold. A content error: the file is held back until it changes.
class EncodingError : public ContentError {
 public:
  using ContentError::ContentError;
};

// What stops a UTF-8 file from being decoded, at its first place.
struct Utf8Fault {
  enum Kind {
    kInvalid,  // not UTF-8: a stray or missing continuation byte, an overlong form, a surrogate,
               // a value above U+10FFFF, or a sequence cut off by the end of the file
    kUnheld,   // a valid character Windows-1251 has no byte for
  };
  Kind kind = kInvalid;
  uint64_t offset = 0;   // of the sequence's first byte in the file
  char32_t character = 0;  // kUnheld: the character
};

// UTF-8 decoded into Windows-1251, in place, chunk after chunk of one file from its start. A
// leading byte-order mark is dropped. A sequence cut by the end of a chunk is finished by the
// next one.
class Utf8ToWindows1251 {
 public:
  // stop_at_unheld false: a character without a Windows-1251 byte is only noted (unheld()) and
  // decoding goes on, so the whole file can be judged valid UTF-8 or not.
  explicit Utf8ToWindows1251(bool stop_at_unheld) : stop_at_unheld_(stop_at_unheld) {}

  // Decodes the next n bytes of the file, held at buf, into buf; returns the count of decoded
  // bytes now at its start (never more than n). Once a fault stops it (fault()), nothing more is
  // decoded and 0 is returned.
  size_t Decode(uint8_t* buf, size_t n);

  // The end of the file: a sequence still open is invalid.
  void End();

  // The fault that stopped the decoding; nullopt while none has.
  const std::optional<Utf8Fault>& fault() const { return fault_; }
  // The first character without a Windows-1251 byte, when not stopping at it.
  const std::optional<Utf8Fault>& unheld() const { return unheld_; }
  // True once a multi-byte sequence was decoded (the byte-order mark counts).
  bool multibyte_seen() const { return multibyte_; }

 private:
  // Takes one byte that is not ASCII, or any byte while a sequence is open. False: a fault.
  bool Take(uint8_t b, uint8_t* out, size_t* w, uint64_t at);
  // A sequence that cannot be UTF-8, beginning at `at`.
  void Invalid(uint64_t at);

  bool stop_at_unheld_;
  uint64_t offset_ = 0;     // of the next byte in the file
  int pending_ = 0;         // continuation bytes still wanted
  char32_t code_ = 0;       // the character so far
  char32_t least_ = 0;      // the least character this sequence's length may carry
  uint64_t started_ = 0;    // offset of the open sequence's first byte
  bool multibyte_ = false;
  std::optional<Utf8Fault> fault_;
  std::optional<Utf8Fault> unheld_;
};

// The place of a byte of a receipt file as its reading counts it: the line (from 1, a line ends
// at LF) and the character within it (from 1; CRs, dropped from every line, and the byte-order
// mark are no characters).
struct TextPlace {
  long line = 1;
  long column = 1;
};

// Where the byte at `offset` lies in the file `in`, read again from its start; nullopt when an
// end mark (Ctrl-Z at the start of a line) comes before it, so the reading never gets there, or
// the file cannot be read that far. `utf8`: columns count UTF-8 characters, else bytes. The
// bytes before `offset` are taken to be valid UTF-8 (a fault is the first of its file). When
// given, *bytes_there gets the file's first few bytes from `offset` on.
std::optional<TextPlace> PlaceInFile(FileReader& in, uint64_t offset, bool utf8,
                                     std::string* bytes_there = nullptr);

// The operator's words for a fault at `place`: "column 7: ..."; `bytes` are the file's bytes
// from the fault on (shown for an invalid sequence).
std::string DescribeFault(const Utf8Fault& fault, const TextPlace& place, const std::string& bytes);

// Raises the EncodingError of `fault`, placed by reading `in` again (PlaceInFile); *line is set
// to its line. Where it cannot be placed, it is put at *line as it stands.
[[noreturn]] void RaiseEncodingFault(FileReader& in, const Utf8Fault& fault, long* line);

// How a receipt file is to be read, judged from the whole of it before anything is sent.
enum class TextJudgement {
  kAsStored,    // its bytes as stored
  kUtf8,        // decoded from UTF-8 (Utf8ToWindows1251, stopping at any fault)
  kUnreadable,  // a read failed, or it could not be read again from its start
  kTooLarge,    // it holds more than `bound` bytes
};

// Reads `in` from its start to its end and judges it under `encoding` (kWindows1251 is never
// read: as stored): utf-8 decodes it; auto decodes a file that is valid UTF-8 holding a
// multi-byte sequence, and takes any other as stored. What comes after an end mark is never
// read, so it decides nothing. Leaves `in` at its start again. Raises EncodingError (*line set
// to its line) when the file is to be decoded but cannot be, and StopRequested between chunks
// when `stop` asks. `bound` 0: no bound.
TextJudgement JudgeText(FileReader& in, ReceiptEncoding encoding, uint64_t bound,
                        const StopSignal& stop, long* line);

}  // namespace kestovar
