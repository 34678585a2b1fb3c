// The ini file through the Windows profile service: GetPrivateProfileString must read every case
// of the reading rules as our own reader does, and so must the configuration built on it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/check_table.h"
#include "app/config_check.h"
#include "config/configuration.h"
#include "config/ini.h"
#include "config/state.h"
#include "config_ini_cases.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "portable_support.h"

namespace kestovar {
namespace {

// What the profile service itself gives for a key; nullopt when it gives the default, which no
// case holds as a value.
std::optional<std::string> ProfileLookup(const std::string& file, const char* section,
                                         const char* key) {
  constexpr char kMissing[] = "<no such key>";
  char buf[1024];
  GetPrivateProfileStringA(section, key, kMissing, buf, sizeof buf, file.c_str());
  if (std::string(buf) == kMissing) return std::nullopt;
  return std::string(buf);
}

std::string Write(const testing::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir / name;
  std::ofstream(path, std::ios::binary) << text;
  return std::filesystem::absolute(path).string();
}

// The one case the profile service reads otherwise, and what it gives there: to it a header
// without "]" is a line without "=", so the keys after it stay in the section before.
const std::map<std::string, std::optional<std::string>> kProfileReadsOtherwise = {
    {"a header without ']' opens nothing", "9"},
};

TEST(PlatformProfileWin32, TheProfileServiceReadsEveryCaseAsOurReader) {
  testing::TempDir dir;
  int n = 0;
  for (const testing::IniLookup& c : testing::IniLookupCases()) {
    SCOPED_TRACE(c.what);
    const std::string path = Write(dir, "case" + std::to_string(++n) + ".ini", c.text);
    const auto otherwise = kProfileReadsOtherwise.find(c.what);
    const std::optional<std::string> want = otherwise != kProfileReadsOtherwise.end()
                                                ? otherwise->second
                                                : IniFile::Parse(c.text).Get(c.section, c.key);
    EXPECT_EQ(ProfileLookup(path, c.section, c.key), want);
    // The backend gives what the service gives.
    std::string error;
    const std::optional<IniFile> backend = ReadIniFile(path, &error);
    ASSERT_TRUE(backend.has_value()) << error;
    EXPECT_EQ(backend->Get(c.section, c.key), want);
  }
}

TEST(PlatformProfileWin32, TheSameRegisterTableFromBothReaders) {
  testing::TempDir dir;
  const std::string text =
      "; till 3\r\n[General]\r\nTime2Read=0x3E8\r\nBrKA=3\r\n"
      "[KA1]\r\nKANo=$10\r\nComNo=12\r\nPath=c:\\receipts\\ka1\\\r\nRaz=\"txt\"\r\n"
      "LockKeyBord=1\r\nArtik=0\r\nDalas=2\r\nEndDelay= 65535\r\nBonCopy=abc\r\n"
      "[ka2]\r\nkano=2\r\nPath = c:\\temp\\r \r\nEndDelay=\r\n"
      "[KA3]\r\nDevice=\\\\.\\CNCA0\r\nRaz=\r\n";
  const std::string path = Write(dir, "Kestovar.ini", text);
  std::string error;
  const std::optional<IniFile> profile = ReadIniFile(path, &error);
  ASSERT_TRUE(profile.has_value()) << error;
  State a;
  State b;
  const Settings sa = LoadConfiguration(IniFile::Parse(text), a);
  const Settings sb = LoadConfiguration(*profile, b);
  EXPECT_EQ(FormatCheckTable(b, sb, "k", ""), FormatCheckTable(a, sa, "k", ""));
  EXPECT_EQ(sb.Time2Read, 1000u);
  EXPECT_EQ(b.Registers[1].ComNo, 12);
  EXPECT_EQ(b.Registers[2].Path, "c:\\temp\\r");
  // The lines of the keys, for the operator's messages.
  ASSERT_NE(profile->Find("KA1", "ComNo"), nullptr);
  EXPECT_EQ(profile->Find("KA1", "ComNo")->line, 7);
  ASSERT_NE(profile->Find("KA2", "EndDelay"), nullptr);
  EXPECT_EQ(profile->Find("KA2", "EndDelay")->line, 18);
  // The configuration check says the same of both, lines included.
  auto files = NewSystemFileSystem();
  const std::vector<ConfigWarning> warnings = CheckConfiguration(*profile, b, *files);
  EXPECT_EQ(warnings, CheckConfiguration(IniFile::Parse(text), a, *files));
  EXPECT_GE(warnings.size(), 3u);  // BonCopy=abc, ka2's Path without '\', KA3's empty Raz
}

TEST(PlatformProfileWin32, ARelativeNameIsReadFromTheCurrentFolder) {
  testing::TempDir dir;
  Write(dir, "k.ini", "[General]\r\nBrKA=7\r\n");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string error;
  const std::optional<IniFile> ini = ReadIniFile("k.ini", &error);
  std::filesystem::current_path(before);
  ASSERT_TRUE(ini.has_value()) << error;
  EXPECT_EQ(ini->Get("General", "BrKA"), "7");
}

TEST(PlatformProfileWin32, AFileThatCannotBeReadIsAnError) {
  testing::TempDir dir;
  std::string error;
  EXPECT_EQ(ReadIniFile(dir / "none.ini", &error), std::nullopt);
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_EQ(ReadIniFile(dir.path(), &error), std::nullopt);  // a folder given as the file
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kestovar
