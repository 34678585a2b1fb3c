// Receipt files in UTF-8: the Windows-1251 code page against its published table, the decoding
// and where its faults lie, how each Encoding reads a file, and the fate of a file that cannot
// be decoded, against the register model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "jobs/receipt_encoding.h"
#include "jobs/receipt_file.h"
#include "link/cp1251.h"
#include "link/frame.h"
#include "model_rig.h"

namespace kestovar {
namespace {

// The published Windows-1251 table (the code page's mapping file, bytes 0x80..0xFF; 0x00..0x7F
// are the ASCII characters themselves). 0x98 is left undefined there.
const char kPublishedTable[] = R"(
0x80 0x0402 CYRILLIC CAPITAL LETTER DJE
0x81 0x0403 CYRILLIC CAPITAL LETTER GJE
0x82 0x201A SINGLE LOW-9 QUOTATION MARK
0x83 0x0453 CYRILLIC SMALL LETTER GJE
0x84 0x201E DOUBLE LOW-9 QUOTATION MARK
0x85 0x2026 HORIZONTAL ELLIPSIS
0x86 0x2020 DAGGER
0x87 0x2021 DOUBLE DAGGER
0x88 0x20AC EURO SIGN
0x89 0x2030 PER MILLE SIGN
0x8A 0x0409 CYRILLIC CAPITAL LETTER LJE
0x8B 0x2039 SINGLE LEFT-POINTING ANGLE QUOTATION MARK
0x8C 0x040A CYRILLIC CAPITAL LETTER NJE
0x8D 0x040C CYRILLIC CAPITAL LETTER KJE
0x8E 0x040B CYRILLIC CAPITAL LETTER TSHE
0x8F 0x040F CYRILLIC CAPITAL LETTER DZHE
0x90 0x0452 CYRILLIC SMALL LETTER DJE
0x91 0x2018 LEFT SINGLE QUOTATION MARK
0x92 0x2019 RIGHT SINGLE QUOTATION MARK
0x93 0x201C LEFT DOUBLE QUOTATION MARK
0x94 0x201D RIGHT DOUBLE QUOTATION MARK
0x95 0x2022 BULLET
0x96 0x2013 EN DASH
0x97 0x2014 EM DASH
0x98        UNDEFINED
0x99 0x2122 TRADE MARK SIGN
0x9A 0x0459 CYRILLIC SMALL LETTER LJE
0x9B 0x203A SINGLE RIGHT-POINTING ANGLE QUOTATION MARK
0x9C 0x045A CYRILLIC SMALL LETTER NJE
0x9D 0x045C CYRILLIC SMALL LETTER KJE
0x9E 0x045B CYRILLIC SMALL LETTER TSHE
0x9F 0x045F CYRILLIC SMALL LETTER DZHE
0xA0 0x00A0 NO-BREAK SPACE
0xA1 0x040E CYRILLIC CAPITAL LETTER SHORT U
0xA2 0x045E CYRILLIC SMALL LETTER SHORT U
0xA3 0x0408 CYRILLIC CAPITAL LETTER JE
0xA4 0x00A4 CURRENCY SIGN
0xA5 0x0490 CYRILLIC CAPITAL LETTER GHE WITH UPTURN
0xA6 0x00A6 BROKEN BAR
0xA7 0x00A7 SECTION SIGN
0xA8 0x0401 CYRILLIC CAPITAL LETTER IO
0xA9 0x00A9 COPYRIGHT SIGN
0xAA 0x0404 CYRILLIC CAPITAL LETTER UKRAINIAN IE
0xAB 0x00AB LEFT-POINTING DOUBLE ANGLE QUOTATION MARK
0xAC 0x00AC NOT SIGN
0xAD 0x00AD SOFT HYPHEN
0xAE 0x00AE REGISTERED SIGN
0xAF 0x0407 CYRILLIC CAPITAL LETTER YI
0xB0 0x00B0 DEGREE SIGN
0xB1 0x00B1 PLUS-MINUS SIGN
0xB2 0x0406 CYRILLIC CAPITAL LETTER BYELORUSSIAN-UKRAINIAN I
0xB3 0x0456 CYRILLIC SMALL LETTER BYELORUSSIAN-UKRAINIAN I
0xB4 0x0491 CYRILLIC SMALL LETTER GHE WITH UPTURN
0xB5 0x00B5 MICRO SIGN
0xB6 0x00B6 PILCROW SIGN
0xB7 0x00B7 MIDDLE DOT
0xB8 0x0451 CYRILLIC SMALL LETTER IO
0xB9 0x2116 NUMERO SIGN
0xBA 0x0454 CYRILLIC SMALL LETTER UKRAINIAN IE
0xBB 0x00BB RIGHT-POINTING DOUBLE ANGLE QUOTATION MARK
0xBC 0x0458 CYRILLIC SMALL LETTER JE
0xBD 0x0405 CYRILLIC CAPITAL LETTER DZE
0xBE 0x0455 CYRILLIC SMALL LETTER DZE
0xBF 0x0457 CYRILLIC SMALL LETTER YI
0xC0 0x0410 CYRILLIC CAPITAL LETTER A
0xC1 0x0411 CYRILLIC CAPITAL LETTER BE
0xC2 0x0412 CYRILLIC CAPITAL LETTER VE
0xC3 0x0413 CYRILLIC CAPITAL LETTER GHE
0xC4 0x0414 CYRILLIC CAPITAL LETTER DE
0xC5 0x0415 CYRILLIC CAPITAL LETTER IE
0xC6 0x0416 CYRILLIC CAPITAL LETTER ZHE
0xC7 0x0417 CYRILLIC CAPITAL LETTER ZE
0xC8 0x0418 CYRILLIC CAPITAL LETTER I
0xC9 0x0419 CYRILLIC CAPITAL LETTER SHORT I
0xCA 0x041A CYRILLIC CAPITAL LETTER KA
0xCB 0x041B CYRILLIC CAPITAL LETTER EL
0xCC 0x041C CYRILLIC CAPITAL LETTER EM
0xCD 0x041D CYRILLIC CAPITAL LETTER EN
0xCE 0x041E CYRILLIC CAPITAL LETTER O
0xCF 0x041F CYRILLIC CAPITAL LETTER PE
0xD0 0x0420 CYRILLIC CAPITAL LETTER ER
0xD1 0x0421 CYRILLIC CAPITAL LETTER ES
0xD2 0x0422 CYRILLIC CAPITAL LETTER TE
0xD3 0x0423 CYRILLIC CAPITAL LETTER U
0xD4 0x0424 CYRILLIC CAPITAL LETTER EF
0xD5 0x0425 CYRILLIC CAPITAL LETTER HA
0xD6 0x0426 CYRILLIC CAPITAL LETTER TSE
0xD7 0x0427 CYRILLIC CAPITAL LETTER CHE
0xD8 0x0428 CYRILLIC CAPITAL LETTER SHA
0xD9 0x0429 CYRILLIC CAPITAL LETTER SHCHA
0xDA 0x042A CYRILLIC CAPITAL LETTER HARD SIGN
0xDB 0x042B CYRILLIC CAPITAL LETTER YERU
0xDC 0x042C CYRILLIC CAPITAL LETTER SOFT SIGN
0xDD 0x042D CYRILLIC CAPITAL LETTER E
0xDE 0x042E CYRILLIC CAPITAL LETTER YU
0xDF 0x042F CYRILLIC CAPITAL LETTER YA
0xE0 0x0430 CYRILLIC SMALL LETTER A
0xE1 0x0431 CYRILLIC SMALL LETTER BE
0xE2 0x0432 CYRILLIC SMALL LETTER VE
0xE3 0x0433 CYRILLIC SMALL LETTER GHE
0xE4 0x0434 CYRILLIC SMALL LETTER DE
0xE5 0x0435 CYRILLIC SMALL LETTER IE
0xE6 0x0436 CYRILLIC SMALL LETTER ZHE
0xE7 0x0437 CYRILLIC SMALL LETTER ZE
0xE8 0x0438 CYRILLIC SMALL LETTER I
0xE9 0x0439 CYRILLIC SMALL LETTER SHORT I
0xEA 0x043A CYRILLIC SMALL LETTER KA
0xEB 0x043B CYRILLIC SMALL LETTER EL
0xEC 0x043C CYRILLIC SMALL LETTER EM
0xED 0x043D CYRILLIC SMALL LETTER EN
0xEE 0x043E CYRILLIC SMALL LETTER O
0xEF 0x043F CYRILLIC SMALL LETTER PE
0xF0 0x0440 CYRILLIC SMALL LETTER ER
0xF1 0x0441 CYRILLIC SMALL LETTER ES
0xF2 0x0442 CYRILLIC SMALL LETTER TE
0xF3 0x0443 CYRILLIC SMALL LETTER U
0xF4 0x0444 CYRILLIC SMALL LETTER EF
0xF5 0x0445 CYRILLIC SMALL LETTER HA
0xF6 0x0446 CYRILLIC SMALL LETTER TSE
0xF7 0x0447 CYRILLIC SMALL LETTER CHE
0xF8 0x0448 CYRILLIC SMALL LETTER SHA
0xF9 0x0449 CYRILLIC SMALL LETTER SHCHA
0xFA 0x044A CYRILLIC SMALL LETTER HARD SIGN
0xFB 0x044B CYRILLIC SMALL LETTER YERU
0xFC 0x044C CYRILLIC SMALL LETTER SOFT SIGN
0xFD 0x044D CYRILLIC SMALL LETTER E
0xFE 0x044E CYRILLIC SMALL LETTER YU
0xFF 0x044F CYRILLIC SMALL LETTER YA
)";

// The published table as byte -> character (nullopt: undefined).
std::vector<std::optional<char32_t>> PublishedTable() {
  // Entries start as nullopt, and only a byte with a published character is filled in. An entry
  // still empty at the end therefore means "undefined", which the callers test for before they
  // dereference it.
  std::vector<std::optional<char32_t>> table(256);
  for (unsigned b = 0; b < 0x80; ++b) table[b] = b;
  std::istringstream in(kPublishedTable);
  std::string line;
  while (std::getline(in, line)) {
    unsigned byte = 0;
    unsigned code = 0;
    // Both numbers must be read for a row to count. The row for 0x98 has no second number, so
    // sscanf returns 1 and the entry stays nullopt; the blank first line of the raw string matches
    // nothing either. The character names after the numbers are ignored.
    if (std::sscanf(line.c_str(), "0x%x 0x%x", &byte, &code) == 2) table[byte] = code;
  }
  return table;
}

// A character as UTF-8, written out here rather than taken from the code under test.
std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    // Two bytes carry 5 + 6 bits: U+0425 (Х) gives 0xC0 | 0x10 = D0 and 0x80 | 0x25 = A5.
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes carry 4 + 6 + 6 bits: U+20AC (the euro sign) gives E2 82 AC.
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// UTF-8 text turned into Windows-1251 by the published table (the text holds only characters
// the table has).
std::string To1251(const std::string& utf8) {
  std::map<std::string, char> by_utf8;
  const auto table = PublishedTable();
  for (unsigned b = 0; b < 256; ++b) {
    // The map is keyed by the whole UTF-8 sequence, so the conversion below needs no decoder, and
    // an expected value built with it does not depend on the code under test. Undefined 0x98 gets
    // no key.
    if (table[b]) by_utf8[Utf8(*table[b])] = static_cast<char>(b);
  }
  std::string out;
  for (size_t k = 0; k < utf8.size();) {
    // n grows over the continuation bytes (10xxxxxx) that follow the lead byte. For "Х", D0 A5, it
    // becomes 2, and the pair is looked up as one key that yields D5.
    size_t n = 1;
    while (k + n < utf8.size() && (static_cast<unsigned char>(utf8[k + n]) & 0xC0) == 0x80) ++n;
    // at() throws for a character the table lacks, so a wrong test text stops the test instead of
    // giving a shortened expectation.
    out += by_utf8.at(utf8.substr(k, n));
    k += n;
  }
  return out;
}

// Checks the code page in both directions, then once more through the streaming decoder. The
// reverse map is built from the published table while the forward direction is being compared, so
// both comparisons rest on the same independent source.
TEST(Windows1251CodePage, EveryByteAndEveryCharacterAgreeWithThePublishedTable) {
  const auto table = PublishedTable();
  std::map<char32_t, uint8_t> byte_of;
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(Windows1251ToUnicode(static_cast<uint8_t>(b)), table[b]) << "byte " << b;
    if (table[b]) byte_of[*table[b]] = static_cast<uint8_t>(b);
  }
  // 256 bytes less the undefined 0x98. The count also proves that no two bytes share a character,
  // since a duplicate would have overwritten its key and left fewer entries.
  EXPECT_EQ(byte_of.size(), 255u);
  int wrong = 0;
  // Goes through the whole code space, surrogates included, because a character outside the table
  // must give nullopt rather than some substitute byte. It gives up after ten mismatches so that a
  // broken table does not print a million failures.
  for (char32_t c = 0; c <= 0x10FFFF && wrong < 10; ++c) {
    const auto it = byte_of.find(c);
    const std::optional<uint8_t> want =
        it == byte_of.end() ? std::nullopt : std::optional<uint8_t>(it->second);
    if (UnicodeToWindows1251(c) != want) {
      ++wrong;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  // The same through the decoding: every character the table has, as UTF-8, becomes its byte.
  std::string utf8;
  std::string bytes;
  for (unsigned b = 0; b < 256; ++b) {
    if (!table[b]) continue;
    utf8 += Utf8(*table[b]);
    bytes += static_cast<char>(b);
  }
  Utf8ToWindows1251 decoder(true);
  // Decode works in place: it writes the Windows-1251 bytes over the UTF-8 input and returns how
  // many it wrote. Only the first n bytes of the buffer are output; what follows them is left over
  // from the input.
  const size_t n = decoder.Decode(reinterpret_cast<uint8_t*>(utf8.data()), utf8.size());
  // End tells the decoder that no more bytes will come. A sequence still waiting for its
  // continuation bytes becomes a fault here, so fault() is read after it.
  decoder.End();
  EXPECT_FALSE(decoder.fault());
  EXPECT_EQ(utf8.substr(0, n), bytes);
}

// Runs each input through the decoder whole and then byte by byte, and expects the same output and
// the same fault both times. A multi-byte sequence split between calls must therefore be carried
// over inside the decoder.
TEST(Utf8Decoding, FaultsAndWhereTheyBeginWholeOrSplitAnywhere) {
  constexpr auto kInvalid = Utf8Fault::kInvalid;
  constexpr auto kUnheld = Utf8Fault::kUnheld;
  // Some literals below are split after a hex escape, as in "\x1A" "c". C++ lets such an escape
  // take every hex digit that follows, so joining the parts would change the bytes.
  struct Case {
    const char* what;
    std::string in;
    std::string decoded;  // up to the fault
    std::optional<Utf8Fault::Kind> kind;
    // The offset counts input bytes from the start of the stream to the first byte of the
    // offending sequence, not to the byte that revealed it. In "ab\xD0x" the x exposes the fault,
    // but the offset is 2, where D0 stands.
    uint64_t offset = 0;
    // Set only for kUnheld, where the sequence is valid UTF-8 and names a real code point, such as
    // 0xFC for ü. For kInvalid there is no character to name and it stays 0.
    char32_t character = 0;
  } cases[] = {
      {"ASCII and line ends pass", "ab\r\n\x1A" "c", "ab\r\n\x1A" "c", {}},
      {"two-byte Cyrillic", "Хляб", "\xD5\xEB\xFF\xE1", {}},
      {"three-byte euro and numero", "€№", "\x88\xB9", {}},
      {"byte-order mark at the start dropped", "\xEF\xBB\xBF" "a", "a", {}},
      {"byte-order mark later is a character", "a\xEF\xBB\xBF", "a", kUnheld, 1, 0xFEFF},
      {"stray continuation byte", "a\x80", "a", kInvalid, 1},
      {"overlong two-byte form", "\xC0\x80", "", kInvalid, 0},
      {"overlong three-byte form", "ab\xE0\x80\x80", "ab", kInvalid, 2},
      {"surrogate", "\xED\xA0\x80", "", kInvalid, 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "", kInvalid, 0},
      {"no lead byte F5", "\xF5\x80\x80\x80", "", kInvalid, 0},
      {"a lead byte followed by ASCII", "ab\xD0x", "ab", kInvalid, 2},
      {"cut off by the end", "abcdefghij\xE2\x82", "abcdefghij", kInvalid, 10},
      {"Windows-1251 Cyrillic", "\xD5\xEB\xFF\xE1", "", kInvalid, 0},
      {"a character Windows-1251 lacks", "Grüße", "Gr", kUnheld, 2, 0xFC},
      {"the C1 control U+0098 (0x98 is undefined)", "\xC2\x98", "", kUnheld, 0, 0x98},
      {"four-byte character", "ok \xF0\x9F\x98\x80", "ok ", kUnheld, 3, 0x1F600},
  };
  for (const Case& c : cases) {
    for (size_t piece : {c.in.size(), size_t{1}}) {
      Utf8ToWindows1251 decoder(true);
      std::string out;
      for (size_t k = 0; k < c.in.size(); k += piece) {
        std::string part = c.in.substr(k, piece);
        // Pieces go on being fed after a fault, and Decode must then return 0. With "Grüße" one
        // byte at a time, the "e" after the faulty ü would otherwise be added to the expected
        // "Gr".
        out += part.substr(0, decoder.Decode(reinterpret_cast<uint8_t*>(part.data()), part.size()));
      }
      decoder.End();
      EXPECT_EQ(out, c.decoded) << c.what << ", " << piece << " a piece";
      // An ASSERT rather than an EXPECT, because the lines below dereference fault() and must not
      // run when it is empty.
      ASSERT_EQ(decoder.fault().has_value(), c.kind.has_value()) << c.what;
      if (!c.kind) continue;
      EXPECT_EQ(decoder.fault()->kind, *c.kind) << c.what;
      EXPECT_EQ(decoder.fault()->offset, c.offset) << c.what;
      EXPECT_EQ(decoder.fault()->character, c.character) << c.what;
    }
  }
}

constexpr auto kAuto = ReceiptEncoding::kAuto;
constexpr auto k1251 = ReceiptEncoding::kWindows1251;
constexpr auto kUtf8 = ReceiptEncoding::kUtf8;

// The text request of a Windows-1251 text line, as the register's conversion sends it.
std::string TextFrame(const std::string& line_1251) {
  // The expected request uses the same letter conversion as the driver, so these tests judge how a
  // file is decoded, not how letters are turned into the register's own. The padding to 36 bytes
  // matches the 0x24 that ends the fixed prefix.
  std::string t = ToDeviceText(line_1251);
  t.resize(36, ' ');
  return "AA55012E24" + HexOfText(t);
}

// One register in article mode with its folder; reads a file under an encoding.
struct EncodingRig {
  ModelRig rig;
  testing::TempDir dir;
  // Built from dir, so dir must stay declared above it: members are initialised in the order of
  // their declaration.
  std::string path = dir / "r1.bon";
  // Starts at a value that is no line number, so a test can tell whether ReadReceiptFile filled it
  // in.
  long line = -1;

  // Writes the bytes as the receipt file, reads it under the given encoding and returns the
  // message of an EncodingError, or "" when there was none. Other exceptions pass through and fail
  // the test. The ReadEnd result is not looked at.
  std::string Read(const std::string& bytes, ReceiptEncoding encoding) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(path, std::ios::binary) << bytes;
    rig.state.Current().Encoding = encoding;
    rig.state.Current().Path = dir.path() + "/";
    try {
      ReadReceiptFile(rig.ctx, path, &line);
    } catch (const EncodingError& e) {
      return e.what();
    }
    return "";
  }
};

// Each case compares the text requests sent to the register with those expected for the listed
// Windows-1251 lines, so both the decoding and the choice of text lines by their first byte are
// covered.
TEST(JobsReceiptEncoding, EachEncodingReadsWhatItShould) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string cyr = ":Хляб и мляко";  // UTF-8 in this source
  const std::string cyr1251 = To1251(cyr);
  struct Case {
    const char* what;
    std::string bytes;
    ReceiptEncoding encoding;
    std::vector<std::string> printed;  // Windows-1251 text lines, in order
  } cases[] = {
      {"UTF-8 under auto", cyr + "\n", kAuto, {cyr1251}},
      {"UTF-8 under utf-8", cyr + "\r\n", kUtf8, {cyr1251}},
      {"Windows-1251 under auto", cyr1251 + "\n", kAuto, {cyr1251}},
      {"Windows-1251 under windows-1251", cyr1251 + "\n", k1251, {cyr1251}},
      {"UTF-8 with a byte-order mark under auto", bom + cyr + "\n", kAuto, {cyr1251}},
      {"a byte-order mark alone makes auto read UTF-8", bom + ":ab\n", kAuto, {":ab"}},
      // Its first line starts with 0xEF as stored, no text-line start: ignored.
      {"a byte-order mark before Windows-1251 text", bom + ":ab\n" + cyr1251 + "\n", kAuto, {cyr1251}},
      {"UTF-8 under windows-1251: the bytes as stored", ":ab\xD0\x91\n", k1251, {":ab\xD0\x91"}},
      {"ASCII reads the same under each", ":ab\n", kUtf8, {":ab"}},
      // Windows-1251's 0xB0 starts a text line: as UTF-8 the degree sign does.
      {"a UTF-8 line starting with the degree sign is a text line", "°C\n", kAuto, {"\xB0" "C"}},
      {"what follows an end mark decides nothing", ":ab\n\x1A\xD5\xEB\n", kUtf8, {":ab"}},
      {"nor under auto", cyr + "\n\x1A\xD5\xEB\n", kAuto, {cyr1251}},
      // Positions count characters: 25 Cyrillic letters are the 25 a text request holds.
      {"the 25-character cut counts characters", ":" + std::string("яяяяяяяяяяяяяяяяяяяяяяяяяяяяяяяя") + "\n", kUtf8,
       {":" + To1251("яяяяяяяяяяяяяяяяяяяяяяяяяяяяяяяя")}},
  };
  for (const Case& c : cases) {
    // A new rig for each case, because SentText gathers what was sent since the rig was made and
    // would otherwise include the requests of earlier cases.
    EncodingRig r;
    EXPECT_EQ(r.Read(c.bytes, c.encoding), "") << c.what;
    std::vector<std::string> want;
    for (const std::string& l : c.printed) want.push_back(TextFrame(l));
    EXPECT_EQ(r.rig.SentText(), want) << c.what;
  }
}

// Pins down the exact message and line number, and that the fault is found before anything is
// sent. In ":Хляб " followed by FF, the bad byte is at byte offset 10 but in column 7, since each
// Cyrillic letter is two bytes and one column.
TEST(JobsReceiptEncoding, AFileThatCannotBeDecodedIsAnErrorAtItsLineAndColumnWithNothingSent) {
  struct Case {
    const char* what;
    std::string bytes;
    ReceiptEncoding encoding;
    long line;
    std::string error;
  } cases[] = {
      {"Windows-1251 text under utf-8", ":ok\r\n:\xD5\xEB\xFF\xE1\r\n", kUtf8, 2,
       "column 2: not UTF-8 (bytes D5 EB FF E1)"},
      {"columns count characters, not bytes", ":Хляб \xFF\n", kUtf8, 1, "column 7: not UTF-8 (bytes FF 0A)"},
      {"a byte-order mark is no column", "\xEF\xBB\xBF:ab\xC3\n", kUtf8, 1, "column 4: not UTF-8 (bytes C3 0A)"},
      {"CRs are no columns", ":a\r\rb\xC3", kUtf8, 1, "column 4: not UTF-8 (bytes C3)"},
      {"a character Windows-1251 lacks, under utf-8", ":ok\n:Grüße\n", kUtf8, 2,
       "column 4: the character U+00FC (ü) has no Windows-1251 byte"},
      {"and under auto, once the file is UTF-8", ":Хляб\n\n:Grüße\n", kAuto, 3,
       "column 4: the character U+00FC (ü) has no Windows-1251 byte"},
      {"a sequence cut off by the end", ":Хляб\n:\xD0", kUtf8, 2, "column 2: not UTF-8 (bytes D0)"},
  };
  // The same ending for both kinds of fault, so each case lists only what is particular to it.
  const std::string tail = "; nothing of the file was sent, held back until it changes";
  for (const Case& c : cases) {
    EncodingRig r;
    EXPECT_EQ(r.Read(c.bytes, c.encoding), c.error + tail) << c.what;
    EXPECT_EQ(r.line, c.line) << c.what;
    // Looks at everything sent, not just the text requests, so even a query to the register would
    // fail the case. The valid first line ":ok" in some cases shows that good lines before the
    // fault are held back too.
    EXPECT_TRUE(r.rig.ports.sent().empty()) << c.what;
  }
  // Under auto, an invalid sequence anywhere makes the file Windows-1251 text, even after a
  // character Windows-1251 lacks.
  EncodingRig r;
  // The ü alone would be an error under auto, as in the cases above, but D5 EB on the second line
  // is not UTF-8, so the file is read as stored. The ü then goes out as its two bytes C3 BC and
  // the ß as C3 9F.
  EXPECT_EQ(r.Read(":Grüße\n:\xD5\xEB\n", kAuto), "");
  EXPECT_EQ(r.rig.SentText(), (std::vector<std::string>{TextFrame(":Gr\xC3\xBC\xC3\x9F" "e"), TextFrame(":\xD5\xEB")}));
}

// Readers that fail after a number of bytes.
class FailingFiles : public FileSystemWrapper {
 public:
  FailingFiles(FileSystem& target, long fail_after) : FileSystemWrapper(target), fail_after_(fail_after) {}
  // A file that cannot be opened gives nullptr as before; only a reader that exists is wrapped,
  // with its own allowance of fail_after_ bytes.
  std::unique_ptr<FileReader> OpenRead(const std::string& path) override {
    std::unique_ptr<FileReader> inner = FileSystemWrapper::OpenRead(path);
    if (inner == nullptr) return nullptr;
    return std::make_unique<Reader>(std::move(inner), fail_after_);
  }

 private:
  class Reader : public FileReader {
   public:
    Reader(std::unique_ptr<FileReader> inner, long fail_after) : inner_(std::move(inner)), left_(fail_after) {}
    long Read(uint8_t* buf, size_t cap) override {
      // The error comes on the read after the allowance is used up, so the bytes before it are
      // delivered normally. This test also keeps left_ positive for the cast below, where a
      // negative value would become a huge size.
      if (left_ <= 0) return -1;
      const long got = inner_->Read(buf, std::min(cap, static_cast<size_t>(left_)));
      if (got > 0) left_ -= got;
      return got;
    }
    FileStamp Stamp() const override { return inner_->Stamp(); }
    // The allowance is not renewed here: it covers the reader's whole life, over however many
    // passes are made.
    bool Rewind() override { return inner_->Rewind(); }

   private:
    std::unique_ptr<FileReader> inner_;
    long left_;
  };
  long fail_after_;
};

// Auto and utf-8 look through the whole text before sending a line, so a read error during that
// pass must leave the register untouched, even though complete lines came before it.
TEST(JobsReceiptEncoding, AReadErrorWhileTheTextIsJudgedSendsNothing) {
  for (ReceiptEncoding encoding : {kAuto, kUtf8}) {
    EncodingRig r;
    // The file written below is 12 bytes, so 8 bytes deliver ":AB" and ":CD" with their line ends
    // and the error falls just before ":EF". Two printable lines are thus already read, and
    // sending lines as they arrive would show up in sent().
    FailingFiles files(*r.rig.fs, 8);
    // The rig's own parts with only the file system exchanged, so ports and state can still be
    // examined through the rig.
    Context ctx{r.rig.state, r.rig.clock, r.rig.ports, files, r.rig.beeper, *r.rig.stop, nullptr};
    std::ofstream(r.path, std::ios::binary) << ":AB\n:CD\n:EF\n";
    r.rig.state.Current().Encoding = encoding;
    EXPECT_EQ(ReadReceiptFile(ctx, r.path), ReadEnd::kUnreadable) << EncodingName(encoding);
    EXPECT_TRUE(r.rig.ports.sent().empty()) << EncodingName(encoding);
  }
}

// The demo's article receipt, as the sales application means it.
const std::vector<std::string> kDemoReceipt = {
    ":Магазин \"Кестовар\"",
    "1001Хляб        0000015000002000201051",
    "1001Мляко       0000024900001000201051",
    "1001Ябълки      0000032000001500201051",
    "(Благодарим Ви!",
    "#-%10",
    "#PY2000",
};

// Each line is converted separately and ended with CR LF; with to_1251 false the UTF-8 of this
// source goes in unchanged.
std::string Joined(const std::vector<std::string>& lines, bool to_1251) {
  std::string out;
  for (const std::string& l : lines) out += (to_1251 ? To1251(l) : l) + "\r\n";
  return out;
}

// The names and texts of a tape receipt as UTF-8 (the register's letters turned back by the
// published table), sales as "name price quantity".
std::vector<std::string> TapeLines(const TapeReceipt& receipt) {
  const auto table = PublishedTable();
  auto utf8 = [&](const std::string& device) {
    std::string out;
    // Turns the register's letters back into Windows-1251 and then, by the published table, into
    // UTF-8. The text must not hold 0x98, whose entry is empty.
    for (unsigned char c : FromDeviceText(device)) out += Utf8(*table[c]);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  std::vector<std::string> out;
  // Entries that are neither text nor sale give no line, so a comparison with this result covers
  // names, texts, prices and quantities, while the receipt's total has to be compared separately.
  for (const TapeEntry& e : receipt.entries) {
    if (e.kind == EntryKind::kText) out.push_back(utf8(e.text));
    if (e.kind == EntryKind::kSale) {
      out.push_back(utf8(e.name) + " " + std::to_string(e.price) + " " + std::to_string(e.quantity));
    }
  }
  return out;
}

// The fate of a file by its encoding, on every way a register may answer.
class JobsCycleEncodingFate : public ::testing::TestWithParam<ModelVariant> {};

// Runs every TEST_P of this suite once for each variant, which the tests pass to their rig through
// GetParam().
INSTANTIATE_TEST_SUITE_P(EveryVariant, JobsCycleEncodingFate, ::testing::ValuesIn(AllVariants()), VariantName());

// The same receipt is registered from four pairings of stored bytes and setting, and each must
// give the same tape and total. The discount and payment lines are missing from the expected list
// because TapeLines leaves them out; the total shows their effect.
TEST_P(JobsCycleEncodingFate, TheDemoReceiptIsRegisteredAsMeantFromEitherEncoding) {
  const std::vector<std::string> meant = {":Магазин \"Кестовар\"", "Хляб 150 2000", "Мляко 249 1000",
                                          "Ябълки 320 1500", "(Благодарим Ви!"};
  struct Case {
    bool file_1251;
    ReceiptEncoding encoding;
  } cases[] = {{true, k1251}, {true, kAuto}, {false, kAuto}, {false, kUtf8}};
  uint64_t total = 0;
  for (const Case& c : cases) {
    CycleRig rig(1, GetParam());
    rig.reg().Encoding = c.encoding;
    rig.Put(1, "000123.bon", Joined(kDemoReceipt, c.file_1251));
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_FALSE(rig.Exists(1, "000123.bon"));
    // Stops the test when the tape does not hold exactly one receipt, since the lines below index
    // it.
    ASSERT_EQ(rig.model().tape().size(), 1u);
    EXPECT_EQ(TapeLines(rig.model().tape()[0]), meant) << EncodingName(c.encoding);
    // The first case supplies the reference total and later ones must equal it. No amount is
    // written out, so this checks that the encodings agree rather than what the sum is.
    if (total == 0) total = rig.model().tape()[0].total;
    EXPECT_EQ(rig.model().tape()[0].total, total);
  }
  // What reading UTF-8 as stored Windows-1251 does: every field after a two-byte letter moves.
  CycleRig rig(1, GetParam());
  rig.reg().Encoding = k1251;
  rig.Put(1, "000123.bon", Joined(kDemoReceipt, false));
  rig.Cycle();
  ASSERT_FALSE(rig.model().tape().empty());
  // Entry 0 is the shop's text line and entry 1 the bread. Its four letters take eight bytes,
  // which pushes the fields four places right: the price field reads four spaces and "0000", so 0,
  // and the quantity field reads "0150" and "0000", so 1500000.
  const std::vector<TapeEntry>& entries = rig.model().tape()[0].entries;
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[1].kind, EntryKind::kSale);
  EXPECT_EQ(entries[1].price, 0u);
  EXPECT_EQ(entries[1].quantity, 1500000u);
}

// Follows a bad file through three stages with two registers: the error is reported once, later
// cycles leave the file alone while the other register is served, and a changed file is taken up
// again.
TEST_P(JobsCycleEncodingFate, AFileThatCannotBeDecodedIsHeldBackUntilItChanges) {
  struct Case {
    ReceiptEncoding encoding;
    std::string bytes;
    std::string error;  // after the file's place
  } cases[] = {
      {kUtf8, Joined(kDemoReceipt, true), ":1: column 2: not UTF-8 (bytes CC E0 E3 E0)"},
      {kAuto, ":Хляб\r\n:Grüße\r\n", ":2: column 4: the character U+00FC (ü) has no Windows-1251 byte"},
  };
  for (const Case& c : cases) {
    CycleRig rig(2, GetParam());
    rig.reg(1).Encoding = c.encoding;
    const std::string path = rig.Put(1, "bad.bon", c.bytes);
    rig.Put(2, "good.bon", Joined(kDemoReceipt, false));
    EXPECT_EQ(rig.Cycle(), CycleEnd::kError);
    // Comparing the whole list also proves that there was just one error and that register 2 added
    // none.
    EXPECT_EQ(rig.errors, std::vector<std::string>{"kestovar: KA1 (COM1): " + path + c.error +
                                                   "; nothing of the file was sent, held back until it changes"});
    // Register 1 was asked who it is and what is open, and nothing of the file.
    std::vector<std::string> to_register_1;
    for (const auto& sent : rig.ports.sent()) {
      // Drops the last byte of the recorded request (two hex digits), so that it can be compared
      // with the bare requests below.
      if (sent.com_no == 1) to_register_1.push_back(sent.hex.substr(0, sent.hex.size() - 2));
    }
    EXPECT_EQ(to_register_1, (std::vector<std::string>{"AA55011000", "AA55012C00"}));
    // Register 2 is served; the held file sends nothing and is not reported again.
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_FALSE(rig.Exists(2, "good.bon"));
    EXPECT_TRUE(rig.CyclesSendNothing(2));
    // Still the one error of the first cycle: the cycles since then, including those inside
    // CyclesSendNothing, added nothing.
    EXPECT_EQ(rig.errors.size(), 1u);
    // Written again as the register can take it, it is registered.
    rig.Put(1, "bad.bon", Joined(kDemoReceipt, false));
    // Overwriting the file under the same name is enough to release it; the rig is not restarted
    // and the encoding setting stays as it was.
    EXPECT_EQ(rig.Cycle(), CycleEnd::kOrderly);
    EXPECT_FALSE(rig.Exists(1, "bad.bon"));
    // Exactly one receipt, so the refused attempt left nothing on the tape of register 1.
    EXPECT_EQ(rig.model(1).tape().size(), 1u);
  }
}

}  // namespace
}  // namespace kestovar
