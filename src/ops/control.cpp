#include "ops/control.h"

#include "config/checked.h"
#include "link/frame.h"
#include "link/transact.h"
#include "ops/codes.h"
#include "ops/queries.h"

namespace kestovar {

namespace {

// Sends one request to the current register; returns the result code, the reply in *reply.
uint8_t Send(Context& ctx, const std::string& body, std::string* reply = nullptr) {
  std::string frame = RequestHead(ctx.state.CurrentAddress) + body;
  const uint8_t result = Transact(ctx, frame);
  if (reply != nullptr) *reply = std::move(frame);
  return result;
}

bool IsF(const std::string& text, size_t digit) { return digit <= text.size() && text[digit - 1] == 'F'; }

}  // namespace

uint8_t LockKeyboard(Context& ctx) { return Send(ctx, HexByte(CMD_LOCK) + "0101"); }

uint8_t CloseReceipt(Context& ctx) {
  ctx.state.ArticleNumber = 0;
  std::string reply;
  const uint8_t result = Send(ctx, KeyPressBody({ctx.state.PaymentFlag ? KEY_CLOSE_ALT : KEY_CLOSE}), &reply);
  if (result != kTransactOk) {
    ctx.state.ErrorFlag = true;
  } else {
    // Judged by its data alone: registers differ in the address and command bytes they answer
    // with. A refusal is 0x?F 0xFF (digit 11 not F, digits 12..14 F).
    ctx.state.ErrorFlag = !IsF(reply, 11) && IsF(reply, 12) && IsF(reply, 13) && IsF(reply, 14);
    if (ctx.state.ErrorFlag) ctx.state.FailedRequests = CheckedAdd<uint64_t>(ctx.state.FailedRequests, 1);
  }
  return result;
}

void CancelOpenReceipt(Context& ctx, int i) {
  uint32_t sum = ReadReceiptSum(ctx);
  if (ctx.state.ErrorFlag) return;
  uint8_t presses = 0;
  while (sum != 0) {
    presses = CheckedAdd<uint8_t>(presses, 1);
    Send(ctx, KeyPressBody({KEY_CLEAR}));
    Pause(ctx, 400);
    sum = ReadReceiptSum(ctx);
    // No answer is not a sum of 0: closing now would register what is still open.
    if (ctx.state.ErrorFlag) return;
    if (presses % 20 == 0 && ctx.state.Registers[i].LockKeyBord) LockKeyboard(ctx);
  }
  CloseReceipt(ctx);
  Pause(ctx, ctx.state.Current().Dalas ? 4000 : 1000);
}

void ClearAndResync(Context& ctx) {
  Send(ctx, KeyPressBody({KEY_CLEAR}));
  // From here the total follows the register's sum: a line lost before would no longer show,
  // nor a clear that voided nothing.
  if (ctx.state.FailedRequests != ctx.state.FailedAtRestart) ctx.state.LineFailureHidden = true;
  Pause(ctx, 250);
  ctx.state.ReceiptTotal = ReadReceiptSum(ctx);
}

void PrintCopy(Context& ctx) {
  Send(ctx, KeyPressBody({DigitKey('1'), KEY_CLOSE}));
  Pause(ctx, 3000);
}

}  // namespace kestovar
