#pragma once
// Reading a receipt file and handing each of its lines to its operation.
#include <memory>
#include <optional>
#include <string>

#include "jobs/line_dispatch.h"
#include "link/context.h"
#include "platform/files.h"

namespace kestovar {

// How a reading ended.
enum class ReadEnd {
  kWhole,       // every byte up to the end (or the end mark) was read
  kUnreadable,  // the file could not be opened, or a read failed: the lines read so far were
                // carried out, the rest is unknown, and no final amount was keyed
  kTooLarge,    // the file holds more than State::MaxReceiptBytes: no line was carried out when
                // its size showed it at the open, else the reading stopped at the bound
};

// Reads the receipt file at `path` (the current register's Path + the file's name) line by line
// in the current register's mode, taken once, and carries every line out; in sum mode it then
// keys a non-zero ReceiptTotal as one amount (RangeError, placed at the last line, for a total of
// 0xF0000000 or more, which the register's sum query would show as an empty receipt). The
// register's Encoding is judged from the whole file first (JudgeText): its bytes are used as
// stored, or decoded from UTF-8 into Windows-1251 so that every position counts characters; a
// file that must be decoded and cannot be raises EncodingError, placed at its line, before
// anything is sent. Lines end at LF (a CR is never part of a line); a Ctrl-Z (0x1A) at the start of
// a line ends the file and inside a line ends the line's text. The file is streamed in fixed
// chunks: memory does not grow with the file's or a line's size. A file that cannot be opened
// reads as empty and a read error ends the file there; both are told by kUnreadable, so the
// caller never closes a receipt whose file it did not see whole. When given, *line_number is the
// 1-based number of the line being handled, and 0 while the final amount is keyed, so an error
// can be placed; *lines_handed counts the lines handed to their operation (empty lines are
// not). Errors raised by an operation (ContentError kinds, SerialError, StopRequested)
// propagate unchanged; the file is closed on every exit. A stop requested while the file is read
// raises StopRequested between chunks. When given, *opened is the stamp of the file that was
// opened (nullopt when none was), set before its first line is carried out.
ReadEnd ReadReceiptFile(Context& ctx, const std::string& path, long* line_number = nullptr,
                        long* lines_handed = nullptr, std::optional<FileStamp>* opened = nullptr);

// The same, reading from `reader`, the receipt file already opened and at its start (nullptr:
// it could not be opened), so what was looked at before the reading is what is read; every line
// is dispatched with `hooks` when given.
ReadEnd ReadReceiptFrom(Context& ctx, std::unique_ptr<FileReader> reader, long* line_number = nullptr,
                        long* lines_handed = nullptr, std::optional<FileStamp>* opened = nullptr,
                        LineHooks* hooks = nullptr);

}  // namespace kestovar
