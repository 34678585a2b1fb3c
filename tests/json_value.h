/*
 * Turns a JSON text into a tree of values that a test can look into by key or index. ParseJson
 * first refuses a text that is not UTF-8, then hands it to a JsonReader, a recursive descent
 * parser in which Value picks the form by its first character and Array and Object call Value
 * again for what they hold. The parsing methods share one position, which moves forward as text is
 * accepted, and one error message. A failure passes up as nullopt, and Document joins the message
 * with the position where reading stopped.
 */
#pragma once
// A strict JSON reader for tests (RFC 8259: one value, objects, arrays, strings with their
// escapes, numbers, true, false, null; nothing after the value but white space), so a test can
// check that a document is JSON and look into it by key.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovar::testing {

// `kind` says which of the other fields carries the value; the rest keep their defaults.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's bytes (escapes decoded as UTF-8)
  std::vector<Json> items;
  // An object's member. (A struct of its own, complete only after Json: a std::pair of Json
  // inside Json does not build with clang and libstdc++.)
  struct Member;
  // A key given twice is kept twice, and lookup by key finds the first.
  std::vector<Member> members;  // in document order

  bool IsNull() const { return kind == Kind::kNull; }
  // The member of that name; a null value when there is none (and `has` says so).
  const Json& operator[](std::string_view key) const;
  bool Has(std::string_view key) const;
  // An index past the end throws std::out_of_range, unlike a missing key.
  const Json& operator[](size_t i) const { return items.at(i); }
};

struct Json::Member {
  std::string key;
  Json value;
};

inline const Json& Json::operator[](std::string_view key) const {
  // Static, so the reference returned for a missing key stays valid and lookups can be chained: a
  // missing "a" in v["a"]["b"] gives null again.
  static const Json kNone;
  for (const Member& m : members) {
    if (m.key == key) return m.value;
  }
  return kNone;
}

// Tells a member whose value is null from one that is absent, which operator[] cannot.
inline bool Json::Has(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return true;
  }
  return false;
}

class JsonReader {
 public:
  // The text is viewed, not copied, so it must outlive the reader.
  explicit JsonReader(std::string_view s) : s_(s) {}

  // The whole text as one value; nullopt (with *error) when it is not JSON.
  std::optional<Json> Document(std::string* error) {
    Space();
    std::optional<Json> v = Value(0);
    Space();
    // A good value followed by anything else is dropped: "1 2" stops at byte 2 and fails.
    if (v && i_ != s_.size()) {
      v.reset();
      error_ = "text after the value";
    }
    if (!v && error != nullptr) *error = error_ + " at byte " + std::to_string(i_);
    return v;
  }

 private:
  // Bounds the recursion of Value through Array and Object. The outermost value has depth 0, so a
  // value inside 64 brackets is still read and one inside 65 is refused.
  static constexpr int kMaxDepth = 64;

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view w) {
    // Near the end substr gives a shorter piece, which compares unequal. The position stays put on
    // a mismatch, so Value can try the next word.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  std::optional<Json> Fail(const char* why) {
    error_ = why;
    return std::nullopt;
  }
  // Fail for String, whose result has another type.
  std::optional<std::string> Bad(const char* why) {
    error_ = why;
    return std::nullopt;
  }

  std::optional<Json> Value(int depth) {
    if (depth > kMaxDepth) return Fail("too deep");
    Json v;
    if (i_ >= s_.size()) return Fail("no value");
    const char c = s_[i_];
    // The opening character is only looked at here; Object, Array and String consume it
    // themselves.
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"') {
      std::optional<std::string> t = String();
      if (!t) return std::nullopt;
      v.kind = Json::Kind::kString;
      v.text = std::move(*t);
      return v;
    }
    if (Word("true")) {
      v.kind = Json::Kind::kBool;
      v.boolean = true;
      return v;
    }
    if (Word("false")) {
      v.kind = Json::Kind::kBool;
      return v;
    }
    if (Word("null")) return v;
    return Number();
  }

  std::optional<Json> Number() {
    const size_t start = i_;
    Eat('-');
    // Nothing may follow a leading zero but a point or an exponent: of "01" only the 0 is taken,
    // and the caller then refuses the 1.
    if (Eat('0')) {
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return Fail("not a value");
    }
    if (Eat('.')) {
      if (!Digits()) return Fail("no digits after the point");
    }
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return Fail("no exponent digits");
    }
    Json v;
    v.kind = Json::Kind::kNumber;
    // The grammar is checked before this, since std::stod on its own would also take forms such as
    // "inf" or hexadecimal.
    v.number = std::stod(std::string(s_.substr(start, i_ - start)));
    return v;
  }
  bool Digits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // Appends a code point in one to four bytes: 0x416 falls in the two-byte range and becomes D0
  // 96.
  static void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<uint32_t> Hex4() {
    // Checked once for all four digits, so the loop can read without a bound.
    if (i_ + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return Bad("unterminated string");
      // Unsigned, or bytes from 0x80 up could be negative and be refused below as control bytes.
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c < 0x20) return Bad("control byte in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return Bad("unterminated escape");
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<uint32_t> cp = Hex4();
          if (!cp) return Bad("bad \\u escape");
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!Eat('\\') || !Eat('u')) return Bad("lone surrogate");
            std::optional<uint32_t> lo = Hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return Bad("lone surrogate");
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
            return Bad("lone surrogate");
          }
          PutUtf8(out, *cp);
          break;
        }
        default: return Bad("unknown escape");
      }
    }
  }

  std::optional<Json> Array(int depth) {
    Json v;
    v.kind = Json::Kind::kArray;
    Eat('[');
    Space();
    // The empty array is settled before the loop, so after a comma a value is required and "[1,]"
    // fails.
    if (Eat(']')) return v;
    for (;;) {
      Space();
      std::optional<Json> item = Value(depth + 1);
      if (!item) return std::nullopt;
      v.items.push_back(std::move(*item));
      Space();
      if (Eat(']')) return v;
      if (!Eat(',')) return Fail("no comma in an array");
    }
  }

  std::optional<Json> Object(int depth) {
    Json v;
    v.kind = Json::Kind::kObject;
    Eat('{');
    Space();
    if (Eat('}')) return v;
    for (;;) {
      Space();
      std::optional<std::string> key = String();
      // This replaces the message String may have set, but the position still shows where reading
      // the key stopped.
      if (!key) return Fail("no key");
      Space();
      if (!Eat(':')) return Fail("no colon");
      Space();
      std::optional<Json> value = Value(depth + 1);
      if (!value) return std::nullopt;
      v.members.push_back(Json::Member{std::move(*key), std::move(*value)});
      Space();
      if (Eat('}')) return v;
      if (!Eat(',')) return Fail("no comma in an object");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string error_;
};

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), as a JSON text must be.
inline bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The sequence length by its first byte; 0 for one that cannot start a character: 80 to C1 and
    // F5 to FF.
    size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    const auto c1 = static_cast<unsigned char>(n > 1 ? text[i + 1] : 0);
    // These first bytes allow a narrower range for the second: E0 80 and F0 80 would be overlong,
    // ED A0 a surrogate, F4 90 past U+10FFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F)) {
      return false;
    }
    i += n;
  }
  return true;
}

// The value `text` is; nullopt (with *error) when it is not one JSON document in UTF-8.
inline std::optional<Json> ParseJson(std::string_view text, std::string* error = nullptr) {
  // Done first because the reader copies string bytes unchecked; with it, every string in the
  // result is UTF-8.
  if (!IsUtf8(text)) {
    if (error != nullptr) *error = "not UTF-8";
    return std::nullopt;
  }
  return JsonReader(text).Document(error);
}

}  // namespace kestovar::testing
