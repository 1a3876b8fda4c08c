// Text helpers: Unicode white space, UTF-8 validity, UTF-8/UTF-16 conversion.
#pragma once

#include <string>
#include <string_view>

namespace mirovex {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `s` with Unicode white space removed at both ends. Invalid UTF-8 is left
// as it is (only whole, valid white-space characters are removed).
std::string_view trim_unicode(std::string_view s);
inline bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

bool is_valid_utf8(std::string_view s);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Converts UTF-8 to UTF-16 (invalid sequences become U+FFFD) and back
// (unpaired surrogates become U+FFFD).
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace mirovex
