#pragma once
// Faults the register model can be told to make: a list of rules, each picking requests by
// command and by count and doing one thing to them. Built in a test as, e.g.
//   model.faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(2).Times(1).Do(Fault::Silent()));
#include <cstdint>
#include <optional>
#include <vector>

#include "link/frame.h"

namespace kestovar {

// What a rule does to a request it affects.
struct Fault {
  enum class Kind {
    kSilent,       // no reply; the request is not carried out
    kDelay,        // the reply's first byte comes `ms` later (delays of several rules add up)
    kNoise,        // `bytes` are sent before the reply (the reply proper starts after them)
    kBadChecksum,  // the reply's checksum byte is wrong (one more than the right one)
    kStatus6F,     // the reply is AA55006F0091; the request is not carried out
    kStatus71,     // the reply is AA550071008F; the request is not carried out
    kDropReply,    // the request is carried out, no reply is sent
    kTruncate,     // only the first `count` bytes of the reply are sent (noise not counted)
    kRaw,          // exactly `bytes` are sent instead of the reply; not carried out
    kSumOffset,    // `amount` is added to the sum reported (mod 2^32); sum requests only
    kRefuseClose,  // a close is answered 0F FF and not carried out; closes only
    kPacing,       // `on`: reply bytes come one a millisecond (9600 baud) instead of at once
  };

  Kind kind = Kind::kSilent;
  int64_t ms = 0;      // kDelay
  int64_t amount = 0;  // kSumOffset, hundredths
  size_t count = 0;    // kTruncate
  bool on = true;      // kPacing
  Bytes bytes;         // kNoise, kRaw

  // One factory per kind, taking what that kind needs.
  static Fault Silent();
  static Fault Delay(int64_t ms);
  static Fault Noise(Bytes bytes);
  static Fault BadChecksum();
  static Fault Status6F();
  static Fault Status71();
  static Fault DropReply();
  static Fault Truncate(size_t count);
  static Fault Raw(Bytes bytes);
  static Fault SumOffset(int64_t amount);
  static Fault RefuseClose();
  static Fault Pacing(bool on = true);
};

// Which requests a rule affects: of the requests it matches (its command, or any; for
// kSumOffset only sum requests and for kRefuseClose only closes count as matching), the first
// `skip` pass unharmed, the next `times` (or all, forever) are affected. Only requests the model
// answers (its address, a right checksum) are counted.
class FaultRule {
 public:
  static FaultRule Always();                    // matches any command
  static FaultRule OnCommand(uint8_t command);  // matches one command code
  FaultRule& Skip(uint64_t k);                  // the first k matching requests pass unharmed
  FaultRule& Times(uint64_t n);                 // then n are affected, the rest pass
  FaultRule& Forever();                         // then all are affected (the default)
  FaultRule& Do(Fault fault);                   // what it does to them

  std::optional<uint8_t> command;  // nullopt: any
  uint64_t skip = 0;
  std::optional<uint64_t> times;  // nullopt: forever
  Fault fault;
  uint64_t seen = 0;              // matching requests so far
};

// All the rules' effects on one request, combined.
struct FaultEffect {
  bool silent = false;
  bool drop = false;
  bool bad_checksum = false;
  bool refuse_close = false;
  bool paced = false;               // the last pacing rule that applies decides
  std::optional<uint8_t> status;    // 0x6F or 0x71
  std::optional<Bytes> raw;         // the last raw rule that applies decides
  std::optional<size_t> truncate;   // the shortest wins
  int64_t delay_ms = 0;
  int64_t sum_offset = 0;
  Bytes noise;                      // in rule order

  // The request is not carried out (silent, a status reply, a raw reply).
  bool Suppressed() const { return silent || status.has_value() || raw.has_value(); }
};

class FaultPlan {
 public:
  // Appends a rule; rules act in the order they were added.
  void Add(FaultRule rule);
  // Removes every rule (pacing included).
  void Clear();
  // True when there is no rule.
  bool empty() const { return rules_.empty(); }

  // Counts one answered request against every rule and returns what the affected ones do.
  // OverflowError when delays or offsets leave 64 bits.
  FaultEffect Take(uint8_t command, bool is_close);

 private:
  std::vector<FaultRule> rules_;
};

}  // namespace kestovar
