/*
 * Sends a line with an accepted first byte as one fixed-length request, paused before and after,
 * leaving the outcome in ErrorFlag.
 */
#include "ops/text.h"

#include <string>

#include "link/frame.h"
#include "link/transact.h"
#include "ops/codes.h"

namespace kestovar {

namespace {
constexpr size_t kTextBytes = 36;  // the text request's data, padded with spaces
}

bool IsTextLineStart(std::string_view line) {
  if (line.empty()) return false;
  // Without the cast, a signed char holding 0xA4 would be negative and match no case.
  switch (static_cast<uint8_t>(line[0])) {
    case ':': case ' ': case 0xA4: case 0xB0: case 0xB4: case '(':
      return true;
    default:
      return false;
  }
}

void PrintTextLine(Context& ctx, std::string_view line) {
  if (!IsTextLineStart(line)) return;
  std::string text = ToDeviceText(line);
  // Also cuts longer text, so the data fits the length byte.
  text.resize(kTextBytes, ' ');
  std::string frame = RequestHead(ctx.state.CurrentAddress) + HexByte(CMD_TEXT) +
                      HexByte(kTextBytes) + HexOfText(text);
  // Dalas waits 100 ms before and 75 after, others 50 and 50.
  const bool dalas = ctx.state.Current().Dalas;
  if (dalas) Pause(ctx, 50);
  Pause(ctx, 50);
  ctx.state.ErrorFlag = Transact(ctx, frame) != kTransactOk;
  if (dalas) Pause(ctx, 25);
  Pause(ctx, 50);
}

}  // namespace kestovar
