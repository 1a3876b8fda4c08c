#include "main/usage.h"

#include <fmt/format.h>

namespace mirovex {
namespace {

// A usage line whose note in parentheses starts in column 47.
std::string noted(const std::string& command, const std::string& note) {
    return fmt::format("{:<46}({})\n", "  MirovexHost-Win64.exe " + command, note);
}

}  // namespace

const std::string& usage_text() {
    static const std::string text =
        std::string("Brenlow Studio · Mirovex (미로벡스) Windows Zero-Trust P2P Host v1.1.0\n") +
        "Bundle Namespace: com.brenlowstudio.mirovex.host (0 Byte Server Media Relay)\n"
        "\n"
        "Usage:\n"
        "  MirovexHost-Win64.exe --pair <BM-XXXX-XXXX-XXXX> --pin <6digits> [--name <PC_Name>]\n"
        "  MirovexHost-Win64.exe --oauth <apple|kakao|google> --pin <6digits> [--name <PC_Name>]\n"
        "  MirovexHost-Win64.exe --set-pin <6digits> [--name <PC_Name>]\n" +
        noted("--install-service", "Registers Session 0 SYSTEM auto-start service") +
        noted("--uninstall-service", "Removes Session 0 service") +
        noted("--console", "Runs DXGI + WebRTC P2P host in foreground") +
        noted("--status", "Shows DPAPI vault status & Ed25519 fingerprint") +
        noted("--self-test", "Runs crypto, W3C keymap, OpenH264 & WebRTC self-test");
    return text;
}

}  // namespace mirovex
