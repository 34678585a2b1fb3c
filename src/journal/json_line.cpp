#include "journal/json_line.h"

#include <limits>

#include "journal/text.h"

namespace kestovar {
namespace {

// i_ is the next byte not yet taken. A failed step may leave it in the middle of a value, so an
// instance serves for one call of Object.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<JsonObject> Object() {
    JsonObject obj;
    Space();
    if (!Eat('{')) return std::nullopt;
    Space();
    // The empty object is taken here because the loop expects a key first. For the same reason a
    // comma before the closing brace fails.
    if (Eat('}')) return End(std::move(obj));
    for (;;) {
      std::optional<std::string> key = String();
      if (!key) return std::nullopt;
      Space();
      if (!Eat(':')) return std::nullopt;
      Space();
      std::optional<JsonValue> value = Value();
      if (!value) return std::nullopt;
      obj.Add(std::move(*key), std::move(*value));
      Space();
      if (Eat('}')) return End(std::move(obj));
      if (!Eat(',')) return std::nullopt;
      Space();
    }
  }

 private:
  std::optional<JsonObject> End(JsonObject obj) {
    Space();
    // Text after the closing brace rejects the line, so two records run together are not taken for
    // the first one.
    if (i_ != s_.size()) return std::nullopt;
    return obj;
  }
  // A line feed is not skipped: callers must cut it off, or End refuses the line.
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view w) {
    // What follows the word is not checked here: "truex" passes and then fails in Object, which
    // wants a comma or a brace.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  std::optional<JsonValue> Value() {
    if (i_ >= s_.size()) return std::nullopt;
    if (s_[i_] == '"') {
      std::optional<std::string> s = String();
      if (!s) return std::nullopt;
      return JsonValue(std::move(*s));
    }
    if (Word("true")) return JsonValue(true);
    if (Word("false")) return JsonValue(false);
    return Integer();
  }
  std::optional<JsonValue> Integer() {
    const bool negative = Eat('-');
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return std::nullopt;
    uint64_t v = 0;
    // The negative range reaches one further: 2^63 is allowed after a minus, 2^63 - 1 without one.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
      // Tested before multiplying, so v cannot pass the limit. With the positive limit and v =
      // 922337203685477580, digit 7 gives a bound of 922337203685477580 and passes; digit 8 gives
      // 922337203685477579 and fails.
      if (v > (limit - d) / 10) return std::nullopt;
      v = v * 10 + d;
      ++i_;
    }
    if (negative) {
      // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
      return JsonValue(v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                 : -static_cast<int64_t>(v));
    }
    return JsonValue(static_cast<int64_t>(v));
  }
  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<uint8_t>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'u': {
          // Only the escapes this format writes: one byte, 00..ff.
          if (i_ + 4 > s_.size() || s_.substr(i_, 2) != "00") return std::nullopt;
          int v = 0;
          for (size_t k = i_ + 2; k < i_ + 4; ++k) {
            const char h = s_[k];
            int d;
            if (h >= '0' && h <= '9') d = h - '0';
            else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
            else return std::nullopt;
            // "e4" gives 14 * 16 + 4 = 228, appended as the single byte 0xE4 and not as the UTF-8
            // form of U+00E4.
            v = v * 16 + d;
          }
          out += static_cast<char>(v);
          i_ += 4;
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c >= 0x80) {
      // A whole sequence is copied at once and i jumps past it. A length of 0 falls through,
      // escapes this one byte and goes on with the next.
      if (const size_t n = Utf8SequenceLength(s, i); n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

// The first field with the key decides, even when its value is of another kind. The pointer leads
// into this object and may dangle once fields changes.
const std::string* JsonObject::String(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return std::get_if<std::string>(&v);
  }
  return nullptr;
}

std::optional<int64_t> JsonObject::Integer(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) {
      if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<bool> JsonObject::Bool(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) {
      if (const bool* b = std::get_if<bool>(&v)) return *b;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string FormatJsonLine(const JsonObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object.fields) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, key);
    out += ':';
    if (const std::string* s = std::get_if<std::string>(&value)) {
      AppendJsonString(out, *s);
    } else if (const int64_t* i = std::get_if<int64_t>(&value)) {
      out += std::to_string(*i);
    } else {
      out += std::get<bool>(value) ? "true" : "false";
    }
  }
  out += '}';
  return out;
}

std::optional<JsonObject> ParseJsonLine(std::string_view line) { return Parser(line).Object(); }

}  // namespace kestovar
