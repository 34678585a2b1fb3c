// The ini reader: the profile rules for names, values, quotes, comments, repeats and line ends.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/ini.h"
#include "config_ini_cases.h"

namespace kestovar {
namespace {

TEST(ConfigIni, ProfileRules) {
  for (const testing::IniLookup& c : testing::IniLookupCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IniFile::Parse(c.text).Get(c.section, c.key), c.want);
  }
}

TEST(ConfigIni, FindTellsTheLineOfTheFirstOccurrence) {
  const IniFile ini = IniFile::Parse("; top\r\n[General]\r\n\r\nBrKA=2\r\n[KA1]\r\nKANo=1\r\nKANo=2\r\n");
  const IniEntry* brka = ini.Find("general", "brka");
  ASSERT_NE(brka, nullptr);
  EXPECT_EQ(brka->value, "2");
  EXPECT_EQ(brka->line, 4);
  const IniEntry* kano = ini.Find("KA1", "KANo");
  ASSERT_NE(kano, nullptr);
  EXPECT_EQ(kano->value, "1");
  EXPECT_EQ(kano->line, 6);
  EXPECT_EQ(ini.Find("KA1", "ComNo"), nullptr);
}

}  // namespace
}  // namespace kestovar
