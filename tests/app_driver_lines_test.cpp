// The healthy driver's start and stop lines and the service manager's status line.
#include <gtest/gtest.h>

#include "app/driver_lines.h"

namespace kestovar {
namespace {

State TwoRegisters() {
  State state;
  state.RegisterCount = 2;
  state.Registers[1].KANo = 1;
  state.Registers[1].ComNo = 3;
  state.Registers[1].Device = "/dev/kestovar-ka1";
  state.Registers[2].KANo = 2;
  state.Registers[2].ComNo = 0;  // COM0 without Device= opens nothing
  return state;
}

TEST(AppDriverLines, StartAndStop) {
  EXPECT_EQ(StartedLine("1.2.3", "/etc/k.ini", TwoRegisters(), "/run/lock/Kestovar.lock"),
            "started: version 1.2.3, configuration /etc/k.ini, 2 registers: KA1 COM3 "
            "/dev/kestovar-ka1 address 1, KA2 COM0 (no device) address 2; lock "
            "/run/lock/Kestovar.lock");
  EXPECT_EQ(StartedLine("1.2.3", "k.ini", State{}, "x"),
            "started: version 1.2.3, configuration k.ini, 0 registers; lock x");
  EXPECT_EQ(StoppedLine(1), "stopped: 1 receipt registered since start");
  EXPECT_EQ(StoppedLine(0), "stopped: 0 receipts registered since start");
}

TEST(AppDriverLines, StatusSummaryBeforePolling) {
  const State state = TwoRegisters();
  EXPECT_EQ(StatusSummary(state, {true, false}, nullptr),
            "0 receipts registered; KA1 answers, KA2 does not answer");
  // Start-up has probed register 1 only so far.
  EXPECT_EQ(StatusSummary(state, {true}, nullptr),
            "0 receipts registered; KA1 answers, KA2 not probed yet");
}

}  // namespace
}  // namespace kestovar
