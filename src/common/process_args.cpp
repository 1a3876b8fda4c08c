#include "common/process_args.h"

#include <algorithm>
#include <mutex>

namespace mirovex {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_args;
}  // namespace

void set_process_arguments(std::vector<std::string> args) {
    std::lock_guard lock(g_mutex);
    g_args = std::move(args);
}

std::vector<std::string> process_arguments() {
    std::lock_guard lock(g_mutex);
    return g_args;
}

bool process_has_argument(const std::string& exact) {
    std::lock_guard lock(g_mutex);
    return std::find(g_args.begin(), g_args.end(), exact) != g_args.end();
}

}  // namespace mirovex
