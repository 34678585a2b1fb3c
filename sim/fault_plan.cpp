/*
 * Decides which faults act on a request, by matching it against an ordered list of rules. A rule
 * pairs one fault with an optional command filter and a window of matching requests, and is built
 * by chained setters before it joins the plan. For each request the plan walks its rules in order
 * and merges the faults that are due into one effect. The rules carry their own counters, so the
 * outcome depends on the requests that came before.
 */
#include "fault_plan.h"

#include <algorithm>
#include <utility>

#include "config/checked.h"
#include "ops/codes.h"

namespace kestovar {

namespace {

Fault Make(Fault::Kind kind) {
  Fault f;
  f.kind = kind;
  return f;
}

// A rule with a narrowed action counts only the requests its action can touch.
bool ActionApplies(const Fault& f, uint8_t command, bool is_close) {
  if (f.kind == Fault::Kind::kSumOffset) return command == CMD_SUM;
  if (f.kind == Fault::Kind::kRefuseClose) return is_close;
  return true;
}

// Merges into what earlier rules left: delays and sum offsets add up, noise is appended, and the
// shortest truncation wins (5 then 3, or 3 then 5, gives 3). For status, raw bytes and pacing the
// later rule replaces the earlier.
void Apply(const Fault& f, FaultEffect& e) {
  switch (f.kind) {
    case Fault::Kind::kSilent: e.silent = true; break;
    case Fault::Kind::kDelay: e.delay_ms = CheckedAdd(e.delay_ms, f.ms); break;
    case Fault::Kind::kNoise: e.noise.insert(e.noise.end(), f.bytes.begin(), f.bytes.end()); break;
    case Fault::Kind::kBadChecksum: e.bad_checksum = true; break;
    case Fault::Kind::kStatus6F: e.status = 0x6F; break;
    case Fault::Kind::kStatus71: e.status = 0x71; break;
    case Fault::Kind::kDropReply: e.drop = true; break;
    case Fault::Kind::kTruncate:
      e.truncate = e.truncate ? std::min(*e.truncate, f.count) : f.count;
      break;
    case Fault::Kind::kRaw: e.raw = f.bytes; break;
    case Fault::Kind::kSumOffset: e.sum_offset = CheckedAdd(e.sum_offset, f.amount); break;
    case Fault::Kind::kRefuseClose: e.refuse_close = true; break;
    case Fault::Kind::kPacing: e.paced = f.on; break;
  }
}

}  // namespace

Fault Fault::Silent() { return Make(Kind::kSilent); }
Fault Fault::Delay(int64_t ms) {
  Fault f = Make(Kind::kDelay);
  f.ms = ms;
  return f;
}
Fault Fault::Noise(Bytes bytes) {
  Fault f = Make(Kind::kNoise);
  f.bytes = std::move(bytes);
  return f;
}
Fault Fault::BadChecksum() { return Make(Kind::kBadChecksum); }
Fault Fault::Status6F() { return Make(Kind::kStatus6F); }
Fault Fault::Status71() { return Make(Kind::kStatus71); }
Fault Fault::DropReply() { return Make(Kind::kDropReply); }
Fault Fault::Truncate(size_t count) {
  Fault f = Make(Kind::kTruncate);
  f.count = count;
  return f;
}
Fault Fault::Raw(Bytes bytes) {
  Fault f = Make(Kind::kRaw);
  f.bytes = std::move(bytes);
  return f;
}
Fault Fault::SumOffset(int64_t amount) {
  Fault f = Make(Kind::kSumOffset);
  f.amount = amount;
  return f;
}
Fault Fault::RefuseClose() { return Make(Kind::kRefuseClose); }
Fault Fault::Pacing(bool on) {
  Fault f = Make(Kind::kPacing);
  f.on = on;
  return f;
}

FaultRule FaultRule::Always() { return FaultRule(); }

FaultRule FaultRule::OnCommand(uint8_t command) {
  FaultRule r;
  r.command = command;
  return r;
}

FaultRule& FaultRule::Skip(uint64_t k) {
  skip = k;
  return *this;
}

FaultRule& FaultRule::Times(uint64_t n) {
  times = n;
  return *this;
}

// An empty limit means no end; a limit of 0 would mean the rule never acts.
FaultRule& FaultRule::Forever() {
  times.reset();
  return *this;
}

FaultRule& FaultRule::Do(Fault f) {
  fault = std::move(f);
  return *this;
}

void FaultPlan::Add(FaultRule rule) { rules_.push_back(std::move(rule)); }

// The counters go with their rules.
void FaultPlan::Clear() { rules_.clear(); }

// Advances the counters, so a second call for the same request would count it twice.
FaultEffect FaultPlan::Take(uint8_t command, bool is_close) {
  FaultEffect effect;
  for (FaultRule& r : rules_) {
    if (r.command && *r.command != command) continue;
    // Comes before the count, so a close refusal that skips 1 passes over the first close, not the
    // first request.
    if (!ActionApplies(r.fault, command, is_close)) continue;
    // Skipped requests count too. With skip 2 and times 1, requests 1 and 2 pass, the third acts
    // (3 - 2 = 1) and the fourth does not (2 > 1).
    r.seen = CheckedAdd<uint64_t>(r.seen, 1);
    if (r.seen <= r.skip) continue;
    // The skip test above keeps this unsigned difference at 1 or more.
    if (r.times && r.seen - r.skip > *r.times) continue;
    Apply(r.fault, effect);
  }
  return effect;
}

}  // namespace kestovar
