#pragma once
// The project's own stand-in for a register: answers request frames at its bus address as a
// register does, keeps a journal of every request and a tape of closed receipts, and makes the
// faults its plan asks for. Pure computation over bytes and times; the ports that carry the
// bytes (in-process, pty) are elsewhere.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "link/frame.h"
#include "receipt_book.h"
#include "tape.h"

namespace kestovar {

// One reply byte and the moment it has arrived on the line (ms, on the requester's clock).
struct TimedByte {
  int64_t at_ms = 0;
  uint8_t byte = 0;
  bool operator==(const TimedByte&) const = default;
};

// One request the model saw, answered or not.
struct JournalEntry {
  int64_t at_ms = 0;
  std::string hex;           // the whole frame as written, checksum included
  bool checksum_ok = false;  // a well-formed frame (start bytes, length) with a right checksum
  bool for_me = false;       // its address is the model's
};

// What the protocol leaves open about a register and registers differ in. The driver may rely
// on none of it: tests run against every combination (AllVariants).
struct ModelVariant {
  bool reply_address_zero = false;  // replies carry address 0 instead of the register's own
  bool echo_command = true;         // a reply's command byte echoes the request's; false: 0x00
  bool refuse_empty_close = false;  // a close with nothing open: refused 0F FF; false: accepted,
                                    // no tape entry

  // A short name for test output, e.g. "addr0_nocmd_refuse".
  std::string Name() const;
  bool operator==(const ModelVariant&) const = default;
};

// Its Name(), so that test output names a variant instead of showing its bytes.
std::ostream& operator<<(std::ostream& os, const ModelVariant& v);

// The eight combinations, the default (own address, echoed command, empty close accepted) first.
std::vector<ModelVariant> AllVariants();

class RegisterModel {
 public:
  using Identity = std::array<uint8_t, 8>;

  RegisterModel(uint8_t address, const Identity& identity, const ModelVariant& variant = {});

  // The bus address it answers.
  uint8_t address() const { return address_; }
  void SetAddress(uint8_t address) { address_ = address; }
  // The 8 bytes answered to a probe.
  const Identity& identity() const { return identity_; }
  // The identity answered from now on (the register on the line was swapped).
  void SetIdentity(const Identity& identity) { identity_ = identity; }

  // How it answers where registers differ; may change at any time.
  const ModelVariant& variant() const { return variant_; }
  void SetVariant(const ModelVariant& variant) { variant_ = variant; }
  // The address and command bytes of its reply to a request of `command` (not the status replies).
  uint8_t ReplyAddress() const { return variant_.reply_address_zero ? 0x00 : address_; }
  uint8_t ReplyCommand(uint8_t command) const { return variant_.echo_command ? command : 0x00; }

  // The faults it makes; add rules at any time.
  FaultPlan& faults() { return faults_; }

  // A whole request frame written at now_ms. Returns the reply bytes with their arrival times
  // (empty: no reply). Frames for another address, with a wrong checksum, or whose length byte
  // disagrees with their size are journalled and not answered.
  //
  // Replies: AA 55, ReplyAddress(), ReplyCommand(command), L, data, checksum.
  //   CMD_PROBE: the 8 identity bytes.  CMD_SUM: 18 bytes, the open sum (mod 2^32) big-endian
  //   in the first four.  CMD_KEYS: 00 00 when carried out, 0F FF when refused (also a close with nothing open, when
  //   the variant refuses it).
  //   CMD_TEXT, CMD_LOCK, CMD_ARTICLE and any unknown command: no data.
  // Timing: every byte at now_ms, unless faults delay or pace them (paced: the k-th byte of the
  // reply, from 1, at start + k ms).
  std::vector<TimedByte> OnRequest(const Bytes& request, int64_t now_ms);

  // The open receipt's sum in hundredths, as kept (64 bits, never below 0).
  uint64_t open_sum() const { return book_.sum(); }
  // The open receipt's lines.
  const std::vector<TapeEntry>& open_entries() const { return book_.entries(); }
  // Closed receipts (and copy markers), oldest first.
  const std::vector<TapeReceipt>& tape() const { return book_.tape(); }
  // Every request seen, in order.
  const std::vector<JournalEntry>& journal() const { return journal_; }
  // Copies printed.
  uint64_t copies() const { return book_.copies(); }
  // Keyboard lock requests carried out.
  uint64_t locks() const { return locks_; }
  // The whole receipt state (programmed articles included).
  const ReceiptBook& book() const { return book_; }

 private:
  // Carries the request out (unless refused) and returns the reply's data bytes.
  Bytes Carry(uint8_t command, const Bytes& data, const FaultEffect& effect, int64_t now_ms);

  uint8_t address_;
  Identity identity_;
  ModelVariant variant_;
  FaultPlan faults_;
  ReceiptBook book_;
  std::vector<JournalEntry> journal_;
  uint64_t locks_ = 0;
};

}  // namespace kestovar
