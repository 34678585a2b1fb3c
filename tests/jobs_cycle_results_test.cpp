// The sales application's answers (Results=) from the polling cycle on virtual time: an answer at
// every outcome, the registered one in place before the file's delete, one tried again
// overwriting it, the fields of the journal's listing, a folder that cannot take it, and two
// registers on one folder, on every way a register may answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "jobs/cycle.h"
#include "jobs/result_files.h"
#include "journal/json_line.h"
#include "lane_rig.h"
#include "model_rig.h"
#include "ops/codes.h"
#include "reliability_receipts.h"

namespace kestovar {
namespace {

namespace fs = std::filesystem;

const std::string kSale = "1001BREAD       0000015000002000201051\n";     // 3.00
const std::string kBadSale = "1001BREAD       00000150000020x0201051\n";  // quantity not a number

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The answer's object; none when there is no answer (or it is not one JSON line).
std::optional<JsonObject> AnswerAt(const std::string& path) {
  const std::string text = ReadAll(path);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return ParseJsonLine(std::string_view(text).substr(0, text.size() - 1));
}

std::string Str(const JsonObject& o, const char* key) {
  const std::string* s = o.String(key);
  return s != nullptr ? *s : "(none)";
}
int64_t Int(const JsonObject& o, const char* key) { return o.Integer(key).value_or(-1); }

// Files that read the answer of a receipt file at the moment it is deleted.
class AnswerAtDelete : public FileSystemWrapper {
 public:
  AnswerAtDelete(FileSystem& target, std::string results) : FileSystemWrapper(target), results_(std::move(results)) {}
  DeleteOutcome DeleteIfSame(const std::string& path, const FileStamp& expected) override {
    seen[path] = ReadAll(ResultPath(results_, path));
    return FileSystemWrapper::DeleteIfSame(path, expected);
  }
  std::map<std::string, std::string> seen;  // receipt file -> its answer when it was deleted

 private:
  std::string results_;
};

// Registers with one results folder, and a cycle whose deletes look at the answers first.
struct ResultsRig {
  explicit ResultsRig(int registers, const ModelVariant& variant) : rig(registers, variant) {
    fs::create_directory(answers);
    for (int i = 1; i <= registers; ++i) rig.reg(i).Results = answers;
    cycle.AnswerInto(&results);
  }
  std::optional<JsonObject> Answer(const std::string& name) { return AnswerAt(answers + name + ".json"); }

  CycleRig rig;
  std::string answers = rig.dir / "answers/";
  AnswerAtDelete files{rig.files, answers};
  Context ctx{rig.state, rig.clock, rig.lines, files, rig.beeper, *rig.stop, nullptr};
  ResultFiles results{rig.reporter};
  PollingCycle cycle{ctx, rig.reporter};
};

class JobsCycleResults : public ::testing::TestWithParam<ModelVariant> {};
INSTANTIATE_TEST_SUITE_P(EveryVariant, JobsCycleResults, ::testing::ValuesIn(AllVariants()), VariantName());

TEST_P(JobsCycleResults, AnAnswerAtEveryOutcomeTheRegisteredOneBeforeTheDelete) {
  ResultsRig r(1, GetParam());
  CycleRig& rig = r.rig;
  // Given up: the register does not answer. The file stays, its answer says why.
  rig.model().faults().Add(FaultRule::Always().Do(Fault::Silent()));
  const std::string path = rig.Put(1, "r17.bon", ":shop\n" + kSale);
  EXPECT_EQ(r.cycle.Timer1Timer(), CycleEnd::kOrderly);
  std::optional<JsonObject> a = r.Answer("r17.bon");
  ASSERT_TRUE(a);
  EXPECT_EQ(Str(*a, "outcome"), "given up");
  EXPECT_EQ(Str(*a, "reason"), "register does not answer");
  EXPECT_EQ(Str(*a, "file"), path);
  EXPECT_EQ(Int(*a, "register"), 1);
  EXPECT_EQ(Str(*a, "port"), "COM1");
  EXPECT_TRUE(rig.Exists(1, "r17.bon"));

  // Tried again once the register answers: registered, the answer overwritten, and in place
  // when the file was deleted.
  rig.model().faults().Clear();
  EXPECT_EQ(r.cycle.Timer1Timer(), CycleEnd::kOrderly);
  EXPECT_FALSE(rig.Exists(1, "r17.bon"));
  ASSERT_EQ(r.files.seen.count(path), 1u);
  const std::optional<JsonObject> at_delete =
      ParseJsonLine(std::string_view(r.files.seen[path]).substr(0, r.files.seen[path].size() - 1));
  ASSERT_TRUE(at_delete) << r.files.seen[path];
  EXPECT_EQ(Str(*at_delete, "outcome"), "registered");
  a = r.Answer("r17.bon");
  ASSERT_TRUE(a);
  EXPECT_EQ(Str(*a, "outcome"), "registered");
  EXPECT_EQ(Str(*a, "reason"), "(none)");
  EXPECT_EQ(Int(*a, "total"), 300);
  EXPECT_EQ(Int(*a, "lines"), 2);
  // Probe, sum, text, the sale's article and keys, sum, close.
  EXPECT_EQ(Int(*a, "exchanges"), static_cast<int64_t>(rig.ports.sent().size()) - 3);
  EXPECT_EQ(Str(*a, "identity"), rig.reg().Ident);
  EXPECT_EQ(Str(*a, "attempt"), "(none)") << "no journal, no attempt's name";
  EXPECT_NE(Str(*a, "begun"), "(none)");
  EXPECT_NE(Str(*a, "ended"), "(none)");

  // Held: the file's content. Only answers are in the folder, no temporary file.
  rig.Put(1, "bad.bon", kBadSale);
  EXPECT_EQ(r.cycle.Timer1Timer(), CycleEnd::kError);
  a = r.Answer("bad.bon");
  ASSERT_TRUE(a);
  EXPECT_EQ(Str(*a, "outcome"), "held");
  EXPECT_EQ(Str(*a, "reason"), "'000020x0' is not a valid integer value");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(r.answers)) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST_P(JobsCycleResults, ARegisterWithoutResultsAndAFolderThatCannotTakeThem) {
  ResultsRig r(2, GetParam());
  CycleRig& rig = r.rig;
  rig.reg(1).Results.clear();
  fs::remove_all(r.answers);  // register 2's folder went
  rig.Put(1, "a.bon", kSale);
  rig.Put(2, "b.bon", kSale);
  EXPECT_EQ(r.cycle.Timer1Timer(), CycleEnd::kOrderly);
  // Both registered: an answer that cannot be written changes no receipt's fate.
  EXPECT_FALSE(rig.Exists(1, "a.bon"));
  EXPECT_FALSE(rig.Exists(2, "b.bon"));
  EXPECT_EQ(rig.Registered(2).size(), 1u);
  ASSERT_EQ(rig.errors.size(), 1u) << "said once, not at the delete and again at the outcome";
  const std::string said = "kestovar: KA2 (COM2): " + rig.reg(2).Path + "b.bon: cannot write its result file: " +
                           r.answers + "b.bon.json.tmp: ";
  EXPECT_EQ(rig.errors[0].rfind(said, 0), 0u) << rig.errors[0];
  EXPECT_GT(rig.errors[0].size(), said.size()) << "with the OS's reason";
  EXPECT_FALSE(fs::exists(r.answers));
}

// Two registers take the files of one folder: each file has one answer, of the register that
// registered it.
TEST_P(JobsCycleResults, TwoRegistersOnOneFolderAnswerEachFileOnce) {
  ResultsRig r(2, GetParam());
  CycleRig& rig = r.rig;
  rig.reg(2).Path = rig.reg(1).Path;
  for (int k = 0; k < 4; ++k) rig.Put(1, "r" + std::to_string(k) + ".bon", kSale);
  for (int k = 0; k < 3 && !fs::is_empty(rig.reg(1).Path); ++k) r.cycle.Timer1Timer();
  EXPECT_TRUE(fs::is_empty(rig.reg(1).Path));
  EXPECT_EQ(rig.Registered(1).size() + rig.Registered(2).size(), 4u);
  std::map<int64_t, size_t> by_register;
  for (int k = 0; k < 4; ++k) {
    const std::optional<JsonObject> a = r.Answer("r" + std::to_string(k) + ".bon");
    ASSERT_TRUE(a) << k;
    EXPECT_EQ(Str(*a, "outcome"), "registered");
    ++by_register[Int(*a, "register")];
  }
  EXPECT_EQ(by_register[1], rig.Registered(1).size());
  EXPECT_EQ(by_register[2], rig.Registered(2).size());
}

// With lanes on one folder, racing for its files, while one register gives receipts up: each
// file's last answer is that it was registered, by the register whose tape has it.
TEST_P(JobsCycleResults, TwoRegistersOnOneFolderInLanesAnswerEachFileByItsRegister) {
  std::vector<lanes_test::RegSpec> setups = {{1, 1, true, true}, {2, 2, true, true}};
  setups[1].folder = 1;
  lanes_test::LaneRig rig(setups);
  const std::string answers = rig.dir / "answers/";
  fs::create_directory(answers);
  ResultFiles results(rig.errors.reporter);
  for (int i = 1; i <= 2; ++i) rig.all.Registers[i].Results = answers;
  rig.shared.results = &results;
  rig.MakeAgain();
  for (auto& [n, m] : rig.models) m->SetVariant(GetParam());
  // KA1's sums read high for a while: it gives receipts up with their lines on it.
  rig.models[1]->faults().Add(FaultRule::OnCommand(CMD_SUM).Skip(2).Times(11).Do(Fault::SumOffset(5)));
  constexpr int kReceipts = 6;
  for (int k = 1; k <= kReceipts; ++k) {
    rig.Put(1, "r" + std::to_string(k) + ".bon",
            ":receipt " + std::to_string(k) + "\n" + reliability::SaleLine("BREAD       ", 100 + k, 1000) + "\n");
  }
  for (int run = 0; run < 20 && !fs::is_empty(rig.reg(1).Path); ++run) rig.RunOnce();
  ASSERT_TRUE(fs::is_empty(rig.reg(1).Path)) << ::testing::PrintToString(rig.errors.lines);
  for (int k = 1; k <= kReceipts; ++k) {
    SCOPED_TRACE(k);
    const std::optional<JsonObject> a = AnswerAt(answers + "r" + std::to_string(k) + ".bon.json");
    ASSERT_TRUE(a);
    EXPECT_EQ(Str(*a, "outcome"), "registered");
    EXPECT_EQ(Int(*a, "total"), 100 + k);
    const int64_t number = Int(*a, "register");
    ASSERT_TRUE(number == 1 || number == 2) << number;
    int on_tape = 0;
    for (const TapeReceipt& t : rig.models[static_cast<int>(number)]->tape()) {
      for (const TapeEntry& e : t.entries) on_tape += !t.copy && t.total != 0 && e.text == ":receipt " + std::to_string(k);
    }
    EXPECT_EQ(on_tape, 1);
  }
}

}  // namespace
}  // namespace kestovar
