// Writer and strict reader of the record's JSON. The reader is our own so that
// its messages name the field and end with the position ("at line L column C").
#include <array>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "identity/host_state.h"

namespace mirovex {
namespace {

std::string quote(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string quote_opt(const std::optional<std::string>& s) { return s ? quote(*s) : "null"; }

enum class Kind { Text, OptText, Bool, U32, U64 };
struct FieldDef {
    const char* key;
    Kind kind;
};
constexpr std::array<FieldDef, 17> kFields{{
    {"serverHttpBase", Kind::Text}, {"serverWsUrl", Kind::Text}, {"accessToken", Kind::OptText},
    {"accountId", Kind::OptText}, {"displayName", Kind::OptText}, {"deviceId", Kind::OptText},
    {"viewerDeviceId", Kind::OptText}, {"deviceName", Kind::Text}, {"privateKeyRawBase64", Kind::Text},
    {"viewerPrivateKeyRawBase64", Kind::Text}, {"authIsHostOnly", Kind::Bool}, {"pinSaltBase64", Kind::OptText},
    {"pinVerifierBase64", Kind::OptText}, {"pinStoredKeyBase64", Kind::OptText}, {"pinIterations", Kind::U32},
    {"failedPinAttempts", Kind::U32}, {"pinLockoutUntilEpoch", Kind::U64},
}};
constexpr const char* kRequiredOrder[] = {"serverHttpBase", "serverWsUrl", "deviceName", "privateKeyRawBase64",
                                          "pinIterations"};

// A parsed scalar or the kind of a skipped value, for messages.
struct Value {
    enum class T { Null, Bool, String, Integer, Negative, Float, Array, Object } t = T::Null;
    bool b = false;
    std::string s;       // string value, or the number's text
    uint64_t u = 0;      // integer value when it fits
    bool fits_u64 = false;
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    HostPersistedState read() {
        skip_ws();
        if (peek() != '{') {
            Value v = parse_value(0);
            throw fail(fmt::format("invalid type: {}, expected struct HostPersistedState", describe(v)));
        }
        advance();
        HostPersistedState st;
        st.pinIterations = 0;
        std::array<bool, 17> seen{};
        skip_ws();
        if (peek() == '}') {
            advance();
        } else {
            for (;;) {
                skip_ws();
                if (at_end()) throw fail("EOF while parsing an object");
                if (peek() != '"') throw fail("key must be a string");
                std::string key = parse_string();
                skip_ws();
                if (at_end()) throw fail("EOF while parsing an object");
                if (peek() != ':') throw fail("expected `:`");
                advance();
                skip_ws();
                int idx = -1;
                for (size_t i = 0; i < kFields.size(); ++i)
                    if (key == kFields[i].key) idx = static_cast<int>(i);
                if (idx < 0) {
                    parse_value(0);  // unknown keys are skipped with their value
                } else {
                    if (seen[idx]) throw fail(fmt::format("duplicate field `{}`", key));
                    seen[idx] = true;
                    assign(st, kFields[idx], parse_value(0));
                }
                skip_ws();
                if (at_end()) throw fail("EOF while parsing an object");
                char c = peek();
                advance();
                if (c == '}') break;
                if (c != ',') throw fail("expected `,` or `}`");
            }
        }
        for (const char* req : kRequiredOrder) {
            for (size_t i = 0; i < kFields.size(); ++i)
                if (std::string_view(kFields[i].key) == req && !seen[i])
                    throw fail(fmt::format("missing field `{}`", req));
        }
        skip_ws();
        if (!at_end()) {
            advance();
            throw fail("trailing characters");
        }
        return st;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t line_ = 1, col_ = 0;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    void advance() {
        if (at_end()) return;
        if (text_[pos_] == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        ++pos_;
    }
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }
    Error fail(const std::string& what) const {
        return Error(fmt::format("{} at line {} column {}", what, line_, col_));
    }

    static std::string describe(const Value& v) {
        switch (v.t) {
            case Value::T::Null: return "null";
            case Value::T::Bool: return fmt::format("boolean `{}`", v.b ? "true" : "false");
            case Value::T::String: return fmt::format("string {}", quote(v.s));
            case Value::T::Integer:
            case Value::T::Negative: return fmt::format("integer `{}`", v.s);
            case Value::T::Float: return fmt::format("floating point `{}`", v.s);
            case Value::T::Array: return "sequence";
            case Value::T::Object: return "map";
        }
        return "value";
    }

    void assign(HostPersistedState& st, const FieldDef& f, const Value& v) {
        auto type_error = [&](const char* expected) {
            return fail(fmt::format("invalid type: {}, expected {} (field `{}` of struct HostPersistedState)",
                                    describe(v), expected, f.key));
        };
        auto value_error = [&](const char* expected) {
            return fail(fmt::format("invalid value: {}, expected {} (field `{}` of struct HostPersistedState)",
                                    describe(v), expected, f.key));
        };
        std::string key = f.key;
        switch (f.kind) {
            case Kind::Text:
            case Kind::OptText: {
                std::optional<std::string> out;
                if (v.t == Value::T::String)
                    out = v.s;
                else if (!(f.kind == Kind::OptText && v.t == Value::T::Null))
                    throw type_error("a string");
                text_field(st, key) = out;
                break;
            }
            case Kind::Bool:
                if (v.t != Value::T::Bool) throw type_error("a boolean");
                st.authIsHostOnly = v.b;
                break;
            case Kind::U32:
            case Kind::U64: {
                const char* name = f.kind == Kind::U32 ? "u32" : "u64";
                if (v.t == Value::T::Negative) throw value_error(name);
                if (v.t != Value::T::Integer) throw type_error(name);
                if (!v.fits_u64 || (f.kind == Kind::U32 && v.u > 0xFFFFFFFFull)) throw value_error(name);
                if (key == "pinIterations") st.pinIterations = static_cast<uint32_t>(v.u);
                else if (key == "failedPinAttempts") st.failedPinAttempts = static_cast<uint32_t>(v.u);
                else st.pinLockoutUntilEpoch = v.u;
                break;
            }
        }
    }

    // A writable view of a text field by key (required texts through a proxy).
    struct TextRef {
        std::string* req = nullptr;
        std::optional<std::string>* opt = nullptr;
        TextRef& operator=(const std::optional<std::string>& v) {
            if (req) *req = v.value_or("");
            else *opt = v;
            return *this;
        }
    };
    static TextRef text_field(HostPersistedState& st, const std::string& k) {
        if (k == "serverHttpBase") return {&st.serverHttpBase};
        if (k == "serverWsUrl") return {&st.serverWsUrl};
        if (k == "deviceName") return {&st.deviceName};
        if (k == "privateKeyRawBase64") return {&st.privateKeyRawBase64};
        if (k == "viewerPrivateKeyRawBase64") return {&st.viewerPrivateKeyRawBase64};
        if (k == "accessToken") return {nullptr, &st.accessToken};
        if (k == "accountId") return {nullptr, &st.accountId};
        if (k == "displayName") return {nullptr, &st.displayName};
        if (k == "deviceId") return {nullptr, &st.deviceId};
        if (k == "viewerDeviceId") return {nullptr, &st.viewerDeviceId};
        if (k == "pinSaltBase64") return {nullptr, &st.pinSaltBase64};
        if (k == "pinVerifierBase64") return {nullptr, &st.pinVerifierBase64};
        return {nullptr, &st.pinStoredKeyBase64};
    }

    Value parse_value(int depth) {
        if (depth > 128) throw fail("recursion limit exceeded");
        skip_ws();
        if (at_end()) throw fail("EOF while parsing a value");
        char c = peek();
        Value v;
        if (c == '"') {
            v.t = Value::T::String;
            v.s = parse_string();
        } else if (c == '{') {
            v.t = Value::T::Object;
            advance();
            skip_ws();
            if (peek() == '}') {
                advance();
                return v;
            }
            for (;;) {
                skip_ws();
                if (at_end()) throw fail("EOF while parsing an object");
                if (peek() != '"') throw fail("key must be a string");
                parse_string();
                skip_ws();
                if (peek() != ':') throw fail(at_end() ? "EOF while parsing an object" : "expected `:`");
                advance();
                parse_value(depth + 1);
                skip_ws();
                if (at_end()) throw fail("EOF while parsing an object");
                char d = peek();
                advance();
                if (d == '}') break;
                if (d != ',') throw fail("expected `,` or `}`");
            }
        } else if (c == '[') {
            v.t = Value::T::Array;
            advance();
            skip_ws();
            if (peek() == ']') {
                advance();
                return v;
            }
            for (;;) {
                parse_value(depth + 1);
                skip_ws();
                if (at_end()) throw fail("EOF while parsing a list");
                char d = peek();
                advance();
                if (d == ']') break;
                if (d != ',') throw fail("expected `,` or `]`");
            }
        } else if (c == 't' || c == 'f' || c == 'n') {
            std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            for (char w : word) {
                if (at_end()) throw fail("EOF while parsing a value");
                if (peek() != w) {
                    advance();
                    throw fail("expected ident");
                }
                advance();
            }
            if (c == 'n') v.t = Value::T::Null;
            else {
                v.t = Value::T::Bool;
                v.b = c == 't';
            }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v = parse_number();
        } else {
            advance();
            throw fail("expected value");
        }
        return v;
    }

    Value parse_number() {
        Value v;
        size_t start = pos_;
        bool neg = false;
        if (peek() == '-') {
            neg = true;
            advance();
        }
        auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        if (!digit()) throw fail("invalid number");
        if (peek() == '0') {
            advance();
            if (digit()) throw fail("invalid number");
        } else {
            while (digit()) advance();
        }
        bool is_float = false;
        if (peek() == '.') {
            is_float = true;
            advance();
            if (!digit()) throw fail("invalid number");
            while (digit()) advance();
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            advance();
            if (peek() == '+' || peek() == '-') advance();
            if (!digit()) throw fail("invalid number");
            while (digit()) advance();
        }
        v.s = std::string(text_.substr(start, pos_ - start));
        if (is_float) {
            v.t = Value::T::Float;
        } else if (neg) {
            v.t = v.s == "-0" ? Value::T::Integer : Value::T::Negative;
            v.fits_u64 = v.s == "-0";
        } else {
            v.t = Value::T::Integer;
            v.fits_u64 = true;
            for (char d : v.s) {
                uint64_t digit_value = static_cast<uint64_t>(d - '0');
                if (v.u > (UINT64_MAX - digit_value) / 10) {
                    v.fits_u64 = false;
                    break;
                }
                v.u = v.u * 10 + digit_value;
            }
        }
        return v;
    }

    int hex4() {
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) throw fail("EOF while parsing a string");
            char h = peek();
            advance();
            int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (d < 0) throw fail("invalid escape");
            value = value * 16 + d;
        }
        return value;
    }

    std::string parse_string() {
        advance();  // opening quote
        std::string out;
        for (;;) {
            if (at_end()) throw fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                break;
            }
            if (c < 0x20) {
                advance();
                throw fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                advance();
                if (at_end()) throw fail("EOF while parsing a string");
                char e = peek();
                advance();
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
                        uint32_t cp = static_cast<uint32_t>(hex4());
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (peek() != '\\') throw fail("lone leading surrogate in hex escape");
                            advance();
                            if (peek() != 'u') throw fail("unexpected end of hex escape");
                            advance();
                            uint32_t lo = static_cast<uint32_t>(hex4());
                            if (lo < 0xDC00 || lo > 0xDFFF) throw fail("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            throw fail("lone trailing surrogate in hex escape");
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default: throw fail("invalid escape");
                }
                continue;
            }
            // A raw UTF-8 sequence: validate it as a whole.
            size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
            if (len == 0 || pos_ + len > text_.size()) {
                advance();
                throw fail("invalid unicode code point");
            }
            std::string_view seq = text_.substr(pos_, len);
            if (!is_valid_utf8_seq(seq)) {
                advance();
                throw fail("invalid unicode code point");
            }
            out += seq;
            for (size_t i = 0; i < len; ++i) advance();
        }
        return out;
    }

    static bool is_valid_utf8_seq(std::string_view s) { return is_valid_utf8(s); }
};

}  // namespace

std::string write_state_json(const HostPersistedState& s) {
    std::string out = "{\n";
    auto line = [&](const char* key, const std::string& value, bool last = false) {
        out += fmt::format("  \"{}\": {}{}\n", key, value, last ? "" : ",");
    };
    line("serverHttpBase", quote(s.serverHttpBase));
    line("serverWsUrl", quote(s.serverWsUrl));
    line("accessToken", quote_opt(s.accessToken));
    line("accountId", quote_opt(s.accountId));
    line("displayName", quote_opt(s.displayName));
    line("deviceId", quote_opt(s.deviceId));
    line("viewerDeviceId", quote_opt(s.viewerDeviceId));
    line("deviceName", quote(s.deviceName));
    line("privateKeyRawBase64", quote(s.privateKeyRawBase64));
    line("viewerPrivateKeyRawBase64", quote(s.viewerPrivateKeyRawBase64));
    line("authIsHostOnly", s.authIsHostOnly ? "true" : "false");
    line("pinSaltBase64", quote_opt(s.pinSaltBase64));
    line("pinVerifierBase64", quote_opt(s.pinVerifierBase64));
    line("pinStoredKeyBase64", quote_opt(s.pinStoredKeyBase64));
    line("pinIterations", std::to_string(s.pinIterations));
    line("failedPinAttempts", std::to_string(s.failedPinAttempts));
    line("pinLockoutUntilEpoch", std::to_string(s.pinLockoutUntilEpoch), true);
    out.pop_back();  // no line break after the closing brace's line
    out += "\n}";
    return out;
}

HostPersistedState read_state_json(std::string_view text) { return Reader(text).read(); }

}  // namespace mirovex
