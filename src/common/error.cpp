#include "common/error.h"

#include <system_error>

namespace mirovex {

Error Error::with_context(std::string_view prefix) const {
    return Error(fmt::format("{}: {}", prefix, message_), causes_);
}

std::string format_error_report(const Error& e) {
    std::string out = "Error: " + e.message() + "\n";
    const auto& causes = e.causes();
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
        out += "    " + causes[0] + "\n";
    } else {
        for (size_t i = 0; i < causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes[i]);
    }
    return out;
}

Error error_from_exception(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("unknown failure");
    }
}

std::string errno_text(int err) {
    return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

}  // namespace mirovex
