// A verified viewer's control message: the intake parse, then the input
// dispatch that reads its members (key, mouse, scroll, macro, text, ...).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "input/input_injection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!mirovex::is_valid_utf8(text)) return 0;
    auto message = mirovex::parse_json(text);
    if (!message) return 0;
    static mirovex::input::HeldKeys held;
    mirovex::input::apply_input_command(held, *message);
    return 0;
}
