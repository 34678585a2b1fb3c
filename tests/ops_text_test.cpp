// Text lines: what is printed and the pauses around it.
#include <gtest/gtest.h>

#include "link/frame.h"
#include "model_rig.h"
#include "ops/text.h"

namespace kestovar {
namespace {

// The length byte 24 is hex for 36, so the text passed in must be exactly 36 bytes; nothing here
// pads or checks it.
std::string TextRequest(const std::string& device_text_36) {
  return "AA55012E24" + HexOfText(device_text_36);
}

// The first character decides whether a line is printed. The long case keeps its leading space and
// 24 digits, 25 characters, then gets 11 spaces to reach 36.
TEST(OpsText, WhatIsSent) {
  struct Case {
    const char* what;
    std::string line;
    std::string printed;  // the 36 bytes, in the register's code page
  } cases[] = {
      {"colon alone", ":", ":" + std::string(35, ' ')},
      {"longer than 25 is cut, then padded", " 123456789012345678901234567890",
       " 123456789012345678901234" + std::string(11, ' ')},
      {"Cyrillic converted", "(\xD5\xEB\xFF\xE1)", "(\x95\xAB\xBF\xA1)" + std::string(30, ' ')},
      {"0xA4 start", "\xA4 x", "\xA4 x" + std::string(33, ' ')},
      {"0xB0 start", "\xB0", "\xB0" + std::string(35, ' ')},
      {"0xB4 start", "\xB4", "\xB4" + std::string(35, ' ')},
  };
  for (const auto& c : cases) {
    ModelRig rig;
    PrintTextLine(rig.ctx, c.line);
    EXPECT_EQ(rig.SentText(), std::vector<std::string>{TextRequest(c.printed)}) << c.what;
  }
  // A space further on does not count, nor does a tab in front, and an empty line has no first
  // character to match.
  for (const char* other : {"A text", "1 2 3", "#PY", "\tx", ""}) {
    ModelRig rig;
    PrintTextLine(rig.ctx, other);
    EXPECT_TRUE(rig.SentText().empty()) << other;
  }
}

TEST(OpsText, PausesAroundTheRequest) {
  // Dalas: 50 + 50 before, 25 + 50 after. Without: 210 before, 210 after.
  struct Case {
    bool dalas;
    int64_t sent_at, ends_at;
  } cases[] = {{true, 100, 100 + 160 + 75}, {false, 210, 210 + 160 + 210}};
  for (const auto& c : cases) {
    ModelRig rig(c.dalas);
    PrintTextLine(rig.ctx, ":x");
    // Stops the test here if nothing was sent, because the next line indexes the first entry.
    ASSERT_EQ(rig.Schedule().size(), 1u);
    EXPECT_EQ(rig.Schedule()[0].first, c.sent_at);
    EXPECT_EQ(rig.clock.NowMs(), c.ends_at);
  }
}

TEST(OpsText, FlagFollowsEachLine) {
  ModelRig rig;
  rig.model.faults().Add(FaultRule::Always().Times(1).Do(Fault::Silent()));
  PrintTextLine(rig.ctx, ":one");
  EXPECT_TRUE(rig.state.ErrorFlag);
  PrintTextLine(rig.ctx, ":two");
  EXPECT_FALSE(rig.state.ErrorFlag);
  // The silent first line left no entry in the model, so the one found belongs to the second.
  ASSERT_EQ(rig.model.open_entries().size(), 1u);
}

}  // namespace
}  // namespace kestovar
