#pragma once
// How a client asks the running driver for its status, the same over the POSIX status socket and
// the Windows status pipe: the client sends one request line, the driver answers with one
// document and ends the connection.
//   "status\n"       the status block, as SIGUSR1 writes it (FormatStatus)
//   "status json\n"  the status as one JSON object on one line (FormatStatusJson)
// A trailing "\r" is ignored. A line longer than kStatusRequestMax bytes before its "\n", or any
// other request, is answered with BadStatusRequestAnswer().
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/status.h"

namespace kestovar {

enum class StatusFormat { kText, kJson };

// The longest request line a server reads, without its "\n".
inline constexpr size_t kStatusRequestMax = 64;

// How long a server gives a client to send its line and take its answer, and how long
// `kestovar --status` waits for the running copy (which answers at its next sleep outside an
// exchange).
inline constexpr int64_t kStatusClientMs = 5'000;
inline constexpr int64_t kStatusAskMs = 10'000;

// The request line for `format`, with its "\n".
std::string StatusRequestLine(StatusFormat format);

// The format a request line asks for (without its "\n"); nullopt when it is not a request.
std::optional<StatusFormat> ParseStatusRequest(std::string_view line);

// The one line a refused request gets.
std::string BadStatusRequestAnswer();

// The answer to `line`: the snapshot in the format it asks for, else BadStatusRequestAnswer().
std::string AnswerStatusRequest(std::string_view line, const StatusSnapshot& snapshot,
                                const TimeOfDay& time_of_day, int64_t utc_now_ms);

}  // namespace kestovar
