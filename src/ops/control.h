#pragma once
// Framing a receipt on the register: lock, close, cancel what is open, clear, copy.
#include <cstdint>
#include <string>

#include "link/context.h"

namespace kestovar {

// Locks the current register's keyboard; returns the exchange's result code.
uint8_t LockKeyboard(Context& ctx);

// Closes the receipt (KEY_CLOSE_ALT when PaymentFlag, else KEY_CLOSE) and resets ArticleNumber.
// ErrorFlag := the exchange failed, or the reply's digits 11..14 read "not F, F, F, F" (a
// refusal, also counted in FailedRequests).
// The reply's address and command bytes are not looked at. Returns the exchange's result code
// (the cycle judges a failed exchange by the register's sum).
uint8_t CloseReceipt(Context& ctx);

// Clears what is open on the register (KEY_CLEAR until the sum is 0, at most 255 presses, the
// lock re-sent every 20 presses when Registers[i].LockKeyBord), closes the receipt and pauses
// 4000 (Dalas) or 1000 ms. Returns at once with ErrorFlag set when a sum query fails, the first
// or one after a clear, without closing what is left open.
void CancelOpenReceipt(Context& ctx, int i);

// The line "#VD": KEY_CLEAR, Pause(250), ReceiptTotal := the register's sum. Sets
// LineFailureHidden when a request failed since the reading began or its last "#VD0", the
// clear itself included.
void ClearAndResync(Context& ctx);

// Prints a copy of the last receipt (digit 1, KEY_CLOSE) and pauses 3000 ms.
void PrintCopy(Context& ctx);

}  // namespace kestovar
