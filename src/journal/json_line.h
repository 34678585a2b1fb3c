#pragma once
// One journal record as one line of JSON: a flat object whose values are strings, integers or
// booleans. Nothing else is written, and nothing else is accepted when read back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestovar {

// A value of a record's field.
using JsonValue = std::variant<std::string, int64_t, bool>;

// The fields of one record, in the order they are written.
struct JsonObject {
  std::vector<std::pair<std::string, JsonValue>> fields;

  void Add(std::string key, JsonValue value) { fields.emplace_back(std::move(key), std::move(value)); }
  // The first field of that name, when it has that kind.
  const std::string* String(std::string_view key) const;
  std::optional<int64_t> Integer(std::string_view key) const;
  std::optional<bool> Bool(std::string_view key) const;
};

// Appends `s` to `out` as a JSON string (in double quotes), by the rule of FormatJsonLine below.
void AppendJsonString(std::string& out, std::string_view s);

// The object as one line of JSON, without its line end. Strings are written as their bytes where
// they are UTF-8; a byte that is not part of a UTF-8 sequence (a file name in Windows-1251) is
// written as the escape \u0080..\u00ff, which ParseJsonLine turns back into that one byte.
std::string FormatJsonLine(const JsonObject& object);

// The object a line holds; nullopt for anything but a flat object of strings, integers and
// booleans (a torn or damaged line).
std::optional<JsonObject> ParseJsonLine(std::string_view line);

}  // namespace kestovar
