// What a polling cycle hands to the one a reload makes in its place.
#include "jobs/cycle.h"

namespace kestovar {

void CycleMemory::Merge(const CycleMemory& other) {
  may_be_open.insert(other.may_be_open.begin(), other.may_be_open.end());
  last.insert(other.last.begin(), other.last.end());
  answering.insert(other.answering.begin(), other.answering.end());
  port_errors.insert(other.port_errors.begin(), other.port_errors.end());
  completed += other.completed;
}

void CycleMemory::ForgetRegister(int register_number) {
  may_be_open.erase(register_number);
  answering.erase(register_number);
  port_errors.erase(register_number);
}

CycleMemory PollingCycle::Memory() const {
  CycleMemory m;
  // A receipt left open is the register's: known by its number, not its place in this table.
  for (int index : may_be_open_) {
    if (index >= 1 && index <= ctx_.state.RegisterCount) m.may_be_open.insert(ctx_.state.NumberOf(index));
  }
  m.last = last_;
  m.answering = answering_;
  m.port_errors = port_errors_;
  m.completed = completed_;
  return m;
}

void PollingCycle::Remember(const CycleMemory& memory) {
  const State& st = ctx_.state;
  for (int i = 1; i <= st.RegisterCount; ++i) {
    const int number = st.NumberOf(i);
    if (memory.may_be_open.count(number) != 0) may_be_open_.insert(i);
    if (auto it = memory.last.find(number); it != memory.last.end()) last_.emplace(number, it->second);
    if (auto it = memory.answering.find(number); it != memory.answering.end()) answering_.emplace(number, it->second);
    if (auto it = memory.port_errors.find(number); it != memory.port_errors.end()) {
      port_errors_.emplace(number, it->second);
    }
  }
  completed_ += memory.completed;
}

}  // namespace kestovar
