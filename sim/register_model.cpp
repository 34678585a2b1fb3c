/*
 * Plays one register at frame level: takes a whole request and returns the reply as bytes with due
 * times, without waiting itself. OnRequest journals the frame, ignores it when the checksum or
 * address is wrong, asks faults_ for its effects, and lets Carry apply the command to book_. The
 * reply is then framed, altered as the effects ask, and timed. Status and raw effects bypass
 * Carry, whereas a dropped reply is discarded after Carry has run.
 */
#include "register_model.h"

#include <ostream>

#include "config/checked.h"
#include "ops/codes.h"

namespace kestovar {

namespace {

const Bytes kRefused = {0x0F, 0xFF};
const Bytes kDone = {0x00, 0x00};

Bytes Frame(uint8_t address, uint8_t command, const Bytes& data) {
  Bytes f = {0xAA, 0x55, address, command, static_cast<uint8_t>(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(FrameChecksum(f));
  return f;
}

// A request frame's shape: start bytes, and a length byte that matches its size.
bool WellFormed(const Bytes& r) {
  return r.size() >= 6 && r[0] == 0xAA && r[1] == 0x55 && r.size() == size_t{r[4]} + 6;
}

}  // namespace

std::string ModelVariant::Name() const {
  return std::string(reply_address_zero ? "addr0" : "addrown") + (echo_command ? "_cmdecho" : "_cmd00") +
         (refuse_empty_close ? "_emptyrefused" : "_emptyaccepted");
}

std::ostream& operator<<(std::ostream& os, const ModelVariant& v) { return os << v.Name(); }

// The bits of k pick the three choices, with echo on when its bit is clear: k = 5 is
// addr0_cmdecho_emptyrefused.
std::vector<ModelVariant> AllVariants() {
  std::vector<ModelVariant> out;
  for (int k = 0; k < 8; ++k) {
    ModelVariant v;
    v.reply_address_zero = (k & 1) != 0;
    v.echo_command = (k & 2) == 0;
    v.refuse_empty_close = (k & 4) != 0;
    out.push_back(v);
  }
  return out;
}

RegisterModel::RegisterModel(uint8_t address, const Identity& identity, const ModelVariant& variant)
    : address_(address), identity_(identity), variant_(variant) {}

std::vector<TimedByte> RegisterModel::OnRequest(const Bytes& request, int64_t now_ms) {
  JournalEntry j;
  j.at_ms = now_ms;
  j.hex = BytesToHex(request);
  // The shape test must come first: it guarantees six bytes, without which size() - 1 would wrap
  // on an empty request. The indexing further down relies on it too.
  j.checksum_ok =
      WellFormed(request) && FrameChecksum(request.data(), request.size() - 1) == request.back();
  j.for_me = request.size() >= 3 && request[2] == address_;
  journal_.push_back(j);
  if (!j.checksum_ok || !j.for_me) return {};

  const uint8_t command = request[3];
  const Bytes data(request.begin() + 5, request.end() - 1);
  const bool is_close =
      command == CMD_KEYS && !data.empty() && ReceiptBook::IsClose(Bytes(data.begin() + 1, data.end()));
  // Taken once per answered request, since each call counts against the rules.
  const FaultEffect effect = faults_.Take(command, is_close);
  if (effect.silent) return {};

  Bytes reply;
  if (effect.raw) {
    reply = *effect.raw;
  } else {
    if (effect.status) {
      reply = Frame(0x00, *effect.status, {});
    } else {
      reply = Frame(ReplyAddress(), ReplyCommand(command), Carry(command, data, effect, now_ms));
    }
    // Order matters: the checksum is the last byte only before truncation, and noise goes in last
    // so that it is not counted. An 8-byte reply cut to 3 with 2 noise bytes gives 5.
    if (effect.bad_checksum) reply.back() = static_cast<uint8_t>(reply.back() + 1);
    if (effect.truncate && *effect.truncate < reply.size()) reply.resize(*effect.truncate);
    reply.insert(reply.begin(), effect.noise.begin(), effect.noise.end());
  }
  if (effect.drop) return {};

  std::vector<TimedByte> out;
  out.reserve(reply.size());
  const int64_t start = CheckedAdd(now_ms, effect.delay_ms);
  int64_t k = 0;
  for (uint8_t b : reply) {
    // Pacing holds back the first byte too: at 1000 with a delay of 50, bytes fall due at 1051,
    // 1052 and so on; unpaced, all at 1050.
    if (effect.paced) k = CheckedAdd<int64_t>(k, 1);
    out.push_back({CheckedAdd(start, k), b});
  }
  return out;
}

Bytes RegisterModel::Carry(uint8_t command, const Bytes& data, const FaultEffect& effect,
                           int64_t now_ms) {
  switch (command) {
    case CMD_PROBE:
      return Bytes(identity_.begin(), identity_.end());
    case CMD_SUM: {
      // Reported modulo 2^32, as the register's field is four bytes; an offset may wrap it.
      const uint32_t s = static_cast<uint32_t>(book_.sum() + static_cast<uint64_t>(effect.sum_offset));
      // The sum goes first, big-endian, and the rest stays zero: 1234 gives 00 00 04 D2.
      Bytes d(18, 0);
      d[0] = static_cast<uint8_t>(s >> 24);
      d[1] = static_cast<uint8_t>(s >> 16);
      d[2] = static_cast<uint8_t>(s >> 8);
      d[3] = static_cast<uint8_t>(s);
      return d;
    }
    case CMD_KEYS: {
      // Data: N, then N keys.
      if (data.empty() || size_t{data[0]} + 1 != data.size()) return kRefused;
      const Bytes keys(data.begin() + 1, data.end());
      // Refusals of a close are decided before PressKeys, which accepts a close even of an empty
      // receipt and would clear the articles.
      if (ReceiptBook::IsClose(keys)) {
        if (effect.refuse_close) return kRefused;
        if (variant_.refuse_empty_close && book_.entries().empty()) return kRefused;
      }
      return book_.PressKeys(keys, now_ms) ? kDone : kRefused;
    }
    case CMD_TEXT:
      book_.AddText(data);
      return {};
    case CMD_LOCK:
      locks_ = CheckedAdd<uint64_t>(locks_, 1);
      return {};
    case CMD_ARTICLE:
      book_.ProgramArticle(data);
      return {};
    default:
      return {};  // an unknown command is acknowledged with no data and does nothing
  }
}

}  // namespace kestovar
