#include "ledger/judgement.h"

namespace kestovar {

Judgement Judge(const PendingAttempt& a, uint32_t sum) {
  using K = PendingAttempt::Kind;
  const Judgement cancel{a.payment ? Judgement::kCancelAndHold : Judgement::kCancel};
  // Held for the operator once already (its outcome unknown), or its clearing begun: only what
  // it left is cleared.
  if (a.outcome && a.outcome->result == Result::kHeld) return {Judgement::kCancel};
  if (a.outcome && a.outcome->clearing) return cancel;
  // An attempt that ended had its close judged then (refused, or the sum still open): at most
  // its lines are what is left.
  K kind = a.kind;
  if (a.outcome && kind == K::kCloseAnnounced) kind = K::kLinesSent;
  switch (kind) {
    case K::kCloseAnnounced:
      // A sum of 0 after a total above 0 is the close taking effect; the whole total still open
      // is a close that never reached the register: cancelled and registered again, unless a
      // part payment is in it, which no clearing voids: then it is closed now.
      if (a.total != 0 && sum == 0) return {Judgement::kCompleted};
      if (a.total != 0 && sum == a.total) return {a.payment ? Judgement::kClose : Judgement::kCancel};
      return {Judgement::kHold};
    case K::kLinesSent:
      // Every line reached the register and its sum still shows them: the receipt is whole. A
      // receipt of text only, or one with a part payment, is closed now (the clearing would
      // print the one whole and leave the other's payment on the tape); any other is cancelled
      // and registered again, as a leftover.
      if (sum == a.total && (a.total == 0 || a.payment)) return {Judgement::kClose};
      return cancel;
    case K::kBegun:
      return cancel;
  }
  return cancel;
}

}  // namespace kestovar
