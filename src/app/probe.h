#pragma once
// --probe: each configured register asked once who it is and what it has open, so an operator
// sees at once which lines answer, without putting any receipt through.
#include <ostream>

#include "link/context.h"

namespace kestovar {

// For each register 1..RegisterCount of ctx.state: one identity request and one sum query, and
// a line on `out`: "KA1 COM1 /dev/ttyUSB0 address 1: answered in 171 ms, identity ..., open sum
// 0.00", or what did not answer, or the port's error. True when every register answered both.
// A stop request ends it early (false).
bool RunProbe(Context& ctx, std::ostream& out);

}  // namespace kestovar
