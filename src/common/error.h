// The program's one error type. Fallible operations throw `Error`; context is
// added as a prefix ("what failed: cause") and library failures carry their
// own text as causes, printed under "Caused by:".
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace mirovex {

class Error : public std::exception {
public:
    explicit Error(std::string message, std::vector<std::string> causes = {})
        : message_(std::move(message)), causes_(std::move(causes)) {}

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }

    // A copy whose message reads "{prefix}: {message}".
    Error with_context(std::string_view prefix) const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// The text `main` writes to standard error for a failed run: "Error: ",
// the message and, when there are causes, the "Caused by:" block.
std::string format_error_report(const Error& e);

// The message of any exception, as an Error (unknown exceptions get a fixed text).
Error error_from_exception(std::exception_ptr ep);

// Text of the C library's errno value, e.g. for file operations.
std::string errno_text(int err);

}  // namespace mirovex
