#include "platform/sealing.h"

#include <gtest/gtest.h>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {
namespace {

const std::string kEntropy = "mirovex-lane-entropy-28chars";

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The error must carry what callers print: the code, and the text without
// the line break the system appends.
void expect_printable(const OsError& e) {
    EXPECT_NE(e.code(), 0u);
    const std::string& text = e.system_text();
    if (!text.empty()) {
        EXPECT_NE(text.back(), '\n');
        EXPECT_NE(text.back(), '\r');
    }
    EXPECT_EQ(std::string(e.what()), format_os_error(e.code(), text));
}

TEST(Sealing, RoundTripsInBothScopes) {
    std::string json = "{\n  \"deviceName\": \"미로벡스 PC\"\n}";
    std::vector<std::vector<uint8_t>> payloads = {bytes(json), {}, {0, 1, 0, 255, 0}, std::vector<uint8_t>(70000, 0xA5)};
    for (SealScope scope : {SealScope::User, SealScope::Machine}) {
        for (const auto& data : payloads) {
            auto blob = seal(data, kEntropy, scope);
            EXPECT_NE(blob, data);
            EXPECT_EQ(unseal(blob, kEntropy), data) << "scope " << static_cast<int>(scope) << ", " << data.size()
                                                    << " bytes";
        }
    }
}

// Wine leaves some header fields of the blob unchecked, so the damage is put
// where both it and Windows look.
TEST(Sealing, DamagedBlobsAndOtherEntropyFailWithTheSystemError) {
    auto blob = seal(bytes("the sealed record"), kEntropy, SealScope::User);
    std::vector<std::pair<const char*, std::vector<uint8_t>>> damaged = {
        {"empty", {}},
        {"truncated", std::vector<uint8_t>(blob.begin(), blob.begin() + blob.size() / 2)},
        {"flipped last byte", blob},
        {"flipped first byte", blob},
    };
    damaged[2].second.back() ^= 0x01;
    damaged[3].second.front() ^= 0x80;
    for (const auto& [what, data] : damaged) {
        try {
            unseal(data, kEntropy);
            ADD_FAILURE() << what << " blob unsealed";
        } catch (const OsError& e) {
            SCOPED_TRACE(what);
            expect_printable(e);
        }
    }
    for (const std::string& other : {std::string("mirovex-lane-entropy-28charZ"), std::string()}) {
        try {
            unseal(blob, other);
            ADD_FAILURE() << "unsealed with entropy \"" << other << "\"";
        } catch (const OsError& e) {
            expect_printable(e);
        }
    }
    EXPECT_EQ(unseal(blob, kEntropy), bytes("the sealed record"));
}

TEST(OsErrorText, SystemMessageWithoutLineBreakOrCodeAlone) {
    OsError known = win32::os_error(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(known.system_text().empty());
    expect_printable(known);
    EXPECT_NE(std::string(known.what()).find(" (0x00000005)"), std::string::npos) << known.what();

    OsError unknown = win32::os_error(0x2000ABCD);
    EXPECT_EQ(unknown.system_text(), "");
    EXPECT_STREQ(unknown.what(), "0x2000ABCD");
}

}  // namespace
}  // namespace mirovex::platform
