#pragma once
// One receipt file line handed to the operation its kind calls for.
#include <cstdint>
#include <functional>
#include <string_view>

#include "link/context.h"

namespace kestovar {

// The bytes of a line that any rule looks at: a longer line is judged by these and its length.
inline constexpr size_t kKeptLineBytes = 256;

// What the reading tells its caller before a step that a restart must know of.
struct LineHooks {
  // Called before a payment line keys a part payment (KeysPartPayment), which no clearing of
  // the register voids; what it raises stops the reading there, nothing of the line sent.
  std::function<void()> before_part_payment;
  // Called before the last line of a file read whole is carried out when it is a text line
  // (which changes no total): from here on the register holds every line but perhaps that one.
  std::function<void()> before_last_text_line;
  // Set false once a line other than a text line is carried out: a receipt of text only has a
  // total of 0 by its nature, not by a failed request.
  bool only_text = true;
};

// Classifies one line of the current register's receipt file and carries it out: in article
// mode sale, text, percentage, "#VD", "#VD0" and payment lines; in sum mode sale, text,
// percentage and deduction lines; anything else is ignored. `kept` is the line's first bytes (at
// most kKeptLineBytes, without the line end) and `length` its true length in bytes. Errors
// raised by the operation propagate unchanged.
void DispatchLine(Context& ctx, std::string_view kept, uint64_t length, bool article_mode,
                  LineHooks* hooks = nullptr);

// The line "#VD0": cancels what is open and closes it, waits until more than 2700 ms have passed
// since the current register's StartTime, sets ReceiptTotal to 0 and deletes "Bufer.dat" from
// the register's folder (a failed delete is not looked at). Failures before it no longer count
// (FailedAtRestart, LineFailureHidden).
void RestartReceipt(Context& ctx);

}  // namespace kestovar
