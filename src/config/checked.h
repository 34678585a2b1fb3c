#pragma once
// Whole-number arithmetic that never wraps. Sums, differences and products that leave their type
// raise OverflowError; a value stored into a narrower field that cannot hold it raises RangeError.
#include <concepts>
#include <limits>
#include <utility>

#include "config/errors.h"

namespace kestovar {

// a + b in T; OverflowError when the result does not fit T.
template <std::integral T>
T CheckedAdd(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) throw OverflowError();
  return r;
}

// a - b in T; OverflowError when the result does not fit T (for unsigned T: below zero).
template <std::integral T>
T CheckedSub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) throw OverflowError();
  return r;
}

// a * b in T; OverflowError when the result does not fit T.
template <std::integral T>
T CheckedMul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) throw OverflowError();
  return r;
}

// v stored into a field of type T; RangeError when T cannot hold it.
template <std::integral T, std::integral V>
T Narrow(V v) {
  if (!std::in_range<T>(v)) throw RangeError();
  return static_cast<T>(v);
}

}  // namespace kestovar
