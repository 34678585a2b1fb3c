#pragma once
// Amounts, payments, percentages and deductions.
#include <cstdint>
#include <string_view>

#include "link/context.h"

namespace kestovar {

// Keys an amount in hundredths, finished with KEY_CLOSE_ALT while PaymentFlag, else KEY_AMOUNT;
// ErrorFlag := the exchange failed; then Pause(100).
void EnterAmount(Context& ctx, uint32_t amount);

// A payment line "#PY...": every digit after position 3 forms the amount paid.
void ApplyPayment(Context& ctx, std::string_view line);

// True when ApplyPayment of `line` would key a part payment (an amount paid below ReceiptTotal,
// ended with KEY_CLOSE_ALT), which no clearing of the register voids; false for any other line,
// one it would refuse included. Sends nothing.
bool KeysPartPayment(const State& state, std::string_view line);

// A percentage line "#-%pp": the register applies it (article mode of register i) and
// ReceiptTotal follows its sum, or it is taken off ReceiptTotal by calculation (sum mode). In
// article mode a failed request with no change of the sum sets LineFailureHidden.
void ApplyPercent(Context& ctx, std::string_view line, int i);

// A deduction line: the digit run from position 3 taken off ReceiptTotal, never below 0.
void ApplyDeduction(Context& ctx, std::string_view line);

}  // namespace kestovar
