/*
 * Pairs whole ini texts with one section and key each, and with the result that lookup must give.
 * A test walks the rows, parses each text afresh and compares, so no row depends on another or on
 * their order. Absent and empty are different results: a key that is not found gives nullopt,
 * while a key with nothing after '=' or with empty quotes gives an empty string.
 */
#pragma once
// The cases of the ini reading rules: what a lookup of a key in a text must give. Our own reader
// is tested on them everywhere; on Windows the profile service is held to the same table.
#include <optional>
#include <string>
#include <vector>

namespace kestovar::testing {

struct IniLookup {
  // Put in the test's trace, so a failure tells which row broke although all rows run in one test.
  const char* what;
  // Built from a C string literal, so a zero byte would cut the text short there.
  std::string text;
  const char* section;
  // May differ in case from the text: the row asking for KANO in Ka1 must find kano in [KA1].
  const char* key;
  std::optional<std::string> want;
};

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
inline const std::vector<IniLookup>& IniLookupCases() {
  // Repeats are settled by the first match, ignoring case: after [KA1] with KANo=1, a later [ka1]
  // holding ComNo=9 adds nothing, so ComNo stays nullopt. Quotes go one matching pair at a time:
  // ""x"" becomes "x".
  static const std::vector<IniLookup> cases = {
      {"plain", "[KA1]\nKANo=5\n", "KA1", "KANo", "5"},
      {"spaces and tabs around names and values", "  [ KA1 ]  \n \t KANo \t= \t 5 \t\n", "KA1",
       "KANo", "5"},
      {"inner spaces of a value kept", "[KA1]\nPath = /srv/my receipts/ \n", "KA1", "Path",
       "/srv/my receipts/"},
      {"section name case-insensitive", "[ka1]\nKANo=5\n", "KA1", "KANo", "5"},
      {"key name case-insensitive", "[KA1]\nkano=5\n", "Ka1", "KANO", "5"},
      {"double quotes removed", "[KA1]\nKANo=\" 12\"\n", "KA1", "KANo", " 12"},
      {"single quotes removed", "[KA1]\nRaz='txt'\n", "KA1", "Raz", "txt"},
      {"spaces inside quotes kept", "[KA1]\nRaz=\"  a b  \"\n", "KA1", "Raz", "  a b  "},
      {"empty quotes give an empty value", "[KA1]\nRaz=\"\"\n", "KA1", "Raz", ""},
      {"mismatched quotes kept", "[KA1]\nRaz=\"txt'\n", "KA1", "Raz", "\"txt'"},
      {"a lone quote kept", "[KA1]\nRaz=\"\n", "KA1", "Raz", "\""},
      {"quotes inside a value kept", "[KA1]\nRaz=a\"b\"\n", "KA1", "Raz", "a\"b\""},
      {"only the outer pair goes", "[KA1]\nRaz=\"\"x\"\"\n", "KA1", "Raz", "\"x\""},
      {"empty value", "[KA1]\nKANo=\n", "KA1", "KANo", ""},
      {"value holding '='", "[KA1]\nPath=/a=b/\n", "KA1", "Path", "/a=b/"},
      {"';' after a value is part of it", "[KA1]\nKANo=5 ; address\n", "KA1", "KANo",
       "5 ; address"},
      {"comment line", "[KA1]\n;KANo=5\n", "KA1", "KANo", std::nullopt},
      {"comment line after spaces", "[KA1]\n   ; KANo=5\n", "KA1", "KANo", std::nullopt},
      {"'#' is no comment", "[KA1]\n#KANo=5\n", "KA1", "#KANo", "5"},
      {"a line without '=' is passed over", "[KA1]\nKANo 5\nComNo=2\n", "KA1", "KANo",
       std::nullopt},
      {"first occurrence wins", "[KA1]\nKANo=1\nkano=2\n", "KA1", "KANo", "1"},
      {"a later empty value does not replace", "[KA1]\nKANo=1\nKANo=\n", "KA1", "KANo", "1"},
      {"a repeated section is passed over", "[KA1]\nKANo=1\n[KA2]\n[ka1]\nComNo=9\n", "KA1",
       "ComNo", std::nullopt},
      {"nor does it replace keys", "[KA1]\nKANo=1\n[KA1]\nKANo=9\n", "KA1", "KANo", "1"},
      {"keys before any section belong to none", "KANo=5\n[KA1]\n", "KA1", "KANo", std::nullopt},
      {"a header without ']' opens nothing", "[KA1]\nKANo=1\n[KA2\nComNo=9\n", "KA1", "ComNo",
       std::nullopt},
      {"text after ']' passed over", "[KA1] old\nKANo=5\n", "KA1", "KANo", "5"},
      {"CR LF line ends", "[General]\r\nBrKA=2\r\nTime2Read=5\r\n", "General", "BrKA", "2"},
      {"CR LF: no CR left on the value", "[General]\r\nTime2Read=5\r\n", "General", "Time2Read",
       "5"},
      {"last line without a line end", "[General]\nBrKA=3", "General", "BrKA", "3"},
      {"a UTF-8 byte order mark is passed over", "\xEF\xBB\xBF[General]\nBrKA=3\n", "General",
       "BrKA", "3"},
      {"Windows-1251 bytes kept", "[KA1]\nRaz=\xF7\xE5\xEA\n", "KA1", "Raz", "\xF7\xE5\xEA"},
      {"missing key", "[KA1]\nKANo=5\n", "KA1", "ComNo", std::nullopt},
      {"missing section", "[KA1]\nKANo=5\n", "KA2", "KANo", std::nullopt},
      {"a key of another section", "[KA1]\nKANo=5\n[KA2]\n", "KA2", "KANo", std::nullopt},
      {"empty file", "", "General", "BrKA", std::nullopt},
  };
  return cases;
}

}  // namespace kestovar::testing
