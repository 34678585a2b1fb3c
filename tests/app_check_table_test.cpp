// The --check table: every setting of every configured register, as the driver will use it.
#include <gtest/gtest.h>

#include <string>

#include "app/check_table.h"
#include "config/configuration.h"
#include "config/ini.h"
#include "config/state.h"
#include "platform/paths.h"
#include "platform/serial.h"

namespace kestovar {
namespace {

// Goes the whole way from ini text through LoadConfiguration to FormatCheckTable and compares the
// complete output, so a changed word, a reordered setting or an extra row fails here.
TEST(AppCheckTable, OneRowPerRegisterWithEverySetting) {
  State state;
  // Numbers come in several notations that must print in decimal: $1F4 is 256+240+4=500, $400 is
  // 1024, 0x40 is 64 and 0x10 is 16. Dalas=7 prints true because a nonzero number counts as true.
  // The folders with a space in them show why the table puts paths in quotes.
  const Settings settings = LoadConfiguration(
      IniFile::Parse("[General]\nTime2Read=$1F4\nBrKA=3\nWake=1\nMaxReceiptBytes=$400\nJournal=/var/lib/k j\n"
                     "JournalDays=31\nJournalMaxMB=0x40\nMetricsFile=/var/lib/k j/kestovar.prom\n"
                     "[KA1]\nKANo=0x10\nComNo=3\nPath=/srv/ka 1/\nRaz=txt\nLockKeyBord=1\n"
                     "Artik=0\nDalas=7\nEndDelay=65535\nBonCopy=1\nEncoding=utf-8\nResults=/srv/answers\n"
                     "[KA2]\nComNo=0\n"
                     "[KA3]\nComNo=0\nDevice=/dev/ttyUSB1\nRaz=\nEncoding=windows-1251\n"),
      state);
  // The OS's own defaults: the device of COM3 and the receipt folder.
  const std::string com3 = DevicePath(PortSpec{3, ""});
  // KA2 and KA3 set no Path, so both of their rows must show this folder.
  const std::string path = DefaultReceiptPath();
  // KA2 sets only ComNo=0 and so shows the defaults. KA3 keeps its empty Raz as "" instead of
  // falling back to bon, and its Device counts although ComNo is 0. Results gains a trailing
  // separator. The last argument leaves no trace, since Journal= is set.
  EXPECT_EQ(FormatCheckTable(state, settings, "/etc/kestovar/Kestovar.ini", "/var/lib/kestovar"),
            "configuration: /etc/kestovar/Kestovar.ini\n"
            "Time2Read=500 ms\n"
            "BrKA=3\n"
            "Parallel=false\n"
            "Wake=true (a cycle also starts when a receipt file is dropped)\n"
            "MaxReceiptBytes=1024 bytes\n"
            "Journal=\"/var/lib/k j\"\n"
            "JournalDays=31 days\n"
            "JournalMaxMB=64 MiB\n"
            "MetricsFile=\"/var/lib/k j/kestovar.prom\"\n"
            "KA1: KANo=16 ComNo=3 Device=\"" + com3 + "\" Path=\"/srv/ka 1/\" Raz=\"txt\" "
            "LockKeyBord=true Artik=false Dalas=true EndDelay=65535 BonCopy=true Encoding=utf-8 Results=\"/srv/answers" + std::string(1, PathSeparators()[0]) + "\"\n"
            "KA2: KANo=0 ComNo=0 Device=none Path=\"" + path + "\" Raz=\"bon\" "
            "LockKeyBord=false Artik=true Dalas=false EndDelay=5000 BonCopy=false Encoding=auto Results=none\n"
            "KA3: KANo=0 ComNo=0 Device=\"/dev/ttyUSB1\" Path=\"" + path + "\" Raz=\"\" "
            "LockKeyBord=false Artik=true Dalas=false EndDelay=5000 BonCopy=false Encoding=windows-1251 Results=none\n");
}

TEST(AppCheckTable, WithParallelTheLanesAreListed) {
  State state;
  // KA3 says ComNo=7 but its Device is the path of COM2, so a grouping by ComNo would wrongly give
  // it a lane of its own.
  const Settings settings = LoadConfiguration(
      IniFile::Parse("[General]\nParallel=1\nBrKA=3\n[KA1]\nComNo=2\n[KA2]\nComNo=0\n"
                     "[KA3]\nComNo=7\nDevice=" + DevicePath(PortSpec{2, ""}) + "\n"),
      state);
  const std::string table = FormatCheckTable(state, settings, "k.ini", "");
  EXPECT_NE(table.find("\nParallel=true (a lane per serial line)\n"), std::string::npos) << table;
  // KA3 names KA1's device itself: one line, one lane. (The device need not exist.)
  const std::string com2 = LineKey(PortSpec{2, ""});
  // The line breaks around the text pin whole lines, with nothing between the two lanes. KA2 on
  // COM0 still gets a lane.
  EXPECT_NE(table.find("\nlane 1: KA1 KA3 on " + com2 + "\nlane 2: KA2 on COM0\n"), std::string::npos) << table;
}

TEST(AppCheckTable, NoRegistersAndNoPolling) {
  State state;
  // Zero reads differently by key: no polling for Time2Read, no bound for the two sizes, no age
  // limit for JournalDays.
  const Settings settings =
      LoadConfiguration(IniFile::Parse("[General]\nTime2Read=0\nBrKA=0\nMaxReceiptBytes=0\n"
                                       "JournalDays=0\nJournalMaxMB=0\n"), state);
  // BrKA=0 leaves no KA rows at all, and an unset MetricsFile has no line. The empty last argument
  // makes the Journal line name $STATE_DIRECTORY in place of a folder.
  EXPECT_EQ(FormatCheckTable(state, settings, "k.ini", ""),
            "configuration: k.ini\nTime2Read=0 (never polls)\nBrKA=0\nParallel=false\nWake=false\n"
            "MaxReceiptBytes=0 (no bound)\n"
            "Journal=(not set: a service run keeps it in its state folder, $STATE_DIRECTORY; other runs keep none)\n"
            "JournalDays=0 (kept whatever their age)\nJournalMaxMB=0 (no bound)\n");
}

// Without Journal= the table names the folder the service will use, where it is known (Windows:
// always; POSIX: when the service manager gave it).
TEST(AppCheckTable, WithoutAJournalTheServicesFolderIsNamed) {
  State state;
  const Settings settings = LoadConfiguration(IniFile::Parse("[General]\nBrKA=0\n"), state);
  const std::string table = FormatCheckTable(state, settings, "k.ini", "C:\\ProgramData\\Kestovar\\journal\\");
  // The folder is printed as it stands: each pair of backslashes in this literal is one in the
  // output.
  EXPECT_NE(table.find("\nJournal=(not set: a service run keeps it in \"C:\\ProgramData\\Kestovar\\journal\\\"; "
                       "other runs keep none)\n"),
            std::string::npos)
      << table;
}

}  // namespace
}  // namespace kestovar
