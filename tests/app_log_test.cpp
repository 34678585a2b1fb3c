// The log file: every line stamped with the local date and time, the size bounded by rotating
// through a few generations, the newest lines always in Kestovar.log; and where the log goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/log_place.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/wall_time.h"
#include "portable_support.h"

namespace kestovar {
namespace {

using testing::TempDir;

// The file's lines, each ended by the system's line end (a line feed alone on Windows fails).
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const std::string end = LogLineEnd();
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t next = text.find(end, at);
    EXPECT_NE(next, std::string::npos) << path << ": the last line has no line end";
    if (next == std::string::npos) break;
    const std::string line = text.substr(at, next - at);
    EXPECT_EQ(line.find('\n'), std::string::npos) << path << ": a bare line feed in " << line;
    lines.push_back(line);
    at = next + end.size();
  }
  return lines;
}

std::string Folder(const TempDir& dir) { return dir.path() + PathSeparators()[0]; }

// Date, time, milliseconds, the offset from UTC, the line.
const std::regex kStamped(
    R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) ([+-]\d\d:\d\d) (.*))");
constexpr size_t kStampLength = 30;  // "2026-12-22 09:36:34.123 +01:00"

TEST(AppLog, EveryLineCarriesTheLocalDateAndTime) {
  TempDir dir;
  std::string error;
  auto log = LogFile::Open(Folder(dir), LogLimits{}, &error);
  ASSERT_NE(log, nullptr) << error;
  const std::string before = LocalTimeStamp();
  log->Write("kestovar: KA1 (COM3): cannot open the port");
  log->Write("kestovar: second");
  const std::string after = LocalTimeStamp();
  const std::vector<std::string> lines = Lines(Folder(dir) + "Kestovar.log");
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kStamped)) << lines[0];
  EXPECT_EQ(m[9], "kestovar: KA1 (COM3): cannot open the port");
  // The offset is a whole zone's: hours within UTC-12..UTC+14, minutes 00, 30 or 45.
  const std::string offset = m[8];
  const int off_hours = std::stoi(offset.substr(1, 2)), off_minutes = std::stoi(offset.substr(4));
  EXPECT_LE(off_hours, 14) << offset;
  EXPECT_TRUE(off_minutes == 0 || off_minutes == 30 || off_minutes == 45) << offset;
  const int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]);
  EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23) << lines[0];
  // The stamp is the moment of the write: between stamps taken before and after, which
  // compare as text because every field has its fixed width (the zone stayed the same).
  const std::string stamp = lines[0].substr(0, kStampLength);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(std::regex_match(lines[1], kStamped));
}

TEST(AppLog, TheStampWritesTheOffsetFromUtc) {
  const CivilTime t{2026, 3, 29, 2, 5, 9, 7};
  struct Case {
    int offset_minutes;
    const char* stamp;
  } cases[] = {
      {0, "2026-03-29 02:05:09.007 +00:00"},
      {60, "2026-03-29 02:05:09.007 +01:00"},
      {330, "2026-03-29 02:05:09.007 +05:30"},   // half-hour zone
      {345, "2026-03-29 02:05:09.007 +05:45"},
      {-210, "2026-03-29 02:05:09.007 -03:30"},  // west of UTC, not a whole hour
      {-600, "2026-03-29 02:05:09.007 -10:00"},
      {840, "2026-03-29 02:05:09.007 +14:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTimeStamp(t, c.offset_minutes), c.stamp);
}

TEST(AppLog, ASecondOpenAppendsToTheSameLog) {
  TempDir dir;
  std::string error;
  LogFile::Open(Folder(dir), LogLimits{}, &error)->Write("first run");
  LogFile::Open(Folder(dir), LogLimits{}, &error)->Write("second run");
  const std::vector<std::string> lines = Lines(Folder(dir) + "Kestovar.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("first run"), std::string::npos);
  EXPECT_NE(lines[1].find("second run"), std::string::npos);
}

TEST(AppLog, RotationKeepsTheSizeBoundedAndTheNewestLines) {
  TempDir dir;
  const std::string folder = Folder(dir);
  const LogLimits limits{300, 2};
  std::string error;
  auto log = LogFile::Open(folder, limits, &error);
  ASSERT_NE(log, nullptr) << error;
  // 31 stamp characters, 40 of text and the line end: four lines of 72 or 73 bytes fit in a
  // generation of 300 bytes.
  constexpr int kLines = 30;
  for (int i = 0; i < kLines; ++i) {
    std::string text = "line " + std::to_string(100 + i) + " ";
    log->Write(text + std::string(40 - text.size() - 1, 'x'));
  }
  std::vector<std::string> kept;  // oldest first
  for (const char* name : {"Kestovar.2.log", "Kestovar.1.log", "Kestovar.log"}) {
    ASSERT_TRUE(std::filesystem::exists(folder + name)) << name;
    EXPECT_LE(std::filesystem::file_size(folder + name), limits.max_bytes) << name;
    for (const std::string& line : Lines(folder + name)) {
      ASSERT_TRUE(std::regex_match(line, kStamped)) << name << ": " << line;
      kept.push_back(line.substr(kStampLength + 1, 8));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "Kestovar.3.log"));
  // Whole lines, in order, ending with the last one written, none lost between generations:
  // two full old generations of four and the 30 % 4 lines of the current one.
  ASSERT_EQ(kept.size(), 10u);
  for (size_t k = 0; k < kept.size(); ++k) {
    EXPECT_EQ(kept[k], "line " + std::to_string(100 + kLines - kept.size() + k)) << k;
  }
}

TEST(AppLog, ALineLongerThanAGenerationStillGetsWritten) {
  TempDir dir;
  std::string error;
  auto log = LogFile::Open(Folder(dir), LogLimits{64, 1}, &error);
  log->Write("short");
  log->Write(std::string(200, 'y'));
  EXPECT_EQ(Lines(Folder(dir) + "Kestovar.log").size(), 1u);
  EXPECT_EQ(Lines(Folder(dir) + "Kestovar.1.log").size(), 1u);
}

TEST(AppLog, AFolderThatCannotBeOpenedIsNamed) {
  TempDir dir;
  std::string error;
  const std::string missing = Folder(dir) + "no-such" + PathSeparators()[0];
  EXPECT_EQ(LogFile::Open(missing, LogLimits{}, &error), nullptr);
  EXPECT_NE(error.find(missing + "Kestovar.log"), std::string::npos) << error;
}

TEST(AppLog, WhereTheLogGoes) {
  const char sep = PathSeparators()[0];
  const std::string s(1, sep);
  const std::string cfg = s + "shop" + s + "Kestovar.ini";
  const std::string cfg_folder = s + "shop" + s;
  const std::string machine = s + "data" + s + "Kestovar" + s;
  const auto yes = [](const std::string&) { return true; };
  const auto no = [](const std::string&) { return false; };
  struct Case {
    std::string log_path, config;
    bool writable;
    std::string folder;
  } cases[] = {
      {"", cfg, true, cfg_folder},                         // beside the configuration
      {"", cfg, false, machine},                           // it cannot take files
      {s + "logs" + s, cfg, false, s + "logs" + s},        // configured
      {s + "logs", cfg, true, s + "logs" + s},             // configured, the separator added
      {"", "Kestovar.ini", true, std::string(".") + s},   // a bare name: the current folder
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseLogFolder(c.log_path, c.config, c.writable ? std::function<bool(const std::string&)>(yes)
                                                               : std::function<bool(const std::string&)>(no),
                              machine),
              c.folder)
        << c.log_path << " " << c.config;
  }
  EXPECT_EQ(ReadLogPath(IniFile::Parse("[General]\nLogPath=d:\\logs\\\n")), "d:\\logs\\");
  EXPECT_EQ(ReadLogPath(IniFile{}), "");
}

TEST(AppLog, FolderWritableTellsAFolderThatTakesFiles) {
  TempDir dir;
  EXPECT_TRUE(FolderWritable(Folder(dir)));
  EXPECT_FALSE(FolderWritable(Folder(dir) + "missing" + PathSeparators()[0]));
  // The probe leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kestovar
