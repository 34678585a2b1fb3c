#include "ops/amounts.h"

#include <string>
#include <vector>

#include "config/checked.h"
#include "config/errors.h"
#include "link/frame.h"
#include "link/transact.h"
#include "ops/codes.h"
#include "ops/number.h"
#include "ops/queries.h"

namespace kestovar {

namespace {

constexpr size_t kPaymentLineMax = 255;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The keys of an amount: the decimal point and two decimals are always keyed.
std::vector<uint8_t> AmountKeys(uint32_t amount, uint8_t final_key) {
  std::string s = std::to_string(amount);
  if (s.size() == 1) s = "0" + s;
  std::vector<uint8_t> keys;
  for (size_t k = 0; k < s.size(); ++k) {
    if (k == s.size() - 2) keys.push_back(KEY_POINT);
    keys.push_back(DigitKey(s[k]));
  }
  keys.push_back(final_key);
  return keys;
}

// t x p / 100 rounded to the nearest whole number, ties to even.
int64_t PercentOf(int64_t t, int64_t p) {
  const int64_t x = t * p;  // |t| < 2^32 and |p| < 100: no overflow
  int64_t q = x / 100;
  int64_t r = x % 100;  // same sign as x
  if (r < 0) {
    r += 100;
    --q;
  }
  if (r > 50 || (r == 50 && (q & 1) != 0)) ++q;
  return q;
}

// Every digit after position 3 of a payment line, in order.
std::string PaymentDigits(std::string_view line) {
  std::string digits;
  for (size_t k = 3; k < line.size(); ++k) {
    if (IsDigit(line[k])) digits += line[k];
  }
  return digits;
}

}  // namespace

void EnterAmount(Context& ctx, uint32_t amount) {
  const uint8_t final_key = ctx.state.PaymentFlag ? KEY_CLOSE_ALT : KEY_AMOUNT;
  std::string frame = RequestHead(ctx.state.CurrentAddress) + KeyPressBody(AmountKeys(amount, final_key));
  ctx.state.ErrorFlag = Transact(ctx, frame) != kTransactOk;
  Pause(ctx, 100);
}

void ApplyPayment(Context& ctx, std::string_view line) {
  State& st = ctx.state;
  Pause(ctx, 200);
  if (line.size() > kPaymentLineMax) throw RangeError();
  const auto paid = static_cast<uint32_t>(StrToInt(PaymentDigits(line)));  // digits only: never negative
  if (paid > st.ReceiptTotal) {
    EnterAmount(ctx, paid - st.ReceiptTotal);
    st.ReceiptTotal = paid;
    st.PaymentFlag = true;
  } else if (paid == st.ReceiptTotal) {
    st.PaymentFlag = true;
  } else {
    st.PaymentFlag = true;
    EnterAmount(ctx, paid);
    st.ReceiptTotal -= paid;
    st.PaymentFlag = false;
  }
}

bool KeysPartPayment(const State& state, std::string_view line) {
  if (line.size() > kPaymentLineMax) return false;
  try {
    const auto paid = static_cast<uint32_t>(StrToInt(PaymentDigits(line)));
    return paid < state.ReceiptTotal;
  } catch (const ContentError&) {
    return false;  // ApplyPayment raises it, keying nothing
  }
}

void ApplyPercent(Context& ctx, std::string_view line, int i) {
  State& st = ctx.state;
  if (st.Registers[i].Artik) {
    Pause(ctx, 500);
    const uint32_t before = ReadReceiptSum(ctx);
    if (line.size() < 5) throw RangeError();
    std::string frame = RequestHead(st.CurrentAddress) +
                        KeyPressBody({KEY_ADJUST, static_cast<uint8_t>(line[3]),
                                      static_cast<uint8_t>(line[4]), KEY_PERCENT});
    const uint8_t result = Transact(ctx, frame);  // its effect shows in the two sums
    Pause(ctx, 300);
    const uint32_t after = ReadReceiptSum(ctx);
    // The total follows the register's change: a percentage lost on the way shows as none.
    if (result != kTransactOk && after == before) st.LineFailureHidden = true;
    const uint32_t drop = CheckedSub(before, after);
    st.ReceiptTotal = CheckedSub(st.ReceiptTotal, drop);
  } else {
    if (line.size() < 5) throw RangeError();
    const int64_t t = st.ReceiptTotal;
    const int32_t p = StrToInt(line.substr(3, 2));
    st.ReceiptTotal = Narrow<uint32_t>(t - PercentOf(t, p));
  }
}

void ApplyDeduction(Context& ctx, std::string_view line) {
  std::string digits(1, line[2]);
  // The position is counted in 8 bits: a run that reaches position 255 leaves its range.
  for (size_t pos = 4; pos <= line.size() && IsDigit(line[pos - 1]); ++pos) {
    if (pos >= 255) throw RangeError();
    digits += line[pos - 1];
  }
  const auto v = static_cast<uint32_t>(StrToInt(digits));
  State& st = ctx.state;
  st.ReceiptTotal = v >= st.ReceiptTotal ? 0 : st.ReceiptTotal - v;
}

}  // namespace kestovar
