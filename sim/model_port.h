#pragma once
// Serial ports wired to in-process register models on a virtual clock, for unit tests: what the
// driver writes reaches the models at once, their replies arrive at the times the models give
// (on the line: a reply that comes after its port closed reaches the next port opened there, if
// it is open by then), and every wait advances virtual time instead of sleeping.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "register_model.h"
#include "virtual_clock.h"

namespace kestovar {

class ModelPorts : public SerialPorts {
 public:
  // One write, as seen on the line.
  struct Sent {
    int64_t at_ms = 0;
    uint8_t com_no = 0;
    std::string hex;  // the bytes written, checksum included
  };

  // The clock and every attached model must outlive the ports and every port opened.
  explicit ModelPorts(VirtualClock& clock);

  // Puts a model on line COM<com_no>. Several models on one line form a bus: each answers its
  // own address, and their replies interleave by arrival time.
  void Attach(uint8_t com_no, RegisterModel& model);

  // While set, opening COM<com_no> fails with SerialError (as a port held by another program).
  void FailOpen(uint8_t com_no, bool fail);

  // Opens a port on the line port_spec.ComNo (port_spec.Device is ignored). SerialError "COM<n>: cannot
  // open: ..." when no model is attached, the line is already open (ports are exclusive) or
  // FailOpen is set. Each Write on the port is one whole request frame.
  std::unique_ptr<SerialPort> Open(const PortSpec& port_spec) override;

  // Successful opens so far, of all lines or of one.
  uint64_t opens() const { return opens_total_; }
  uint64_t opens(uint8_t com_no) const;
  // True while a port of that line is open.
  bool IsOpen(uint8_t com_no) const { return open_.count(com_no) != 0; }

  // Every write, in order.
  const std::vector<Sent>& sent() const { return sent_; }

 private:
  friend class ModelPort;
  VirtualClock& clock_;
  std::map<uint8_t, std::vector<RegisterModel*>> lines_;
  std::map<uint8_t, std::deque<TimedByte>> wire_;  // reply bytes on their way, by line
  std::set<uint8_t> fail_;
  std::set<uint8_t> open_;
  std::map<uint8_t, uint64_t> opens_;
  uint64_t opens_total_ = 0;
  std::vector<Sent> sent_;
};

}  // namespace kestovar
