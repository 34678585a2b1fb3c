#pragma once
// A context on virtual time with one register model per line: what every operation test and
// cycle test builds on. Register 1 is on COM1 at address 1 unless a test says otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "link/context.h"
#include "model_port.h"
#include "platform/files.h"
#include "platform/stop.h"
#include "register_model.h"
#include "virtual_clock.h"

namespace kestovar {

class CountingBeeper : public Beeper {
 public:
  void Beep() override { ++beeps; }
  int beeps = 0;
};

inline RegisterModel::Identity TestIdentity(uint8_t seed = 0x11) {
  RegisterModel::Identity id{};
  for (size_t k = 0; k < id.size(); ++k) id[k] = static_cast<uint8_t>(seed + k);
  return id;
}

// The request text of every request written on `ports` since `from`, checksum dropped.
inline std::vector<std::string> SentTexts(const ModelPorts& ports, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t k = from; k < ports.sent().size(); ++k) {
    const std::string& h = ports.sent()[k].hex;
    out.push_back(h.substr(0, h.size() - 2));
  }
  return out;
}

struct ModelRig {
  explicit ModelRig(bool dalas = true, uint8_t address = 1)
      : model(address, TestIdentity()), fs(NewSystemFileSystem()), stop(NewStopSignal()) {
    clock.SetStop(stop.get());
    ports.Attach(1, model);
    state.RegisterCount = 1;
    state.CurrentIndex = 1;
    state.CurrentAddress = address;
    KAP& r = state.Registers[1];
    r.KANo = address;
    r.ComNo = 1;
    r.Dalas = dalas;
    r.Artik = true;
  }

  // The hex text of every request written since `from`, checksum included.
  std::vector<std::string> SentHex(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t k = from; k < ports.sent().size(); ++k) out.push_back(ports.sent()[k].hex);
    return out;
  }

  // The request text of every request written since `from`, as composed (checksum dropped).
  std::vector<std::string> SentText(size_t from = 0) const { return SentTexts(ports, from); }

  // (time, request text without checksum) of every request written since `from`.
  std::vector<std::pair<int64_t, std::string>> Schedule(size_t from = 0) const {
    std::vector<std::pair<int64_t, std::string>> out;
    for (size_t k = from; k < ports.sent().size(); ++k) {
      const std::string& h = ports.sent()[k].hex;
      out.emplace_back(ports.sent()[k].at_ms, h.substr(0, h.size() - 2));
    }
    return out;
  }

  State state;
  VirtualClock clock;
  ModelPorts ports{clock};
  RegisterModel model;
  std::unique_ptr<FileSystem> fs;
  CountingBeeper beeper;
  std::unique_ptr<StopSignal> stop;
  Context ctx{state, clock, ports, *fs, beeper, *stop, nullptr};
};

// A request's text with its checksum, as it travels.
std::string WithChecksumHex(const std::string& request_text);

// A reply frame built from its parts: "AA55", address, command, length, data, checksum.
std::string ReplyHex(uint8_t address, uint8_t command, const std::string& data_hex);

// The texts of a tape receipt, in order.
std::vector<std::string> Texts(const TapeReceipt& r);

// The model's reply to an identity probe, as the driver keeps it in Ident.
std::string IdentityReplyHex(const RegisterModel& model);

// Test parameter names for the model variants.
struct VariantName {
  std::string operator()(const ::testing::TestParamInfo<ModelVariant>& info) const { return info.param.Name(); }
};

}  // namespace kestovar
