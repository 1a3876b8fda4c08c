#include "main/args.h"

#include <algorithm>

namespace mirovex {

bool args_have(const Args& args, const char* option) {
    return std::find(args.begin(), args.end(), option) != args.end();
}

std::optional<std::string> option_value(const Args& args, const char* option) {
    auto it = std::find(args.begin(), args.end(), option);
    if (it == args.end() || it + 1 == args.end()) return std::nullopt;
    return *(it + 1);
}

std::optional<std::string> pin_argument(const Args& args) {
    if (auto v = option_value(args, "--pin")) return v;
    return option_value(args, "--set-pin");
}

bool args_request_engine(const Args& args) {
    return args_have(args, "--console") || args_have(args, "--daemon") || args_have(args, "--agent");
}

std::optional<size_t> sync_auth_position(const Args& args) {
    auto it = std::find(args.begin(), args.end(), "--sync-auth");
    if (it == args.end()) return std::nullopt;
    return static_cast<size_t>(it - args.begin());
}

}  // namespace mirovex
