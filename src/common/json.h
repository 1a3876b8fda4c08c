// JSON helpers. nlohmann::json keeps object keys in ascending byte order, so
// `dump()` gives the compact sorted form that every message of the system uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirovex {

using Json = nlohmann::json;

// Compact text with keys sorted; invalid UTF-8 in strings is replaced by U+FFFD.
std::string to_compact_json(const Json& j);

// Parses one JSON document; none when the text is not valid JSON.
std::optional<Json> parse_json(std::string_view text);

// Parses a JSON object whose "type" member is a string; none otherwise.
std::optional<Json> parse_typed_object(std::string_view text);

// Member access that gives none for a missing member or another type.
std::optional<std::string> json_string(const Json& obj, const char* key);
std::optional<bool> json_bool(const Json& obj, const char* key);
// A JSON integer that is not negative; none for anything else (fractions and
// exponents included).
std::optional<uint64_t> json_uint(const Json& obj, const char* key);

}  // namespace mirovex
