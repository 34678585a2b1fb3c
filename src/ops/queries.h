#pragma once
// Asking a register about itself: its identity and the sum of its open receipt.
#include <cstdint>
#include <optional>
#include <string>

#include "link/context.h"

namespace kestovar {

// The outcome of an identity probe.
struct ProbeResult {
  std::string text;      // hex text of the last reply, whatever its length
  bool gave_up = false;  // three failed exchanges, or ten correct replies of a wrong length
  bool intact = false;   // the last reply was a correct frame (its text can be an identity)
};

// Probes the current register (CurrentAddress, its port and timing): a failed exchange costs
// Pause(1000) and a beep; stops at a 28-digit reply or on giving up.
ProbeResult ProbeIdentity(Context& ctx);

// Start-up probe of register i (CurrentIndex and CurrentAddress already set): stores the reply
// as Registers[i].Ident when it is a correct frame of 28 digits, else leaves Ident empty (a
// damaged reply stored as the identity would refuse the register for the whole run).
void StartupProbe(Context& ctx, int i);

// The current register's open sum in hundredths; up to ten attempts, Pause(500) before each
// even-numbered one, each overwriting ErrorFlag. 0 with ErrorFlag set when all fail. Counts as
// one request in FailedRequests: not at all when an attempt succeeds, once when all fail.
uint32_t ReadReceiptSum(Context& ctx);

// One identity request to the current register, no retry, no pause, no beep (--probe): the
// reply's hex text when a correct frame came back, else nullopt.
std::optional<std::string> AskIdentityOnce(Context& ctx);

// One sum query, no retry (--probe): the open sum in hundredths, nullopt without a correct reply.
std::optional<uint32_t> AskSumOnce(Context& ctx);

}  // namespace kestovar
