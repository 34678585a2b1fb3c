#pragma once
// Sale lines: programmed and sold as an article (article mode) or only summed (sum mode).
#include <cstdint>
#include <string_view>

#include "link/context.h"

namespace kestovar {

// Article mode: takes the next ArticleNumber (RangeError past 255), reads the fields (errors
// before anything is sent), programs the article, sells it with one key request (ErrorFlag :=
// its outcome) and adds (price x quantity + 500) div 1000 to ReceiptTotal (OverflowError when the
// product exceeds 2^31 - 1, RangeError when the total leaves 32 bits; both after the requests).
void SellArticle(Context& ctx, std::string_view line);

// Sum mode: adds price x quantity / 1000, rounded as the 64-bit-significand arithmetic rounds it,
// to ReceiptTotal (RangeError when the total leaves 32 bits). Sends nothing.
void AddSaleToTotal(Context& ctx, std::string_view line);

// The sum-mode line value: quantity / 1000, times price, each rounded to a 64-bit significand
// half to even, then rounded to a whole number half to even. Exact integer arithmetic.
uint64_t SumModeLineValue(uint32_t price, uint32_t quantity);

}  // namespace kestovar
