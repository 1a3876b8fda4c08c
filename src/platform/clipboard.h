// The system clipboard's Unicode text (the CF_UNICODETEXT format: UTF-16
// code units followed by one zero unit). Each call opens the clipboard
// without an owner window and closes it again before it returns.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirovex::platform {

// The code units of the clipboard's text, before its zero unit. None when the
// clipboard cannot be opened, holds no Unicode text, or its text is longer
// than `max_units` (no zero unit among the first max_units + 1 units, or
// none at all within the clipboard's memory).
std::optional<std::u16string> read_clipboard_units(size_t max_units);

// Empties the clipboard and puts the units, followed by a zero unit, on it as
// its Unicode text. Failures are not reported.
void write_clipboard_units(std::u16string_view units);

}  // namespace mirovex::platform
