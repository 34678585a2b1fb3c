#pragma once
// Everything the driver knows: the register table and the state of the register and receipt
// being worked on. One struct, no globals: every test builds its own.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestovar {

// How a register's receipt files are read.
enum class ReceiptEncoding : uint8_t {
  kAuto,         // as UTF-8 when the file is valid UTF-8 holding a multi-byte character, else as
                 // Windows-1251
  kWindows1251,  // the bytes as stored
  kUtf8,         // decoded from UTF-8 into Windows-1251 before anything is sent
};

// One register's settings (read once at start-up) and its start-up state.
struct KAP {
  uint8_t KANo = 0;          // bus address, copied into every frame sent to it
  uint8_t ComNo = 0;         // port number; the port is named "COM" + ComNo in every message
  std::string Path;          // folder of receipt files, a literal prefix (ends with the separator)
  std::string Raz;           // extension of receipt files, without the dot
  bool LockKeyBord = false;  // lock the register's keyboard before each receipt
  bool Artik = false;        // true: article mode; false: sum mode
  std::string Ident;         // 28-digit text of the identity reply, or empty
  int64_t StartTime = 0;     // monotonic milliseconds at start-up; the clock waits count from it
  bool Dalas = false;        // false: every Pause is 4.2 times longer
  uint16_t EndDelay = 0;     // ms after StartTime before the copy is printed
  bool BonCopy = false;      // print a copy after each receipt
  std::string Device;        // device path of the port when set; empty: derived from ComNo
  uint8_t Number = 0;        // n of its [KAn] section, its name in messages; 0: its table index
  ReceiptEncoding Encoding = ReceiptEncoding::kAuto;  // how its receipt files are read
  std::string Results;       // folder of its result files, with its separator; empty: none
};

// Exactly ten registers, indexed 1..10; any other index raises RangeError.
class RegisterTable {
 public:
  KAP& operator[](int i);
  const KAP& operator[](int i) const;

 private:
  std::array<KAP, 10> regs_{};
};

// The default bound of a receipt file's size: far above any real receipt (a thousand sale lines
// are 40 KB), far below a file that would hold a register's line for minutes.
inline constexpr uint32_t kDefaultMaxReceiptBytes = 16 * 1024 * 1024;

// The register table and the cycle state.
struct State {
  RegisterTable Registers;
  uint8_t RegisterCount = 0;   // registers 1..RegisterCount are in use
  uint8_t CurrentIndex = 0;    // the register being served
  uint8_t CurrentAddress = 0;  // KANo of the register being served; every frame carries it
  uint8_t ArticleNumber = 0;   // article last programmed in the current receipt
  bool ErrorFlag = false;      // the current receipt has met a failure
  bool PaymentFlag = false;    // a payment line selected the alternate closing key
  uint32_t ReceiptTotal = 0;   // the receipt's total from its lines, in hundredths
  // Requests the register did not confirm carrying out since start: exchanges that failed and
  // refused closes.
  uint64_t FailedRequests = 0;
  // A receipt file larger than this many bytes is no receipt (a content error); 0: no bound.
  uint32_t MaxReceiptBytes = kDefaultMaxReceiptBytes;
  // Requests written to a register since start, answered or not: tells whether an attempt put
  // anything on the register.
  uint64_t RequestsWritten = 0;
  // Lines (a port's device, else its name) where an exchange got no whole reply, each with the
  // monotonic ms until which that reply may still come: the next exchange there lets it pass.
  std::map<std::string, int64_t> LateReplyUntil;
  // FailedRequests when the reading of the current file began, or at its last "#VD0".
  uint64_t FailedAtRestart = 0;
  // A request of the current file failed where a later step makes the total follow the
  // register's own sum, so matching sums would not show it: a failure before a "#VD" resync, or
  // a failed percentage request with no change of the register's sum. Cleared by a "#VD0".
  bool LineFailureHidden = false;

  // Registers[CurrentIndex]; RangeError when CurrentIndex is not 1..10.
  KAP& Current() { return Registers[CurrentIndex]; }
  const KAP& Current() const { return Registers[CurrentIndex]; }

  // The number messages name register i by: its section's (a lane's table holds only the
  // registers of its line), else i.
  int NumberOf(int i) const { return Registers[i].Number != 0 ? Registers[i].Number : i; }

  // NumberOf every register 1..RegisterCount, in table order.
  std::vector<int> Numbers() const {
    std::vector<int> out;
    for (int i = 1; i <= RegisterCount && i <= 10; ++i) out.push_back(NumberOf(i));
    return out;
  }
};

}  // namespace kestovar
