// The configuration check: each mistake an operator makes in an ini file, and the warning that
// names it. The profile rules still decide what is read; the warnings only say so.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/config_check.h"
#include "config/configuration.h"
#include "config/keys.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/replace_file.h"
#include "portable_support.h"

namespace kestovar {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConfigWarning, outside the unnamed one below. A failure then prints a warning as "3: [KA1] ..."
// instead of raw bytes.
void PrintTo(const ConfigWarning& w, std::ostream* os) { *os << w.line << ": " << w.text; }

namespace {

struct Case {
  const char* what;
  std::string ini;
  std::vector<ConfigWarning> want;
};

class AppConfigCheck : public ::testing::Test {
 protected:
  // Loads the settings first, because CheckConfiguration compares the parsed text with the state
  // that came out of it. The State is new on each call, so no register carries over from one case
  // to the next.
  std::vector<ConfigWarning> Check(const std::string& text) {
    const IniFile ini = IniFile::Parse(text);
    State state;
    LoadConfiguration(ini, state);
    return CheckConfiguration(ini, state, *files_);
  }

  // Must be declared before d_, whose initialiser calls it: members are initialised in order of
  // declaration.
  testing::TempDir dir_;
  std::string d_ = dir_.path();
  // The real file system, so the folder cases depend on what the test has put on disk under d_.
  std::unique_ptr<FileSystem> files_ = NewSystemFileSystem();
};

TEST_F(AppConfigCheck, EachMistakeAndItsWarning) {
  const std::string sep(1, PathSeparators()[0]);
  const std::string folder = d_ + "/ka1/";  // its parent exists: start-up can create it
  const std::string ka1 = "[KA1]\nKANo=1\nPath=" + folder + "\n";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // next one asks the system about it.
  std::ofstream(d_ + "/a-file") << "x";
  // The OS's words for a file where a folder is wanted.
  const std::string not_a_folder = FolderRefusesFiles(d_ + "/a-file" + sep).value_or("(none)");
  // Rows without [General] rely on the default BrKA=1. Dalas=2 brings no warning, as it is a
  // number. In the row of shared devices, KA1 and KA2 both lack KANo and so meet at address 0,
  // while KA3 has address 3 and clashes with KA1 only by folder, where BON and the default bon
  // count as the same extension.
  const Case cases[] = {
      {"a clean file", "[General]\nTime2Read=500\nBrKA=1\n" + ka1, {}},
      {"misspelt keys, with the nearest known name",
       "[KA1]\nPath=" + folder + "\nKaNum=5\nDevise=/dev/ttyUSB0\n",
       {{3, "[KA1] KaNum: unknown key (nearest known key: KANo)"},
        {4, "[KA1] Devise: unknown key (nearest known key: Device)"}}},
      {"a misspelt section: KA1 then takes every default",
       "[KA 1]\nKANo=5\n",
       {{1, "[KA 1]: unknown section (nearest known section: KA1)"},
        {0, "[KA1] is missing: BrKA=1, so KA1 takes every default (COM1, address 0, " +
                DefaultReceiptPath() + "*.bon)"}}},
      {"words and comments where numbers are read give the default",
       ka1 + "LockKeyBord=yes\nArtik=true\nBonCopy=1 ; print a copy\nEndDelay=\nDalas=2\n",
       {{4, "[KA1] LockKeyBord=yes: not a number, read as the default, false (booleans are "
            "numbers: 0 false, 1 true)"},
        {5, "[KA1] Artik=true: not a number, read as the default, true (booleans are numbers: "
            "0 false, 1 true)"},
        {6, "[KA1] BonCopy=1 ; print a copy: not a number, read as the default, false (a ';' "
            "starts a comment only at the start of a line)"},
        {7, "[KA1] EndDelay is empty, read as the default, 5000"}}},
      {"a number key of [General]", "[General]\nTime2Read=1s\n" + ka1,
       {{2, "[General] Time2Read=1s: not a number, read as the default, 1000"}}},
      {"BrKA asks for a section that is not there",
       "[General]\nBrKA=2\n" + ka1,
       {{2, "[KA2] is missing: BrKA=2, so KA2 takes every default (COM1, address 0, " +
                DefaultReceiptPath() + "*.bon)"}}},
      {"sections BrKA never reads", "[General]\nBrKA=1\n" + ka1 + "[KA2]\nKANo=2\n[KA11]\nKANo=3\n",
       {{6, "[KA2]: not read: BrKA=1"}, {8, "[KA11]: not read: at most 10 registers"}}},
      {"a key in the wrong section", "[KA1]\nPath=" + folder + "\nTime2Read=100\n",
       {{3, "[KA1] Time2Read: not read here: Time2Read is a key of [General]"}}},
      {"empty Path and Raz are taken as written", "[KA1]\nPath=\nRaz=\n",
       {{2, "[KA1] Path is empty: taken as written, so receipt files are looked for in the "
            "driver's working folder (without the key: " + DefaultReceiptPath() + ")"},
        {3, "[KA1] Raz is empty: taken as written, so receipt files are the names ending in "
            "'.' (without the key: bon)"}}},
      {"a Path without its trailing separator is a file-name prefix",
       "[KA1]\nPath=" + d_ + "/r\n",
       {{2, "[KA1] Path=" + d_ + "/r has no trailing '" + sep +
                "': it is a file-name prefix, so receipt files are " + d_ + "/r*.bon in the "
                "folder " + d_ + "/"}}},
      {"a results folder start-up can create", ka1 + "Results=" + d_ + "/answers\n",
       {}},
      {"a results folder start-up cannot create", ka1 + "Results=" + d_ + "/no/answers/\n",
       {{4, "[KA1] Results=" + d_ + "/no/answers/: the folder does not exist and cannot be created: " + d_ +
                "/no does not exist either (start-up creates one level)"}}},
      {"a results folder that is a file", ka1 + "Results=" + d_ + "/a-file\n",
       {{4, "[KA1] Results=" + d_ + "/a-file" + sep + ": result files cannot be written there (" +
                not_a_folder + ", for the user running this check)"}}},
      {"a folder start-up cannot create (one level only)", "[KA1]\nPath=" + d_ + "/no/such/\n",
       {{2, "[KA1] the folder " + d_ + "/no/such does not exist and cannot be created: " + d_ +
                "/no does not exist either (start-up creates one level)"}}},
      {"two registers on one device and address, and on one folder and extension",
       "[General]\nBrKA=3\n[KA1]\nDevice=/dev/ttyUSB0\nPath=" + folder +
           "\n[KA2]\nDevice=/dev/ttyUSB0\nPath=" + d_ + "/ka2/\n[KA3]\nKANo=3\nPath=" + folder +
           "\nRaz=BON\n",
       {{0, "KA1 and KA2 are both address 0 on /dev/ttyUSB0: one register would answer for both"},
        {0, "KA1 and KA3 take the same receipt files (" + folder +
                "*.BON): each file is registered once, by the register that takes it first; one a "
                "register gave up with lines sent waits until that register has cleared them"}}},
      {"lines the ini rules pass over",
       "KANo=1\n[KA1]\nPath=" + folder + "\nKANo=1\nKANo=2\nComNo 2\n[KA1\n[ka1]\n",
       {{1, "key 'KANo' is in no section: passed over"},
        {5, "[KA1] KANo repeats line 4: the first one is read"},
        {6, "neither a key (no '='), a section nor a comment: passed over"},
        {7, "a section header without ']' opens no section"},
        {8, "[ka1] repeats line 2: only the first section of a name is read"}}},
  };
  for (const Case& c : cases) {
    // Adds the row's label to a failure; without it only the shared line of the loop would show.
    SCOPED_TRACE(c.what);
    // Compares count, order, line numbers and wording, so a superfluous warning fails as well as a
    // missing one. EXPECT lets the remaining rows run after a failure.
    EXPECT_EQ(Check(c.ini), c.want);
  }
}

TEST_F(AppConfigCheck, WarningsChangeNothingThatIsRead) {
  // The same table with and without the mistakes the check warns of.
  State plain, mistaken;
  LoadConfiguration(IniFile::Parse("[KA1]\nKANo=1\n"), plain);
  // The same register with three mistakes added: two values that are not plain numbers and one
  // unknown key.
  LoadConfiguration(IniFile::Parse("[KA1]\nKANo=1\nLockKeyBord=yes\nBonCopy=1 ; copy\nKaNum=5\n"),
                    mistaken);
  EXPECT_FALSE(mistaken.Registers[1].LockKeyBord);
  // "1 ; copy" gives the default, false, and not the 1 it begins with.
  EXPECT_FALSE(mistaken.Registers[1].BonCopy);
  // KaNum=5 must not be taken for KANo: both states keep address 1.
  EXPECT_EQ(mistaken.Registers[1].KANo, plain.Registers[1].KANo);
}

#ifndef _WIN32
TEST_F(AppConfigCheck, ThePackagedConfigurationIsClean) {
  std::ifstream f(KESTOVAR_SOURCE_DIR "/packaging/Kestovar.ini");
  ASSERT_TRUE(f.good());
  // Reads the file through its buffer, so blanks and line ends survive; the searches below match
  // on exact line breaks.
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(Check(text), std::vector<ConfigWarning>{}) << "as installed";
  // Configured as its comments say: [KA1] and its settings without their ';', BrKA=1.
  const size_t from = text.find("\n;[KA1]\n"), to = text.find("\n;[KA2]\n");
  // Both markers must be there, since substr throws when it starts at npos.
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
  // Drops a ';' only where [KA1] or a name with its '=' follows at once: ";KANo=0" becomes
  // "KANo=0", while "; some words" remains a comment.
  const std::string ka1 = std::regex_replace(text.substr(from, to - from),
                                             std::regex("(^|\n);(\\[KA1\\]|[A-Za-z0-9]+=)"), "$1$2");
  // Joins the text before the block to the uncommented block; everything from the [KA2] example on
  // is left out.
  const std::string configured =
      std::regex_replace(text.substr(0, from), std::regex("\nBrKA=0\n"), "\nBrKA=1\n") + ka1;
  // regex_replace returns its input unchanged when nothing matches. These three assertions prove
  // that the edits took effect, so the last check cannot pass on a file that is still
  // unconfigured.
  ASSERT_NE(configured.find("\nBrKA=1\n"), std::string::npos);
  ASSERT_NE(configured.find("\n[KA1]\n"), std::string::npos) << configured;
  ASSERT_NE(configured.find("\nKANo=0\n"), std::string::npos) << configured;
  EXPECT_EQ(Check(configured), std::vector<ConfigWarning>{}) << "configured";
}

TEST(AppConfigKnownKeys, EveryDocumentedKeyIsKnown) {
  // A key documented but missing from the list would be warned of as unknown.
  int rows = 0;
  for (const char* page : {"configuration.md", "windows.md", "operations.md"}) {
    std::ifstream f(std::string(KESTOVAR_SOURCE_DIR "/docs/") + page);
    ASSERT_TRUE(f.good()) << page;
    // Matches a table row such as "| `General` | `Time2Read` | ...", capturing the section and the
    // key; KAn stands for any register's section.
    const std::regex row("^\\| `(General|KAn)` \\| `([A-Za-z0-9]+)` \\|.*");
    std::string line;
    while (std::getline(f, line)) {
      std::smatch m;
      // Prose, headings and other tables are passed over.
      if (!std::regex_match(line, m, row)) continue;
      ++rows;
      const KeyScope scope = m[1] == "General" ? KeyScope::kGeneral : KeyScope::kRegister;
      EXPECT_NE(FindKnownKey(scope, m[2].str()), nullptr) << page << ": " << m[2];
    }
  }
  // Guards against an empty pass: if the table layout changed and the pattern matched nothing, the
  // loop would check no key. The count runs over all three pages together.
  EXPECT_GE(rows, 12);
}

// kestovar.ini(5) has an entry for every key of the one list, with the list's default, and for no
// other: a key added to the list and not to the page fails here.
TEST(AppConfigKnownKeys, TheIniManPageDocumentsEveryKeyWithItsDefault) {
  std::ifstream f(KESTOVAR_SOURCE_DIR "/packaging/kestovar.ini.5");
  ASSERT_TRUE(f.good());
  // "\fB[General] Time2Read\fR (default 1000)", "\fB[KA\fIn\fB] Path\fR (default /var/spool/kestovar/)"
  const std::regex entry(R"(^\\fB\[(General|KA\\fIn\\fB)\] ([A-Za-z0-9]+)\\fR \(default ([^)]*)\)$)");
  // Keyed by scope and name together, so the same name in both scopes would be two entries.
  std::map<std::pair<KeyScope, std::string>, std::string> documented;
  std::string line;
  while (std::getline(f, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, entry)) continue;
    const KeyScope scope = m[1] == "General" ? KeyScope::kGeneral : KeyScope::kRegister;
    // emplace reports false for a key already present, which makes a second entry for it a
    // failure.
    EXPECT_TRUE(documented.emplace(std::make_pair(scope, m[2].str()), m[3].str()).second) << "twice: " << m[2];
  }
  for (const KnownKey& key : KnownKeys()) {
    const std::string name(key.name);
    auto it = documented.find({key.scope, name});
    if (it == documented.end()) {
      ADD_FAILURE() << "kestovar.ini(5) does not document " << name;
      // There is no entry to compare or erase here, and erasing end() would be undefined.
      continue;
    }
    // For a text key only the presence of an entry is checked, not its default.
    if (key.kind != KeyKind::kText) {
      EXPECT_EQ(it->second, std::to_string(key.default_number)) << name;
    }
    // Crosses the key off, so that what is left after the loop is in the page but not in the list.
    documented.erase(it);
  }
  for (const auto& [key, value] : documented) ADD_FAILURE() << "kestovar.ini(5) documents an unknown key " << key.second;
}
#endif

TEST(AppConfigNearestName, ByEditDistanceIgnoringCase) {
  const std::vector<std::string> keys = {"KANo", "ComNo", "Device", "Path", "Raz"};
  // Ignoring case, "kanum" becomes "kano" in two edits: u to o, and the m dropped. The other names
  // are further away.
  EXPECT_EQ(NearestName("kanum", keys), "KANo");
  EXPECT_EQ(NearestName("COMNO", keys), "ComNo");
  // "Pth" lacks one letter of Path, and "Ras" below differs from Raz in one, so each is a single
  // edit away.
  EXPECT_EQ(NearestName("Pth", keys), "Path");
  EXPECT_EQ(NearestName("Ras", keys), "Raz");
}

}  // namespace
}  // namespace kestovar
