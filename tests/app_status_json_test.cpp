// The status as JSON and the request line a status client sends: a well-formed document with
// every field of the status block, names of any bytes kept whole, and the condition of each
// register as the driver last learnt it (a port that cannot be opened is not a silent register).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/driver_lines.h"
#include "app/startup.h"
#include "app/status.h"
#include "app/status_json.h"
#include "app/status_protocol.h"
#include "journal/record.h"
#include "json_value.h"
#include "model_rig.h"

namespace kestovar {
namespace {

using testing::Json;
using testing::ParseJson;

constexpr int64_t kUtcNow = 1'797'500'000'000;  // 2026-12-15T...Z

Json ParsedOrFail(const std::string& text) {
  std::string error;
  std::optional<Json> doc = ParseJson(text, &error);
  EXPECT_TRUE(doc.has_value()) << error << "\n" << text;
  return doc.value_or(Json{});
}

RegisterStatus Register(int index, std::string port, std::string device, std::string folder,
                        std::string pattern) {
  RegisterStatus r;
  r.index = index;
  r.port = std::move(port);
  r.device = std::move(device);
  r.folder = std::move(folder);
  r.pattern = std::move(pattern);
  return r;
}

// Three registers as the driver may know them: one whose port cannot be opened and whose folder
// is full, one that answered at start-up but not at its last probe with a failed receipt and a
// held file, one never probed with a folder that cannot be listed.
StatusSnapshot ThreeRegisters() {
  StatusSnapshot s;
  s.now_ms = 100'000;
  s.completed = 7;
  s.journal_folder = "/var/lib/kestovar";

  RegisterStatus a = Register(1, "COM1", "/dev/ttyS0", "/srv/ka1/", "*.bon");
  a.answered_at_startup = false;
  a.port_error = PortFailure{"COM1 (/dev/ttyS0): cannot open: Permission denied (the driver runs as user kestovar)",
                             "Permission denied"};
  for (int k = 0; k < 101; ++k) a.waiting.push_back("r" + std::to_string(1000 + k) + ".bon");
  a.waiting[0] = "new\nline.bon";   // a control byte
  a.waiting[1] = "\xC0\xE1.bon";    // Windows-1251, not UTF-8
  a.waiting[2] = "\xD0\x90.bon";    // UTF-8 ("A" in Cyrillic)

  RegisterStatus b = Register(4, "COM3", "/dev/serial/by-id/usb-Adapter_A1-if00-port0", "/srv/ka4/", "*.txt");
  b.answered_at_startup = true;
  b.answering = false;
  b.ident = "AA55011008" "4142434445464748" "00";
  b.held = {{"bad \"quoted\".txt", "'000020x0' is not a valid integer value"},
            {"\xD5\xEB\xE5\xE1.txt", "held back until the file changes"}};
  b.last = ReceiptOutcome{"/srv/ka4/x.txt", false, "register does not answer", 87'500};

  RegisterStatus c = Register(10, "COM0", "", "/srv/gone/", "*.bon");
  c.unlistable = "No such file or directory";
  c.last = ReceiptOutcome{"/srv/gone/y.bon", true, "", 100'000};

  s.registers = {a, b, c};
  return s;
}

TEST(StatusJson, OneDocumentWithEveryFieldOfEachRegister) {
  const std::string text = FormatStatusJson(ThreeRegisters(), kUtcNow);
  // One line, for a monitoring tool that reads lines.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  const Json doc = ParsedOrFail(text);

  EXPECT_EQ(doc["version"].text, KESTOVAR_VERSION);
  EXPECT_EQ(doc["time"].text, FormatUtc(kUtcNow));
  EXPECT_EQ(doc["receipts_registered"].number, 7);
  EXPECT_EQ(doc["journal"]["folder"].text, "/var/lib/kestovar");
  EXPECT_EQ(doc["journal"]["held"].number, 2);
  ASSERT_EQ(doc["registers"].items.size(), 3u);

  const Json& a = doc["registers"][0];
  EXPECT_EQ(a["register"].number, 1);
  EXPECT_EQ(a["port"].text, "COM1");
  EXPECT_EQ(a["device"].text, "/dev/ttyS0");
  EXPECT_EQ(a["condition"].text, "port error");
  EXPECT_FALSE(a["answered_at_startup"].boolean);
  EXPECT_TRUE(a.Has("answering") && a["answering"].IsNull());
  EXPECT_EQ(a["port_error"]["reason"].text, "Permission denied");
  EXPECT_EQ(a["port_error"]["message"].text.rfind("COM1 (/dev/ttyS0): cannot open: Permission denied (", 0), 0u);
  EXPECT_TRUE(a.Has("identity") && a["identity"].IsNull());
  EXPECT_EQ(a["folder"].text, "/srv/ka1/");
  EXPECT_EQ(a["pattern"].text, "*.bon");
  EXPECT_TRUE(a.Has("folder_error") && a["folder_error"].IsNull());
  // Every waiting file is counted; the first kStatusJsonNames are named.
  EXPECT_EQ(a["waiting_count"].number, 101);
  ASSERT_EQ(a["waiting"].items.size(), kStatusJsonNames);
  EXPECT_EQ(a["waiting"][0].text, "new\nline.bon");
  // Windows-1251 read as such: what the sales application wrote, not Latin-1.
  EXPECT_EQ(a["waiting"][1].text, "\u0410\u0431.bon");
  EXPECT_EQ(a["waiting"][2].text, "\xD0\x90.bon");
  EXPECT_EQ(a["waiting"][99].text, "r1099.bon");
  EXPECT_TRUE(a["held"].items.empty());
  EXPECT_TRUE(a.Has("last_receipt") && a["last_receipt"].IsNull());

  const Json& b = doc["registers"][1];
  EXPECT_EQ(b["register"].number, 4);
  EXPECT_EQ(b["condition"].text, "does not answer");
  EXPECT_TRUE(b["answered_at_startup"].boolean);
  EXPECT_EQ(b["answering"].kind, Json::Kind::kBool);
  EXPECT_FALSE(b["answering"].boolean);
  EXPECT_TRUE(b["port_error"].IsNull());
  EXPECT_EQ(b["identity"].text, "4142434445464748");
  ASSERT_EQ(b["held"].items.size(), 2u);
  EXPECT_EQ(b["held"][0]["file"].text, "bad \"quoted\".txt");
  EXPECT_FALSE(b["held"][0].Has("file_hex"));  // UTF-8 already: nothing to add
  EXPECT_EQ(b["held"][1]["file"].text, "\u0425\u043B\u0435\u0431.txt");  // the bread, in Cyrillic
  EXPECT_EQ(b["held"][1]["file_hex"].text, "d5ebe5e12e747874");
  EXPECT_EQ(b["held"][0]["reason"].text, "'000020x0' is not a valid integer value");
  EXPECT_EQ(b["last_receipt"]["file"].text, "/srv/ka4/x.txt");
  EXPECT_FALSE(b["last_receipt"]["completed"].boolean);
  EXPECT_EQ(b["last_receipt"]["reason"].text, "register does not answer");
  // 12.5 s before the snapshot.
  EXPECT_EQ(b["last_receipt"]["time"].text, FormatUtc(kUtcNow - 12'500));
  EXPECT_EQ(b["last_receipt"]["seconds_ago"].number, 12);

  const Json& c = doc["registers"][2];
  EXPECT_EQ(c["condition"].text, "not probed yet");
  EXPECT_TRUE(c["answered_at_startup"].IsNull());
  EXPECT_TRUE(c["device"].IsNull());
  EXPECT_EQ(c["folder_error"].text, "No such file or directory");
  EXPECT_EQ(c["waiting_count"].number, 0);
  EXPECT_TRUE(c["last_receipt"]["completed"].boolean);
  EXPECT_TRUE(c["last_receipt"]["reason"].IsNull());
  EXPECT_EQ(c["last_receipt"]["seconds_ago"].number, 0);

  // The same snapshot without a journal or registers is still a document.
  StatusSnapshot empty;
  const Json none = ParsedOrFail(FormatStatusJson(empty, kUtcNow));
  EXPECT_TRUE(none.Has("journal") && none["journal"].IsNull());
  EXPECT_TRUE(none["registers"].items.empty());
}

// The reader the JSON tests rely on refuses what is not JSON, so a document it reads is one.
TEST(StatusJson, TheTestsReaderRefusesWhatIsNotJson) {
  const char* const bad[] = {
      "",          "{",          "{\"a\":1,}",    "[1 2]",    "{\"a\" 1}",    "\"a\nb\"",
      "01",        "1.",         "{} {}",         "nul",      "\"\\x41\"",    "\"\\ud800\"",
      "\"\xC0\xE1\"",  // bytes that are not UTF-8
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseJson(text).has_value());
  }
  EXPECT_TRUE(ParseJson(" {\"a\":[1,-2.5e3,true,false,null,\"\\u00e9\\n\"]} ").has_value());
}

TEST(StatusProtocol, RequestLinesAndTheirAnswers) {
  struct Case {
    std::string line;
    std::optional<StatusFormat> format;
  };
  const Case cases[] = {
      {"status", StatusFormat::kText},
      {"status json", StatusFormat::kJson},
      {"status\r", StatusFormat::kText},  // a client that ends its lines with CR LF
      {"status json\r", StatusFormat::kJson},
      {"", std::nullopt},
      {"STATUS", std::nullopt},
      {"status  json", std::nullopt},
      {"status json please", std::nullopt},
      {" status", std::nullopt},
      {"status\r\r", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseStatusRequest(c.line), c.format);
  }
  // What a client sends is what a server takes: one line each.
  for (StatusFormat f : {StatusFormat::kText, StatusFormat::kJson}) {
    const std::string line = StatusRequestLine(f);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_LE(line.size() - 1, kStatusRequestMax);
    EXPECT_EQ(ParseStatusRequest(std::string_view(line).substr(0, line.size() - 1)), f);
  }

  const StatusSnapshot snap = ThreeRegisters();
  const TimeOfDay clock = [](int64_t ago) { return "T" + std::to_string(ago); };
  EXPECT_EQ(AnswerStatusRequest("status", snap, clock, kUtcNow), FormatStatus(snap, clock));
  EXPECT_EQ(AnswerStatusRequest("status json", snap, clock, kUtcNow), FormatStatusJson(snap, kUtcNow));
  const std::string refused = AnswerStatusRequest("give me everything", snap, clock, kUtcNow);
  EXPECT_EQ(refused, BadStatusRequestAnswer());
  EXPECT_EQ(refused.find('\n'), refused.size() - 1);
}

// The block shows names as the error lines do: whatever bytes a name holds, each of its lines
// stays one line.
TEST(StatusBlock, NamesWithControlBytesStayOnTheirLine) {
  const std::string block = FormatStatus(ThreeRegisters(), [](int64_t) { return "09:00:00"; });
  EXPECT_NE(block.find("waiting: new\\x0Aline.bon, \xC0\xE1.bon"), std::string::npos) << block;
  EXPECT_NE(block.find("KA1 (COM1, /dev/ttyS0): its port cannot be opened; identity unknown\n"
                       "  port: COM1 (/dev/ttyS0): cannot open: Permission denied (the driver runs as user kestovar)\n"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("KA4 (COM3, /dev/serial/by-id/usb-Adapter_A1-if00-port0): does not answer; identity"),
            std::string::npos)
      << block;
  size_t lines = 0;
  for (char ch : block) lines += ch == '\n';
  // Head, journal, three registers of 5 (with its port's line), 5 (two held files) and 4 lines, end.
  EXPECT_EQ(lines, 1u + 1u + 5u + 5u + 4u + 1u);
}

// A register's condition follows what the driver learnt last: start-up's port failure until the
// cycle tries the port, the cycle's own failure until the port opens again.
TEST(StatusPortFailure, ShownUntilThePortOpensAgainInTheBlockTheSummaryAndTheJson) {
  CycleRig rig(2);
  rig.ports.FailOpen(1, true);
  std::map<int, PortFailure> startup;
  ASSERT_EQ(StartupProbes(rig.ctx, rig.reporter, {}, &startup), StartupEnd::kDone);
  ASSERT_EQ(startup.count(1), 1u);
  EXPECT_EQ(startup[1].reason, "access denied");
  EXPECT_EQ(startup.count(2), 0u);
  // Its error line names the port once.
  ASSERT_FALSE(rig.errors.empty());
  EXPECT_EQ(rig.errors[0], "kestovar: KA1: COM1: cannot open: access denied");

  const std::vector<bool> answered{false, true};
  auto summary = [&] { return StatusSummary(rig.state, answered, rig.cycle.get(), &startup); };
  auto condition = [&](int i) {
    const StatusSnapshot s = GatherStatus(rig.state, answered, rig.cycle.get(), rig.files, rig.clock.NowMs(), &startup);
    const RegisterStatus& r = s.registers[static_cast<size_t>(i - 1)];
    return std::string(ConditionName(ConditionOf(r.answered_at_startup, r.answering, r.port_error)));
  };
  EXPECT_EQ(summary(), "0 receipts registered; KA1 cannot open its port (access denied), KA2 answers");
  EXPECT_EQ(condition(1), "port error");

  // The cycle meets the same failure, then the port opens and the receipt is registered.
  rig.Put(1, "r1.bon", "1001BREAD       0000015000002000201051\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kError);
  ASSERT_NE(rig.cycle->PortError(1), nullptr);
  EXPECT_EQ(rig.cycle->PortError(1)->message, "COM1: cannot open: access denied");
  EXPECT_EQ(condition(1), "port error");
  rig.ports.FailOpen(1, false);
  EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
  EXPECT_EQ(rig.cycle->PortError(1), nullptr);
  EXPECT_EQ(summary(), "1 receipt registered; KA1 answers, KA2 answers");
  EXPECT_EQ(condition(1), "answers");

  // A register whose line is gone is a port failure too, not a register that does not answer.
  rig.ports.FailOpen(2, true);
  rig.Put(2, "r2.bon", "1001BREAD       0000015000002000201051\n");
  EXPECT_EQ(rig.Cycle(), CycleEnd::kError);
  EXPECT_EQ(summary(), "1 receipt registered; KA1 answers, KA2 cannot open its port (access denied)");
  const Json doc = ParsedOrFail(FormatStatusJson(
      GatherStatus(rig.state, answered, rig.cycle.get(), rig.files, rig.clock.NowMs(), &startup), kUtcNow));
  EXPECT_EQ(doc["registers"][1]["condition"].text, "port error");
  EXPECT_EQ(doc["registers"][1]["port_error"]["message"].text, "COM2: cannot open: access denied");
  EXPECT_EQ(doc["receipts_registered"].number, 1);
}

}  // namespace
}  // namespace kestovar
