#pragma once
// The one request/reply exchange with a register, and the one pause between commands.
#include <cstdint>
#include <string>

#include "link/context.h"

namespace kestovar {

// Result codes of Transact.
inline constexpr uint8_t kTransactOk = 0;
inline constexpr uint8_t kTransactNoReply = 1;     // no reply, or a reply shorter than announced
inline constexpr uint8_t kTransactStatus6F = 2;    // the status reply AA55006F0091
inline constexpr uint8_t kTransactBadChecksum = 3;
inline constexpr uint8_t kTransactStatus71 = 4;    // the status reply AA550071008F

// Sends `frame` (request hex text without checksum) to the current register's port and collects
// the reply; `frame` is replaced by the reply's hex text (empty when no reply started); a result
// other than 0 is counted in state.FailedRequests, and a write begun in state.RequestsWritten.
// Opens the port for the exchange and closes it on every exit. Raises SerialError when the port fails and
// StopRequested when a stop arrives before or during the exchange.
uint8_t Transact(Context& ctx, std::string& frame);

// Waits ms milliseconds, 4.2 times longer (rounded half to even) when the current register's
// Dalas is false; RangeError when that exceeds 65535. StopRequested when a stop cuts it short.
void Pause(Context& ctx, uint16_t ms);

// Sleeps until more than threshold_ms whole milliseconds have passed since start_ms (the clock
// waits after a close and in a restart line). StopRequested when a stop cuts it short.
void WaitSince(Context& ctx, int64_t start_ms, int64_t threshold_ms);

}  // namespace kestovar
