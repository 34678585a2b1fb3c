/*
 * Maps register numbers 1..10 to array slots 0..9; 0 and 11 throw before the array is touched.
 */
#include "config/state.h"

#include "config/errors.h"

namespace kestovar {

KAP& RegisterTable::operator[](int i) {
  if (i < 1 || i > 10) throw RangeError();
  return regs_[static_cast<size_t>(i - 1)];
}

const KAP& RegisterTable::operator[](int i) const {
  if (i < 1 || i > 10) throw RangeError();
  return regs_[static_cast<size_t>(i - 1)];
}

}  // namespace kestovar
