#include "platform/clipboard.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mirovex::platform {
namespace {

// Puts `bytes` bytes of `units` on the clipboard as CF_UNICODETEXT, as
// another program could, without adding a zero unit.
void put_raw_unicode_text(const char16_t* units, size_t bytes) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    ASSERT_NE(memory, nullptr);
    std::memcpy(GlobalLock(memory), units, bytes);
    GlobalUnlock(memory);
    ASSERT_NE(SetClipboardData(CF_UNICODETEXT, memory), nullptr);
    CloseClipboard();
}

std::u16string raw_unicode_text() {
    std::u16string text;
    if (!OpenClipboard(nullptr)) return u"<not opened>";
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const char16_t*>(GlobalLock(h))) {
            text = p;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return text;
}

TEST(Clipboard, WrittenTextIsTheSystemsUnicodeTextAndReadsBack) {
    const std::u16string text = u"안녕 clipboard\r\n\xD83D\xDE00";
    write_clipboard_units(text);
    EXPECT_EQ(raw_unicode_text(), text);
    EXPECT_EQ(read_clipboard_units(1'048'576), text);
    // Both calls closed the clipboard again.
    ASSERT_TRUE(OpenClipboard(nullptr));
    CloseClipboard();
}

TEST(Clipboard, TextLongerThanTheLimitIsNoTextNotACutOne) {
    write_clipboard_units(u"0123456789");
    EXPECT_EQ(read_clipboard_units(10), u"0123456789");
    EXPECT_EQ(read_clipboard_units(9), std::nullopt);
}

// Windows hands out such memory as it is; Wine writes a zero unit into its
// last unit. Either way nothing past the memory is read.
TEST(Clipboard, TextWithoutAZeroUnitIsNotReadPastItsMemory) {
    const char16_t units[] = {u'a', u'b', u'c', u'd'};
    put_raw_unicode_text(units, sizeof units);
    auto text = read_clipboard_units(1'048'576);
    if (text) {
        EXPECT_TRUE(std::u16string(u"abcd").starts_with(*text));
    }
}

TEST(Clipboard, ClipboardWithoutUnicodeTextReadsAsNone) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    EXPECT_EQ(read_clipboard_units(1'048'576), std::nullopt);
}

}  // namespace
}  // namespace mirovex::platform
