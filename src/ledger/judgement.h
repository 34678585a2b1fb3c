#pragma once
// What a register's own sum says of an attempt it left unfinished (a crash, a stop, or an
// attempt given up with its lines on the register): a pure decision, taken by the attempt's own
// register before it takes any file.
#include <cstdint>
#include "journal/recovery.h"

namespace kestovar {

struct Judgement {
  enum Action {
    kCompleted,      // the close took effect: the file is deleted (if it is still that file)
    kClose,          // what is open is the file's whole receipt, which clearing cannot undo (text
                     // only, or a part payment in it): it is closed now, as the attempt would
                     // have, and judged as that close
    kCancel,         // what is open is cleared as any leftover is; the file is a receipt to
                     // register again
    kCancelAndHold,  // cleared the same way, but a part payment cannot be voided: the file is
                     // held for the operator, as a partial receipt with it may be on the tape
    kHold,           // the outcome cannot be told: the file is held for the operator
  };
  Action action = kCancel;
};

// The judgement of `attempt` by the register's open sum `sum`, read just now. An attempt whose
// outcome held its file for the operator was judged already: what it left is only cleared.
Judgement Judge(const PendingAttempt& attempt, uint32_t sum);

}  // namespace kestovar
