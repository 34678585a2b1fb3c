/*
 * Turns UTF-8 receipt text into Windows-1251 and reports where it cannot. Decode copies ASCII in
 * blocks and passes other bytes to Take, which builds each character in member state; chunks must
 * therefore arrive in file order, with End after the last. JudgeText runs a trial decode over the
 * whole file and discards the output, keeping only the faults and whether a multi-byte sequence
 * appeared. Faults carry byte offsets, which PlaceInFile turns into a line and column by rereading
 * the file, so it moves the reader's position.
 */
#include "jobs/receipt_encoding.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "link/cp1251.h"

namespace kestovar {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kCtrlZ = 0x1A;
constexpr char32_t kByteOrderMark = 0xFEFF;
constexpr size_t kPlaceChunk = 64 * 1024;

bool Continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Working in place is possible because w never passes r: a sequence of two to four bytes yields at
// most one byte. On a fault, the bytes decoded before it in this chunk are still returned; only
// later calls give 0.
size_t Utf8ToWindows1251::Decode(uint8_t* buf, size_t n) {
  if (fault_) return 0;
  size_t r = 0;
  size_t w = 0;
  while (r < n) {
    if (pending_ == 0) {
      // Runs of ASCII, by far most of a receipt, 32 bytes at a time.
      while (n - r >= 32) {
        uint64_t words[4];
        std::memcpy(words, buf + r, 32);
        if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
        // Once a sequence has shrunk, source and target can lie less than 32 bytes apart and
        // overlap, hence memmove.
        if (w != r) std::memmove(buf + w, buf + r, 32);
        r += 32;
        w += 32;
      }
      // The block loop may have used up the chunk exactly; buf[r] would then lie past its end.
      if (r == n) break;
      if (buf[r] < 0x80) {
        buf[w++] = buf[r++];
        continue;
      }
    }
    if (!Take(buf[r], buf, &w, offset_ + r)) {
      offset_ += n;
      return w;
    }
    ++r;
  }
  offset_ += n;
  return w;
}

bool Utf8ToWindows1251::Take(uint8_t b, uint8_t* out, size_t* w, uint64_t at) {
  if (pending_ == 0) {
    // C0 and C1 are left out because they could only start overlong forms, and F5 upward because
    // they would exceed U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
      pending_ = 1;
      code_ = b & 0x1F;
      least_ = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      pending_ = 2;
      code_ = b & 0x0F;
      least_ = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      pending_ = 3;
      code_ = b & 0x07;
      least_ = 0x10000;
    } else {
      Invalid(at);  // a stray continuation byte, or a lead byte no character has
      return false;
    }
    started_ = at;
    return true;
  }
  // The fault is placed at the sequence's lead byte, which may lie in an earlier chunk, not at the
  // byte that broke it.
  if (!Continuation(b)) {
    Invalid(started_);
    return false;
  }
  // Each continuation byte adds six bits: D0 90 gives 0x10, then 0x10 << 6 | 0x10 = 0x410, written
  // as the single byte C0.
  code_ = (code_ << 6) | (b & 0x3F);
  if (--pending_ > 0) return true;
  // The lead byte alone does not rule out overlong forms: E0 80 80 yields 0, below the 0x800 that
  // three bytes must reach.
  if (code_ < least_ || code_ > 0x10FFFF || (code_ >= 0xD800 && code_ <= 0xDFFF)) {
    Invalid(started_);  // an overlong form, a surrogate, or beyond Unicode
    return false;
  }
  multibyte_ = true;
  if (code_ == kByteOrderMark && started_ == 0) return true;  // says UTF-8; no character
  if (const std::optional<uint8_t> byte = UnicodeToWindows1251(code_)) {
    out[(*w)++] = *byte;
    return true;
  }
  const Utf8Fault unheld{Utf8Fault::kUnheld, started_, code_};
  if (stop_at_unheld_) {
    fault_ = unheld;
    return false;
  }
  if (!unheld_) unheld_ = unheld;
  return true;
}

void Utf8ToWindows1251::Invalid(uint64_t at) { fault_ = Utf8Fault{Utf8Fault::kInvalid, at, 0}; }

void Utf8ToWindows1251::End() {
  if (!fault_ && pending_ > 0) Invalid(started_);
}

std::optional<TextPlace> PlaceInFile(FileReader& in, uint64_t offset, bool utf8,
                                     std::string* bytes_there) {
  if (!in.Rewind()) return std::nullopt;
  std::vector<uint8_t> chunk(kPlaceChunk);
  TextPlace place;
  long before = 0;        // characters of the line before the byte looked at
  bool line_start = true;  // only CRs since the last LF: a Ctrl-Z here ends the file
  uint64_t at = 0;
  uint8_t head[3] = {0, 0, 0};
  constexpr size_t kShown = 4;
  if (bytes_there != nullptr) bytes_there->clear();
  for (;;) {
    const long got = in.Read(chunk.data(), chunk.size());
    // Reaching the end still succeeds when `offset` is the file's length or fewer than four bytes
    // follow it.
    if (got <= 0) return at >= offset ? std::optional<TextPlace>(place) : std::nullopt;
    for (long k = 0; k < got; ++k, ++at) {
      const uint8_t b = chunk[static_cast<size_t>(k)];
      if (at >= offset) {
        if (bytes_there == nullptr || bytes_there->size() == kShown) return place;
        bytes_there->push_back(static_cast<char>(b));
        continue;
      }
      if (at < 3) head[at] = b;
      if (b == kLf) {
        ++place.line;
        before = 0;
        line_start = true;
      } else if (b == kCr) {
      } else if (b == kCtrlZ && line_start) {
        return std::nullopt;
      } else {
        line_start = false;
        if (!utf8 || !Continuation(b)) ++before;
        // The byte-order mark is no character of the first line.
        if (utf8 && at == 2 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) --before;
      }
      place.column = before + 1;
    }
  }
}

std::string DescribeFault(const Utf8Fault& fault, const TextPlace& place, const std::string& bytes) {
  std::string out = "column " + std::to_string(place.column) + ": ";
  if (fault.kind == Utf8Fault::kUnheld) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(fault.character));
    out += std::string("the character ") + code + " (";
    AppendUtf8(out, fault.character);
    out += ") has no Windows-1251 byte";
  } else {
    out += "not UTF-8 (bytes";
    for (unsigned char c : bytes) {
      char two[4];
      std::snprintf(two, sizeof two, " %02X", c);
      out += two;
    }
    out += ")";
  }
  return out + "; nothing of the file was sent, held back until it changes";
}

void RaiseEncodingFault(FileReader& in, const Utf8Fault& fault, long* line) {
  std::string bytes;
  const std::optional<TextPlace> place = PlaceInFile(in, fault.offset, true, &bytes);
  TextPlace where;
  if (place) {
    where = *place;
    *line = place->line;
  } else {
    where.line = *line;
    where.column = 0;
  }
  throw EncodingError(DescribeFault(fault, where, bytes));
}

TextJudgement JudgeText(FileReader& in, ReceiptEncoding encoding, uint64_t bound,
                        const StopSignal& stop, long* line) {
  if (encoding == ReceiptEncoding::kWindows1251) return TextJudgement::kAsStored;
  // Not stopping at a character Windows-1251 lacks: under auto, an invalid sequence after it
  // still makes the file Windows-1251 text.
  Utf8ToWindows1251 scan(false);
  std::vector<uint8_t> chunk(kPlaceChunk);
  uint64_t read_bytes = 0;
  for (;;) {
    if (stop.Requested()) throw StopRequested();
    const long got = in.Read(chunk.data(), chunk.size());
    if (got < 0) return TextJudgement::kUnreadable;
    if (got == 0) break;
    // Counts the bytes actually read, so a file that grows during the scan is also caught.
    read_bytes += static_cast<uint64_t>(got);
    if (bound != 0 && read_bytes > bound) return TextJudgement::kTooLarge;
    scan.Decode(chunk.data(), static_cast<size_t>(got));
    if (scan.fault()) break;
  }
  scan.End();
  // A fault the reading never reaches, behind an end mark, is none.
  std::optional<Utf8Fault> invalid = scan.fault();
  // Must precede the Rewind below, since placing a fault moves the reader.
  if (invalid && !PlaceInFile(in, invalid->offset, true)) invalid.reset();
  std::optional<Utf8Fault> unheld = scan.unheld();
  if (unheld && !PlaceInFile(in, unheld->offset, true)) unheld.reset();
  if (!in.Rewind()) return TextJudgement::kUnreadable;

  const bool utf8 = encoding == ReceiptEncoding::kUtf8 || (!invalid && scan.multibyte_seen());
  if (!utf8) return TextJudgement::kAsStored;
  // The first fault in the file's order.
  std::optional<Utf8Fault> first = invalid;
  // With an unheld character at offset 10 and an invalid sequence at 40, the one at 10 is raised.
  if (unheld && (!first || unheld->offset < first->offset)) first = unheld;
  if (first) RaiseEncodingFault(in, *first, line);
  return TextJudgement::kUtf8;
}

}  // namespace kestovar
