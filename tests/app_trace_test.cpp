// --trace lines: hex text, then the command, the keys of a key request, the result of a reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/trace.h"
#include "link/frame.h"
#include "model_rig.h"
#include "ops/codes.h"

namespace kestovar {
namespace {

TEST(AppTrace, RequestsNameTheCommandAndTheKeys) {
  const PortSpec com1{1, ""};
  const PortSpec com12{12, "/dev/pts/4"};
  // 01 2D 02 01 1B add up to 0x4C: the checksum is 0xB4.
  EXPECT_EQ(DescribeSent(com1, "AA55012D02011BB4"),
            "kestovar: trace COM1 > AA55012D02011BB4 CMD_KEYS KEY_CLEAR");

  const std::string keys =
      WithChecksumHex(RequestHead(2) + KeyPressBody({DigitKey('1'), DigitKey('0'), KEY_POINT,
                                                     DigitKey('5'), KEY_AMOUNT}));
  EXPECT_EQ(DescribeSent(com12, keys),
            "kestovar: trace COM12 > " + keys + " CMD_KEYS 1 0 KEY_POINT 5 KEY_AMOUNT");

  EXPECT_EQ(DescribeSent(com1, "AA55011000EF"), "kestovar: trace COM1 > AA55011000EF CMD_PROBE");
  const std::string sum = WithChecksumHex(RequestHead(1) + "2C00");
  EXPECT_EQ(DescribeSent(com1, sum), "kestovar: trace COM1 > " + sum + " CMD_SUM");
  const std::string unknown = WithChecksumHex(RequestHead(1) + "7700");
  EXPECT_EQ(DescribeSent(com1, unknown), "kestovar: trace COM1 > " + unknown + " 77");

  // A key request whose count promises more keys than it carries names only those it carries.
  EXPECT_EQ(DescribeSent(com1, "AA55012D0203200000"),
            "kestovar: trace COM1 > AA55012D0203200000 CMD_KEYS KEY_CLOSE 00");
}

TEST(AppTrace, RepliesCarryTheResultCode) {
  const PortSpec com1{1, ""};
  const std::string ok = ReplyHex(1, CMD_KEYS, "0000");
  EXPECT_EQ(DescribeReceived(com1, ok, 0), "kestovar: trace COM1 < " + ok + " CMD_KEYS result 0");
  EXPECT_EQ(DescribeReceived(com1, "", 1), "kestovar: trace COM1 < (no reply) result 1");
  EXPECT_EQ(DescribeReceived(com1, "AA55006F0091", 2),
            "kestovar: trace COM1 < AA55006F0091 6F result 2");
  // A reply cut short keeps what arrived.
  EXPECT_EQ(DescribeReceived(com1, "AA5501100811", 1),
            "kestovar: trace COM1 < AA5501100811 CMD_PROBE result 1");
  EXPECT_EQ(DescribeReceived(com1, "AA55", 1), "kestovar: trace COM1 < AA55 result 1");
}

TEST(AppTrace, LineTraceHandsEachFrameToTheSink) {
  std::vector<std::string> lines;
  LineTrace trace([&](const std::string& l) { lines.push_back(l); });
  FrameTrace& t = trace;
  t.Sent(PortSpec{3, ""}, "AA55011000EF");
  t.Received(PortSpec{3, ""}, "", 1);
  const std::string late = ReplyHex(1, CMD_PROBE, "1112131415161718");
  t.Dropped(PortSpec{3, ""}, late);
  EXPECT_EQ(lines, (std::vector<std::string>{"kestovar: trace COM3 > AA55011000EF CMD_PROBE",
                                             "kestovar: trace COM3 < (no reply) result 1",
                                             "kestovar: trace COM3 < " + late +
                                                 " CMD_PROBE dropped: late reply to an earlier request"}));
  // The rest of a reply cut short names no command.
  EXPECT_EQ(DescribeDropped(PortSpec{3, ""}, "15161718C3"),
            "kestovar: trace COM3 < 15161718C3 dropped: late reply to an earlier request");
}

}  // namespace
}  // namespace kestovar
