#include "ops/queries.h"

#include "config/checked.h"
#include "link/frame.h"
#include "link/transact.h"
#include "ops/codes.h"

namespace kestovar {

namespace {

constexpr size_t kIdentDigits = 28;        // 8 data bytes
constexpr int kProbeFailures = 3;          // failed exchanges before giving up
constexpr int kProbeWrongLengths = 10;     // correct replies of another length before giving up
constexpr int kSumAttempts = 10;

}  // namespace

ProbeResult ProbeIdentity(Context& ctx) {
  int failures = 0;
  int wrong_length = 0;
  for (;;) {
    std::string frame = RequestHead(ctx.state.CurrentAddress) + HexByte(CMD_PROBE) + "00";
    const bool intact = Transact(ctx, frame) == kTransactOk;
    if (!intact) {
      Pause(ctx, 1000);
      ctx.beeper.Beep();
      ++failures;
      wrong_length = 0;
    } else if (frame.size() != kIdentDigits) {
      ++wrong_length;
    }
    if (frame.size() == kIdentDigits || failures == kProbeFailures) {
      return {frame, failures == kProbeFailures, intact};
    }
    // A register that keeps answering with a frame of another length would be asked forever.
    if (wrong_length == kProbeWrongLengths) return {frame, true, intact};
  }
}

void StartupProbe(Context& ctx, int i) {
  ProbeResult probe = ProbeIdentity(ctx);
  const bool usable = probe.intact && probe.text.size() == kIdentDigits;
  ctx.state.Registers[i].Ident = usable ? probe.text : std::string();
}

namespace {

// The open sum a correct sum reply carries; nullopt for a reply of another length or bad digits.
std::optional<uint32_t> SumOfReply(const std::string& frame) {
  if (frame.size() != 48 && frame.size() != 52) return std::nullopt;
  const std::string digits = frame.substr(10, 8);
  if (digits[0] == 'F') return 0;  // 0xF0000000 and above read as an empty receipt
  bool bad = false;
  const uint32_t sum = HexToInt(digits, &bad);
  if (bad) return std::nullopt;
  return sum;
}

}  // namespace

std::optional<std::string> AskIdentityOnce(Context& ctx) {
  std::string frame = RequestHead(ctx.state.CurrentAddress) + HexByte(CMD_PROBE) + "00";
  if (Transact(ctx, frame) != kTransactOk) return std::nullopt;
  return frame;
}

std::optional<uint32_t> AskSumOnce(Context& ctx) {
  std::string frame = RequestHead(ctx.state.CurrentAddress) + HexByte(CMD_SUM) + "00";
  if (Transact(ctx, frame) != kTransactOk) return std::nullopt;
  return SumOfReply(frame);
}

uint32_t ReadReceiptSum(Context& ctx) {
  // The query counts as one request, confirmed when an attempt succeeds: an attempt that failed
  // and was asked again changed nothing on the register.
  const uint64_t failed_before = ctx.state.FailedRequests;
  for (int attempt = 1; attempt <= kSumAttempts; ++attempt) {
    if (attempt % 2 == 0) Pause(ctx, 500);
    std::string frame = RequestHead(ctx.state.CurrentAddress) + HexByte(CMD_SUM) + "00";
    const uint8_t result = Transact(ctx, frame);
    ctx.state.ErrorFlag = result != kTransactOk;
    if (result == kTransactOk && (frame.size() == 48 || frame.size() == 52)) {
      ctx.state.FailedRequests = failed_before;
      const std::string digits = frame.substr(10, 8);
      if (digits[0] == 'F') return 0;  // 0xF0000000 and above read as an empty receipt
      return HexToInt(digits, &ctx.state.ErrorFlag);
    }
  }
  ctx.state.ErrorFlag = true;
  ctx.state.FailedRequests = CheckedAdd<uint64_t>(failed_before, 1);
  return 0;
}

}  // namespace kestovar
