#include "jobs/line_dispatch.h"

#include "link/transact.h"
#include "ops/amounts.h"
#include "ops/control.h"
#include "ops/sales.h"
#include "ops/text.h"

namespace kestovar {

namespace {

constexpr uint64_t kSaleLineMin = 38;
constexpr uint64_t kHashLineMin = 3;
constexpr int64_t kRestartWaitMs = 2700;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters 2 and 3 of a line known to be at least 3 long.
bool KindIs(std::string_view kept, std::string_view two) { return kept.substr(1, 2) == two; }

}  // namespace

void DispatchLine(Context& ctx, std::string_view kept, uint64_t length, bool article_mode,
                  LineHooks* hooks) {
  // Every test below looks at the first 38 bytes at most, or asks whether the line is longer
  // than 255 (a kept view of 256 bytes says so), so the kept bytes judge a line as its whole would.
  if (length >= kSaleLineMin && IsDigit(kept[0])) {
    if (hooks != nullptr) hooks->only_text = false;
    if (article_mode) {
      SellArticle(ctx, kept);
    } else {
      AddSaleToTotal(ctx, kept);
    }
    return;
  }
  if (IsTextLineStart(kept)) {
    PrintTextLine(ctx, kept);
    return;
  }
  if (length < kHashLineMin || kept[0] != '#') return;
  if (hooks != nullptr) hooks->only_text = false;  // every line from here on changes a total
  const int index = ctx.state.CurrentIndex;
  if (KindIs(kept, "-%")) {
    ApplyPercent(ctx, kept, index);
  } else if (article_mode) {
    if (length == 3 && kept == "#VD") {
      ClearAndResync(ctx);
    } else if (length == 4 && kept == "#VD0") {
      RestartReceipt(ctx);
    } else if (KindIs(kept, "PY")) {
      if (hooks != nullptr && hooks->before_part_payment && KeysPartPayment(ctx.state, kept)) {
        hooks->before_part_payment();
      }
      ApplyPayment(ctx, kept);
    }
  } else if (IsDigit(kept[2])) {
    ApplyDeduction(ctx, kept);
  }
}

void RestartReceipt(Context& ctx) {
  State& st = ctx.state;
  CancelOpenReceipt(ctx, st.CurrentIndex);
  // What came before is cancelled: its failures no longer matter.
  st.FailedAtRestart = st.FailedRequests;
  st.LineFailureHidden = false;
  WaitSince(ctx, st.Current().StartTime, kRestartWaitMs);
  st.ReceiptTotal = 0;
  ctx.files.Delete(st.Current().Path + "Bufer.dat");  // a missing file is fine
}

}  // namespace kestovar
