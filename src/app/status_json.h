#pragma once
// The status as one JSON document, for monitoring tools: the same facts as the status block, with
// the same field names on every platform (`kestovar --status --json`).
#include <cstdint>
#include <string>

#include "app/status.h"

namespace kestovar {

// At most this many waiting names are listed per register ("waiting_count" has them all).
inline constexpr size_t kStatusJsonNames = 100;

// One JSON object on one line, ended by '\n':
//   {"version":V,"time":UTC,"receipts_registered":N,"journal":null|{"folder":F,"held":N},
//    "registers":[{"register":n,"port":"COM1","device":D|null,"condition":C,
//      "answered_at_startup":B|null,"answering":B|null,"port_error":null|{"message":M,"reason":R},
//      "identity":I|null,"folder":F[,"folder_hex":X],"pattern":P,"folder_error":E|null,"waiting_count":N,
//      "waiting":[names],"held":[{"file":name[,"file_hex":X],"reason":R}],
//      "last_receipt":null|{"file":F[,"file_hex":X],"completed":B,"reason":R|null,"time":UTC,"seconds_ago":N}}]}
// C is ConditionName's; times are UTC ("2026-12-22T09:36:34.120Z"), `utc_now_ms` the wall-clock
// moment of the snapshot. Every text is valid UTF-8: names that are not UTF-8 are read as
// Windows-1251 (the receipts' code page, TextOf), and a folder's or file's raw bytes follow in
// hex as "<key>_hex" when they are not UTF-8.
std::string FormatStatusJson(const StatusSnapshot& snapshot, int64_t utc_now_ms);

}  // namespace kestovar
