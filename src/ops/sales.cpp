#include "ops/sales.h"

#include <string>
#include <vector>

#include "config/checked.h"
#include "link/frame.h"
#include "link/transact.h"
#include "ops/codes.h"
#include "ops/number.h"
#include "ops/u128.h"

namespace kestovar {

namespace {

using u128 = U128;

// The fields of a sale line, positions counted from 1.
struct SaleFields {
  std::string name;  // 5-16, in the register's code page
  uint32_t price = 0;     // 17-24, hundredths
  uint32_t quantity = 0;  // 25-32, thousandths
  uint8_t code33 = 0, code34 = 0, code36 = 0, code38 = 0;
};

std::string_view Field(std::string_view line, size_t pos, size_t width) {
  return line.substr(pos - 1, width);
}

uint32_t NotNegative(std::string_view field) { return Narrow<uint32_t>(StrToInt(field)); }
uint8_t Code(std::string_view field) { return Narrow<uint8_t>(StrToInt(field)); }

SaleFields ReadPriceAndQuantity(std::string_view line) {
  SaleFields f;
  f.price = NotNegative(Field(line, 17, 8));
  f.quantity = NotNegative(Field(line, 25, 8));
  return f;
}

void AppendDigits(std::vector<uint8_t>& keys, const std::string& digits) {
  for (char c : digits) keys.push_back(DigitKey(c));
}

// Quantity (only when not one whole unit), article number, KEY_ARTICLE.
std::vector<uint8_t> SaleKeys(uint32_t quantity, uint8_t article) {
  std::vector<uint8_t> keys;
  if (quantity != 1000) {
    AppendDigits(keys, std::to_string(quantity / 1000));
    if (quantity % 1000 != 0) {
      keys.push_back(KEY_POINT);
      const std::string frac = std::to_string(quantity % 1000);
      AppendDigits(keys, std::string(3 - frac.size(), '0') + frac);
    }
    keys.push_back(KEY_TIMES);
  }
  AppendDigits(keys, std::to_string(article));
  keys.push_back(KEY_ARTICLE);
  return keys;
}

int BitLength(u128 v) {
  int n = 0;
  while (v != u128(0)) {
    v >>= 1;
    ++n;
  }
  return n;
}

// v / 2^shift rounded to the nearest whole number, ties to even.
u128 ShiftRoundEven(u128 v, int shift) {
  if (shift <= 0) return v << -shift;
  const u128 q = v >> shift;
  const u128 rem = v - (q << shift);
  const u128 half = u128(1) << (shift - 1);
  return (rem > half || (rem == half && (q & u128(1)) != u128(0))) ? q + u128(1) : q;
}

// A positive number m x 2^exp with a significand of at most 64 bits.
struct Extended {
  u128 m;
  int exp;
};

// Rounds m x 2^exp to 64 significant bits, ties to even.
Extended RoundTo64(u128 m, int exp) {
  const int excess = BitLength(m) - 64;
  if (excess <= 0) return {m, exp};
  u128 r = ShiftRoundEven(m, excess);
  exp += excess;
  if (BitLength(r) > 64) {  // the rounding carried into a 65th bit
    r >>= 1;
    ++exp;
  }
  return {r, exp};
}

}  // namespace

uint64_t SumModeLineValue(uint32_t price, uint32_t quantity) {
  if (price == 0 || quantity == 0) return 0;
  // q := quantity / 1000 with 64 significant bits: scale the quotient to 66 bits first, so the
  // division leaves enough bits to round the exact value once.
  const int scale = 66 - BitLength(quantity) + 10;
  const u128 scaled = u128(quantity) << scale;
  uint32_t rem = 0;
  u128 qm = scaled.DivSmall(1000, &rem);
  // Fold the remainder into a sticky bit so the next rounding sees "above a tie" when it was.
  qm = (qm << 1) | u128(rem != 0 ? 1 : 0);
  const Extended q = RoundTo64(qm, -scale - 1);
  // p := price x q, again with 64 significant bits (the exact product has at most 96 bits).
  // q.m has at most 64 significant bits.
  const Extended p = RoundTo64(u128::Mul64(price, static_cast<uint64_t>(q.m)), q.exp);
  // v := p rounded to a whole number, ties to even.
  return static_cast<uint64_t>(ShiftRoundEven(p.m, -p.exp));
}

void SellArticle(Context& ctx, std::string_view line) {
  State& st = ctx.state;
  if (st.ArticleNumber == 255) throw RangeError();
  st.ArticleNumber = CheckedAdd<uint8_t>(st.ArticleNumber, 1);

  SaleFields f;
  f.name = ToDeviceText(Field(line, 5, 12));
  const SaleFields pq = ReadPriceAndQuantity(line);
  f.price = pq.price;
  f.quantity = pq.quantity;
  f.code33 = Code(Field(line, 33, 1));
  f.code34 = Code(Field(line, 34, 2));
  f.code36 = Code(Field(line, 36, 2));
  f.code38 = Code(Field(line, 38, 1));

  std::string article = RequestHead(st.CurrentAddress) + HexByte(CMD_ARTICLE) + HexByte(35) +
                        Hex16(st.ArticleNumber) + Hex32(f.price) + Hex32(f.quantity) +
                        HexByte(f.code34) + HexByte(f.code33) + Hex32(0) + HexOfText(f.name) +
                        HexByte(f.code38) + HexByte(f.code36) + HexByte(0x10) + Hex32(0);
  Pause(ctx, 85);
  Transact(ctx, article);  // not looked at here; a failure shows in the failure count

  std::string sale = RequestHead(st.CurrentAddress) + KeyPressBody(SaleKeys(f.quantity, st.ArticleNumber));
  const bool odd_quantity = f.quantity < 1000 || f.quantity >= 10000;
  Pause(ctx, f.quantity == 1000 ? 100 : 250);
  if (odd_quantity) Pause(ctx, 200);
  st.ErrorFlag = Transact(ctx, sale) != kTransactOk;

  // The product is held in a signed 32-bit number.
  const auto product = CheckedMul<int32_t>(static_cast<int32_t>(f.price), static_cast<int32_t>(f.quantity));
  const uint32_t value = (static_cast<uint32_t>(product) + 500) / 1000;
  st.ReceiptTotal = Narrow<uint32_t>(uint64_t{st.ReceiptTotal} + value);
  if (odd_quantity) Pause(ctx, 150);
}

void AddSaleToTotal(Context& ctx, std::string_view line) {
  const SaleFields f = ReadPriceAndQuantity(line);
  ctx.state.ReceiptTotal =
      Narrow<uint32_t>(uint64_t{ctx.state.ReceiptTotal} + SumModeLineValue(f.price, f.quantity));
}

}  // namespace kestovar
