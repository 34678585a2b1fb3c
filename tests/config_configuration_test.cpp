// The configuration: the integer reading rules, and the register table an ini text gives, or the
// range error it raises.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/ini.h"
#include "config/state.h"
#include "platform/paths.h"

namespace kestovar {
namespace {

// Each text goes straight to ParseIniInteger, with no ini file around it. Blanks are passed over
// only before the number: " 12" reads as 12, but "12 " and "- 5" are refused. A sign may stand
// before a hex prefix, so "-$10" is -16.
TEST(ConfigInteger, ReadingRules) {
  struct Case {
    const char* text;
    // Empty when the text is no integer or does not fit, which keeps a refused text apart from a
    // real 0.
    std::optional<int32_t> want;
  };
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Decimal and hex have different upper limits. Decimal 2147483648 is one past kMax and is
  // refused, while $80000000 is taken as a 32-bit pattern and gives kMin. In the same way
  // $FFFFFFFF gives -1, and $100000000 needs a 33rd bit and is refused.
  const Case cases[] = {
      {"12", 12},           {"0", 0},
      {"00012", 12},        {" 12", 12},
      {"   -12", -12},      {"+7", 7},
      {"-5", -5},           {"0x3E8", 1000},
      {"0X3e8", 1000},      {"$10", 16},
      {"$ff", 255},         {"-$10", -16},
      {"+0x10", 16},        {"$0", 0},
      {"2147483647", kMax}, {"-2147483648", kMin},
      {"$7FFFFFFF", kMax},  {"-$80000000", kMin},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"$80000000", kMin},  // a hex form spells the 32 bits
      {"$FFFFFFFF", -1},    {"$100000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},   {" ", std::nullopt},
      {"-", std::nullopt},  {"+", std::nullopt},
      {"$", std::nullopt},  {"0x", std::nullopt},
      {"x10", std::nullopt}, {"h10", std::nullopt},
      {"12abc", std::nullopt}, {"12 ", std::nullopt},
      {"1 2", std::nullopt}, {"- 5", std::nullopt},
      {"--5", std::nullopt}, {"0x1G", std::nullopt},
      {"$ 10", std::nullopt}, {"1e3", std::nullopt},
      {"12.0", std::nullopt}, {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    // The added quotes keep the empty and blank texts visible in a failure message.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(ParseIniInteger(c.text), c.want);
  }
}

TEST(ConfigInteger, DefaultsForMissingEmptyAndOtherText) {
  // The quotes around " 12" protect its leading blank. The integer reader then skips that blank
  // and gives 12, while the string reader returns it as part of the text.
  const IniFile ini = IniFile::Parse(
      "[S]\nGood=0x3E8\nEmpty=\nJunk=12abc\nQuoted=\" 12\"\nTwo=2\nZero=0\nWord=abc\nText=\n");
  EXPECT_EQ(ReadInteger(ini, "S", "Good", 7), 1000);
  EXPECT_EQ(ReadInteger(ini, "S", "Missing", 7), 7);
  EXPECT_EQ(ReadInteger(ini, "S", "Empty", 7), 7);
  EXPECT_EQ(ReadInteger(ini, "S", "Junk", 7), 7);
  EXPECT_EQ(ReadInteger(ini, "S", "Quoted", 7), 12);
  // Any nonzero integer counts as true, not just 1.
  EXPECT_TRUE(ReadBool(ini, "S", "Two", false));
  EXPECT_FALSE(ReadBool(ini, "S", "Zero", true));
  // The same unreadable word is read with both defaults, which shows that the caller's default
  // comes back and not a fixed false.
  EXPECT_FALSE(ReadBool(ini, "S", "Word", false));
  EXPECT_TRUE(ReadBool(ini, "S", "Word", true));
  EXPECT_TRUE(ReadBool(ini, "S", "Empty", true));
  EXPECT_TRUE(ReadBool(ini, "S", "Missing", true));
  // Strings differ from integers and booleans here: a key present with an empty value gives the
  // empty text, and only a missing key gives the default.
  EXPECT_EQ(ReadString(ini, "S", "Text", "dflt"), "");
  EXPECT_EQ(ReadString(ini, "S", "Missing", "dflt"), "dflt");
  EXPECT_EQ(ReadString(ini, "S", "Quoted", "dflt"), " 12");
}

// A register as the defaults set it.
KAP DefaultRegister() {
  KAP r;
  r.KANo = 0;
  r.ComNo = 1;
  // Taken from the same function the platform code offers, so the expectation follows the platform
  // instead of naming one folder. Encoding is not set in this function and keeps the initial value
  // KAP gives it.
  r.Path = DefaultReceiptPath();
  r.Raz = "bon";
  r.LockKeyBord = false;
  r.Artik = true;
  r.Dalas = false;
  r.EndDelay = 5000;
  r.BonCopy = false;
  r.Device = "";
  return r;
}

// What loading an ini text must give: the settings and table, or the range error and its place,
// with the table as far as it was stored.
struct Want {
  // The initial values describe what an empty ini gives, so a plain Want{} is the whole
  // expectation for a text that changes nothing.
  uint32_t time2read = 1000;
  bool parallel = false;
  int count = 1;
  std::vector<KAP> regs = {DefaultRegister()};  // registers 1.. that must hold these values
  bool range_error = false;
  std::string section, key;
  long line = 0;
};

// Starts from the defaults and lets f change only what a case makes different, so each table row
// shows just its own effect.
Want With(std::function<void(Want&)> f) {
  Want w;
  f(w);
  return w;
}

void ExpectRegister(const KAP& got, const KAP& want) {
  EXPECT_EQ(got.KANo, want.KANo);
  EXPECT_EQ(got.ComNo, want.ComNo);
  EXPECT_EQ(got.Path, want.Path);
  EXPECT_EQ(got.Raz, want.Raz);
  EXPECT_EQ(got.LockKeyBord, want.LockKeyBord);
  EXPECT_EQ(got.Artik, want.Artik);
  EXPECT_EQ(got.Dalas, want.Dalas);
  EXPECT_EQ(got.EndDelay, want.EndDelay);
  EXPECT_EQ(got.BonCopy, want.BonCopy);
  EXPECT_EQ(got.Device, want.Device);
  EXPECT_EQ(got.Encoding, want.Encoding);
  // Ident and StartTime are no part of the expectation: loading must leave them empty and zero in
  // every case, also after a range error.
  EXPECT_EQ(got.Ident, "");
  EXPECT_EQ(got.StartTime, 0);
}

struct TableCase {
  const char* what;
  std::string ini;
  Want want;
};

TEST(ConfigLoad, TableFromIniText) {
  // Static, so the lambdas below can use it without capturing it. It differs from
  // DefaultRegister(): its Path is empty, for example, where a register that was read gets the
  // default path.
  static const KAP untouched{};  // a register the configuration never reached
  const TableCase cases[] = {
      {"missing file: every default, one register", "", Want{}},
      {"Time2Read written 0x3E8", "[General]\nTime2Read=0x3E8\n", Want{}},
      {"Time2Read written $10", "[General]\nTime2Read=$10\n", With([](Want& w) {
         w.time2read = 16;
       })},
      {"Time2Read 0: never polls", "[General]\nTime2Read=0\n", With([](Want& w) {
         w.time2read = 0;
       })},
      {"Time2Read 12abc gives the default", "[General]\nTime2Read=12abc\n", Want{}},
      {"Time2Read -5", "[General]\nTime2Read=-5\n", With([](Want& w) {
         // Time2Read fails before BrKA is stored, so the count is still the 0 of a fresh State and
         // there is no register to compare.
         w.count = 0;
         w.regs = {};
         w.range_error = true;
         w.section = "General";
         w.key = "Time2Read";
         w.line = 2;
       })},
      {"every key of a register",
       "[General]\nBrKA=1\n[KA1]\nKANo=7\nComNo=3\nPath=/srv/ka1/\nRaz=txt\nLockKeyBord=1\n"
       "Artik=0\nDalas=1\nEndDelay=0x10\nBonCopy=-1\nDevice=/dev/ttyUSB0\n",
       With([](Want& w) {
         KAP& r = w.regs[0];
         r.KANo = 7;
         r.ComNo = 3;
         r.Path = "/srv/ka1/";
         r.Raz = "txt";
         r.LockKeyBord = true;
         r.Artik = false;
         r.Dalas = true;
         r.EndDelay = 16;
         // Written as -1 in the text: nonzero, therefore true.
         r.BonCopy = true;
         r.Device = "/dev/ttyUSB0";
       })},
      {"Encoding names in any case, empty the default",
       "[General]\nBrKA=3\n[KA1]\nEncoding=UTF-8\n[KA2]\nEncoding=Windows-1251\n[KA3]\nEncoding=\n",
       With([](Want& w) {
         w.count = 3;
         w.regs.assign(3, DefaultRegister());
         w.regs[0].Encoding = ReceiptEncoding::kUtf8;
         w.regs[1].Encoding = ReceiptEncoding::kWindows1251;
       })},
      {"an Encoding that names none", "[KA1]\nKANo=2\nEncoding=utf8\n", With([](Want& w) {
         // Encoding is read late: by the time it raises, the register already holds its KANo and
         // the defaults for Path, Raz, Artik and EndDelay.
         w.regs[0].KANo = 2;
         w.range_error = true;
         w.section = "KA1";
         w.key = "Encoding";
         w.line = 3;
       })},
      {"names in any case", "[GENERAL]\nbrka=1\n[ka1]\nkano=9\nCOMNO=4\npath=/x/\n",
       With([](Want& w) {
         w.regs[0].KANo = 9;
         w.regs[0].ComNo = 4;
         w.regs[0].Path = "/x/";
       })},
      {"a quoted \" 12\" reads as 12", "[KA1]\nKANo=\" 12\"\n", With([](Want& w) {
         w.regs[0].KANo = 12;
       })},
      {"12abc gives the defaults", "[KA1]\nKANo=12abc\nComNo=12abc\nEndDelay=12abc\n", Want{}},
      {"empty values: integer and boolean defaults, texts empty",
       "[KA1]\nKANo=\nComNo=\nPath=\nRaz=\nArtik=\nEndDelay=\nDevice=\n", With([](Want& w) {
         // Path and Raz end up empty and do not fall back to their defaults, unlike the integers
         // and booleans in the same section.
         w.regs[0].Path = "";
         w.regs[0].Raz = "";
       })},
      {"quoted texts lose their quotes", "[KA1]\nPath=\"/srv/my ka/\"\nRaz='bon'\n",
       With([](Want& w) { w.regs[0].Path = "/srv/my ka/"; })},
      {"comments are passed over", "; [KA1] is below\n[KA1]\n;KANo=5\n  ; ComNo=6\nKANo=2 ; two\n",
       Want{}},
      {"Dalas 2 is true", "[KA1]\nDalas=2\n", With([](Want& w) { w.regs[0].Dalas = true; })},
      {"Parallel 1", "[General]\nParallel=1\n", With([](Want& w) { w.parallel = true; })},
      {"Parallel 2 is true", "[General]\nParallel=2\n", With([](Want& w) { w.parallel = true; })},
      {"Parallel 0 and Parallel abc: one cycle", "[General]\nParallel=abc\n", Want{}},
      {"Dalas abc gives the default, false", "[KA1]\nDalas=abc\n", Want{}},
      {"Artik abc gives the default, true", "[KA1]\nArtik=abc\n", Want{}},
      {"Path without a trailing separator is kept as written", "[KA1]\nPath=/srv/ka1/r\n",
       With([](Want& w) { w.regs[0].Path = "/srv/ka1/r"; })},
      {"first occurrence wins", "[KA1]\nKANo=1\nKANo=2\n[KA1]\nComNo=5\n", With([](Want& w) {
         // The second [KA1] section is passed over as a whole, not merged: its ComNo=5 has no
         // effect and ComNo stays 1.
         w.regs[0].KANo = 1;
       })},
      {"CR LF line ends", "[General]\r\nTime2Read=250\r\nBrKA=2\r\n[KA2]\r\nPath=/b/\r\n",
       With([](Want& w) {
         w.time2read = 250;
         w.count = 2;
         w.regs.push_back(DefaultRegister());
         w.regs[1].Path = "/b/";
       })},
      {"BrKA 0: no section read", "[General]\nBrKA=0\n[KA1]\nKANo=5\n", With([](Want& w) {
         w.count = 0;
         // Register 1 is still compared although the count is 0, to show that [KA1] was not
         // applied and not even the defaults were stored.
         w.regs = {untouched};
       })},
      {"KANo 255 fits", "[KA1]\nKANo=255\nComNo=$FF\nEndDelay=65535\n", With([](Want& w) {
         // The largest values that fit: 255 for KANo and ComNo, 65535 for EndDelay.
         w.regs[0].KANo = 255;
         w.regs[0].ComNo = 255;
         w.regs[0].EndDelay = 65535;
       })},
      {"KANo 256", "[KA1]\nKANo=256\n", With([](Want& w) {
         // KANo is the first key read of a section, so when it raises nothing of the register has
         // been stored, defaults included.
         w.regs = {untouched};
         w.range_error = true;
         w.section = "KA1";
         w.key = "KANo";
         w.line = 2;
       })},
      {"KANo -5", "[KA1]\nKANo=-5\n", With([](Want& w) {
         w.regs = {untouched};
         w.range_error = true;
         w.section = "KA1";
         w.key = "KANo";
         w.line = 2;
       })},
      {"ComNo 256 after KANo stored", "[KA1]\nKANo=4\nComNo=256\n", With([](Want& w) {
         w.regs = {untouched};
         // Values are stored one by one as they are read: KANo=4 is in place when ComNo raises,
         // and everything after it stays untouched.
         w.regs[0].KANo = 4;
         w.range_error = true;
         w.section = "KA1";
         w.key = "ComNo";
         w.line = 3;
       })},
      {"EndDelay 70000: the keys before it stay stored, the ones after are not read",
       "[KA1]\nKANo=3\nDalas=1\nEndDelay=70000\nBonCopy=1\nDevice=/dev/x\n", With([](Want& w) {
         KAP r = DefaultRegister();
         r.KANo = 3;
         r.Dalas = true;
         // The value that fails is not stored in any form: neither the default 5000, nor 70000 cut
         // to 16 bits, which would be 4464.
         r.EndDelay = 0;
         r.BonCopy = false;
         w.regs = {r};
         w.range_error = true;
         w.section = "KA1";
         w.key = "EndDelay";
         w.line = 4;
       })},
      {"BrKA 256", "[General]\nBrKA=256\n", With([](Want& w) {
         w.count = 0;
         w.regs = {untouched};
         w.range_error = true;
         w.section = "General";
         w.key = "BrKA";
         w.line = 2;
       })},
      {"BrKA 11: KA1..KA10 read, the first key of KA11 raises, blamed on BrKA",
       "[General]\nBrKA=11\n[KA1]\nKANo=1\n[KA10]\nKANo=10\n[KA11]\nKANo=11\n",
       With([](Want& w) {
         // The count is stored before the sections are read, so it stays 11 although only ten
         // registers could be filled.
         w.count = 11;
         // KA2 to KA9 have no section in the text and must hold plain defaults.
         w.regs.assign(10, DefaultRegister());
         w.regs[0].KANo = 1;
         w.regs[9].KANo = 10;
         w.range_error = true;
         w.section = "General";
         w.key = "BrKA";
         w.line = 2;
       })},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh State for each case, since the checks after a range error depend on what was stored
    // and must not see values left by an earlier case.
    State state;
    Settings settings;
    const IniFile ini = IniFile::Parse(c.ini);
    if (c.want.range_error) {
      try {
        settings = LoadConfiguration(ini, state);
        // Reached only if loading returned normally, which is a failure for a case that expects
        // the error.
        ADD_FAILURE() << "no range error";
      } catch (const ConfigRangeError& e) {
        EXPECT_STREQ(e.what(), "Range check error");
        EXPECT_EQ(e.section(), c.want.section);
        EXPECT_EQ(e.key(), c.want.key);
        EXPECT_EQ(e.line(), c.want.line);
      }
    } else {
      settings = LoadConfiguration(ini, state);
      EXPECT_EQ(settings.Time2Read, c.want.time2read);
      EXPECT_EQ(settings.Parallel, c.want.parallel);
      // Each register keeps the number of its section: its name in messages, also in a lane.
      for (int n = 1; n <= state.RegisterCount; ++n) EXPECT_EQ(state.Registers[n].Number, n);
    }
    // From here on the checks run for both outcomes: state was filled in place, so after a throw
    // it shows how far loading got.
    EXPECT_EQ(state.RegisterCount, c.want.count);
    // Runs over the expected registers and not over RegisterCount, which may be 0 or 11 where one
    // or ten registers are to be checked. The table counts registers from 1 and regs from 0, hence
    // the n + 1.
    for (size_t n = 0; n < c.want.regs.size(); ++n) {
      SCOPED_TRACE("KA" + std::to_string(n + 1));
      ExpectRegister(state.Registers[static_cast<int>(n + 1)], c.want.regs[n]);
    }
  }
}

// Callers that catch the general RangeError must also get the configuration's own error, which
// adds the section, key and line.
TEST(ConfigLoad, TheRangeErrorIsARangeError) {
  State state;
  EXPECT_THROW(LoadConfiguration(IniFile::Parse("[KA1]\nEndDelay=70000\n"), state), RangeError);
}

// Register 2 has no section but lies within BrKA=2, so it gets the defaults. Register 3 has a
// section but lies beyond the count, so its KANo=3 is ignored and its Path stays empty.
TEST(ConfigLoad, ReadsOnlyTheConfiguredRegisters) {
  State state;
  LoadConfiguration(IniFile::Parse("[General]\nBrKA=2\n[KA3]\nKANo=3\n"), state);
  EXPECT_EQ(state.Registers[2].Path, DefaultReceiptPath());
  EXPECT_EQ(state.Registers[3].KANo, 0);
  EXPECT_EQ(state.Registers[3].Path, "");
}

}  // namespace
}  // namespace kestovar

namespace kestovar {
namespace {

// This limit is delivered in State, not in the returned Settings. Missing or unreadable text gives
// 16 MiB, $100000 is 1048576 bytes, and 0 is kept as 0 and not replaced by the default.
TEST(ConfigLoad, MaxReceiptBytesBoundsAReceiptFile) {
  const struct {
    const char* ini;
    uint32_t want;
  } cases[] = {{"[General]\n", 16u * 1024 * 1024}, {"[General]\nMaxReceiptBytes=$100000\n", 1u << 20},
               {"[General]\nMaxReceiptBytes=0\n", 0}, {"[General]\nMaxReceiptBytes=many\n", 16u * 1024 * 1024}};
  for (const auto& c : cases) {
    State state;
    LoadConfiguration(IniFile::Parse(c.ini), state);
    EXPECT_EQ(state.MaxReceiptBytes, c.want) << c.ini;
  }
  State state;
  try {
    // A negative number is readable, so it raises instead of falling back to the default as "many"
    // does.
    LoadConfiguration(IniFile::Parse("[General]\nMaxReceiptBytes=-1\n"), state);
    ADD_FAILURE() << "no range error";
  } catch (const ConfigRangeError& e) {
    EXPECT_EQ(e.section(), "General");
    EXPECT_EQ(e.key(), "MaxReceiptBytes");
    EXPECT_EQ(e.line(), 2);
  }
}

}  // namespace
}  // namespace kestovar

namespace kestovar {
namespace {

// Both limits come back in Settings. $40 is 64, zeros are kept as written, and 65536 is one more
// than the 16 bits of JournalDays can hold.
TEST(ConfigLoad, JournalDaysAndJournalMaxMBBoundTheJournalsHistory) {
  const struct {
    const char* ini;
    uint16_t days;
    uint32_t mb;
    const char* out_of_range;  // the key that raises, if one does
  } cases[] = {
      {"[General]\n", 400, 256, nullptr},
      {"[General]\nJournalDays=31\nJournalMaxMB=$40\n", 31, 64, nullptr},
      {"[General]\nJournalDays=0\nJournalMaxMB=0\n", 0, 0, nullptr},
      {"[General]\nJournalDays=65536\n", 0, 0, "JournalDays"},
      {"[General]\nJournalMaxMB=-1\n", 0, 0, "JournalMaxMB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    State state;
    try {
      const Settings s = LoadConfiguration(IniFile::Parse(c.ini), state);
      // Fails when loading succeeded for a case that names a key which should have raised.
      EXPECT_EQ(c.out_of_range, nullptr);
      EXPECT_EQ(s.JournalDays, c.days);
      EXPECT_EQ(s.JournalMaxMB, c.mb);
    } catch (const ConfigRangeError& e) {
      // Must be an ASSERT: the next check compares a string with this pointer, which is not
      // allowed when it is null. An unexpected error therefore ends the test here, with its
      // description.
      ASSERT_NE(c.out_of_range, nullptr) << e.Describe();
      EXPECT_EQ(e.key(), c.out_of_range);
      EXPECT_EQ(e.line(), 2);
    }
  }
}

}  // namespace
}  // namespace kestovar
