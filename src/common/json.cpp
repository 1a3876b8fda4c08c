#include "common/json.h"

#include "common/error.h"

namespace mirovex {

std::string to_compact_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// Whether the brackets outside strings nest at most kMaxJsonDepth deep. One
// pass; malformed texts are left for the parser to refuse.
bool nesting_within_limit(std::string_view text) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    if (!nesting_within_limit(text)) return std::nullopt;
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

Json parse_json_or_throw(std::string_view text) {
    if (!nesting_within_limit(text)) throw Error(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw Error(e.what());
    }
}

std::optional<Json> parse_typed_object(std::string_view text) {
    auto j = parse_json(text);
    if (!j || !j->is_object()) return std::nullopt;
    auto it = j->find("type");
    if (it == j->end() || !it->is_string()) return std::nullopt;
    return j;
}

std::optional<std::string> json_string(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> json_bool(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<uint64_t> json_uint(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

}  // namespace mirovex
