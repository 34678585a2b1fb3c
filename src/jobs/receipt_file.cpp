#include "jobs/receipt_file.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "config/checked.h"
#include "config/errors.h"
#include "jobs/line_dispatch.h"
#include "jobs/receipt_encoding.h"
#include "ops/amounts.h"
#include "ops/text.h"
#include "platform/files.h"

namespace kestovar {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kCtrlZ = 0x1A;
// The register's sum query shows sums from here on as an empty receipt (see ReadReceiptSum).
constexpr uint32_t kFirstUnseenSum = 0xF0000000;

// One line as it is being read: its first kKeptLineBytes bytes and its true length.
class LineBuffer {
 public:
  void Add(uint8_t b) {
    if (length_ < kKeptLineBytes) kept_[length_] = static_cast<char>(b);
    length_ = CheckedAdd<uint64_t>(length_, 1);
  }
  void Reset() {
    length_ = 0;
    ended_text_ = false;
  }
  bool empty() const { return length_ == 0; }
  uint64_t length() const { return length_; }
  std::string_view kept() const {
    return {kept_.data(), length_ < kKeptLineBytes ? static_cast<size_t>(length_) : kKeptLineBytes};
  }
  // A Ctrl-Z inside the line: the rest up to the line end is skipped.
  bool ended_text() const { return ended_text_; }
  void EndText() { ended_text_ = true; }

 private:
  std::array<char, kKeptLineBytes> kept_{};
  uint64_t length_ = 0;
  bool ended_text_ = false;
};

}  // namespace

ReadEnd ReadReceiptFile(Context& ctx, const std::string& path, long* line_number,
                        long* lines_handed, std::optional<FileStamp>* opened) {
  return ReadReceiptFrom(ctx, ctx.files.OpenRead(path), line_number, lines_handed, opened);
}

ReadEnd ReadReceiptFrom(Context& ctx, std::unique_ptr<FileReader> reader, long* line_number,
                        long* lines_handed, std::optional<FileStamp>* opened, LineHooks* hooks) {
  long unused = 0;
  long& number = line_number != nullptr ? *line_number : unused;
  number = 0;
  long unused_count = 0;
  long& handed = lines_handed != nullptr ? *lines_handed : unused_count;
  handed = 0;
  if (opened != nullptr) opened->reset();
  const uint64_t bound = ctx.state.MaxReceiptBytes;
  long last_line = 0;  // the last line carried out
  const bool article_mode = ctx.state.Current().Artik;

  // `reader` is held until the function returns, so the file stays open through every operation
  // its lines cause, the final amount included.
  bool whole = reader != nullptr;
  if (reader != nullptr) {
    if (opened != nullptr) *opened = reader->Stamp();
    if (bound != 0 && reader->Stamp().size > bound) return ReadEnd::kTooLarge;
    // How its text is read is judged from the whole file, before any of its lines is sent.
    std::optional<Utf8ToWindows1251> decoder;
    switch (JudgeText(*reader, ctx.state.Current().Encoding, bound, ctx.stop, &number)) {
      case TextJudgement::kAsStored: break;
      case TextJudgement::kUtf8: decoder.emplace(true); break;
      case TextJudgement::kUnreadable: return ReadEnd::kUnreadable;
      case TextJudgement::kTooLarge: return ReadEnd::kTooLarge;
    }
    uint64_t read_bytes = 0;
    std::vector<uint8_t> chunk(kChunkBytes);
    LineBuffer line;
    long at = 1;  // the line being read
    // Each line is carried out once the next has begun, so the last is known as the last.
    LineBuffer pending;
    long pending_at = 0;
    bool end_mark = false;
    auto carry_out = [&](bool last) {
      number = pending_at;
      last_line = pending_at;
      handed = CheckedAdd<long>(handed, 1);
      if (last && hooks != nullptr && hooks->before_last_text_line && IsTextLineStart(pending.kept())) {
        hooks->before_last_text_line();
      }
      DispatchLine(ctx, pending.kept(), pending.length(), article_mode, hooks);
      pending_at = 0;
    };
    auto finish_line = [&] {
      if (!line.empty()) {
        if (pending_at != 0) carry_out(false);
        pending = line;
        pending_at = at;
      }
      line.Reset();
    };
    while (!end_mark) {
      if (ctx.stop.Requested()) throw StopRequested();
      long got = reader->Read(chunk.data(), chunk.size());
      if (got < 0) whole = false;
      if (got == 0 && decoder) {
        decoder->End();
        if (decoder->fault()) RaiseEncodingFault(*reader, *decoder->fault(), &number);
      }
      if (got <= 0) break;  // the end, or a read error, which ends the file here
      // A file that grows while it is read is cut off at the bound, not followed for minutes.
      read_bytes = CheckedAdd<uint64_t>(read_bytes, static_cast<uint64_t>(got));
      if (bound != 0 && read_bytes > bound) return ReadEnd::kTooLarge;
      if (decoder) got = static_cast<long>(decoder->Decode(chunk.data(), static_cast<size_t>(got)));
      for (long k = 0; k < got; ++k) {
        const uint8_t b = chunk[static_cast<size_t>(k)];
        if (b == kLf) {
          finish_line();
          at = CheckedAdd<long>(at, 1);
        } else if (b == kCr || line.ended_text()) {
          // A CR before an LF is part of the line end and a lone CR is dropped: either way no CR
          // belongs to a line, which also holds when CR and LF fall into different chunks.
        } else if (b == kCtrlZ) {
          if (line.empty()) {
            end_mark = true;
            break;
          }
          line.EndText();
        } else {
          line.Add(b);
        }
      }
      // Judged valid at the start, it changed since: what follows cannot be read.
      if (!end_mark && decoder && decoder->fault()) {
        RaiseEncodingFault(*reader, *decoder->fault(), &number);
      }
    }
    if (!end_mark) finish_line();  // a last line without a line end
    // The last of a file read whole is told as the last.
    if (pending_at != 0) carry_out(whole);
  }
  // What was not read cannot be judged by its total: the caller must not close the receipt.
  if (!whole) return ReadEnd::kUnreadable;

  if (!article_mode && ctx.state.ReceiptTotal != 0) {
    if (ctx.state.ReceiptTotal >= kFirstUnseenSum) {
      // Keyed, it could never be reconciled and would stay open on the register unseen by the
      // sum query: the file's lines add up to what no receipt can hold.
      number = last_line;
      throw RangeError();
    }
    number = 0;
    if (hooks != nullptr) hooks->only_text = false;
    EnterAmount(ctx, ctx.state.ReceiptTotal);
  }
  return ReadEnd::kWhole;
}

}  // namespace kestovar
