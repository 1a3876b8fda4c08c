#include "common/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace mirovex::log {
namespace {

struct Writer {
    Filter filter;
    bool colour = false;
};

std::atomic<Writer*> g_writer{nullptr};
std::mutex g_install_mutex;
std::mutex g_write_mutex;

std::optional<Level> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// A target prefix matches whole path segments: "a::b" covers "a::b" and "a::b::c".
bool target_matches(std::string_view prefix, std::string_view target) {
    if (target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

const char* level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        default: return "TRACE";
    }
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        default: return "\x1b[35m";
    }
}

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
    Level limit = default_level;
    size_t best = 0;
    bool found = false;
    for (const auto& [prefix, lvl] : targets) {
        if (target_matches(prefix, target) && (!found || prefix.size() >= best)) {
            best = prefix.size();
            limit = lvl;
            found = true;
        }
    }
    return level != Level::Off && static_cast<int>(level) <= static_cast<int>(limit);
}

std::optional<Filter> parse_filter(std::string_view text) {
    Filter f;
    f.default_level = Level::Off;  // with target directives only, other targets are silent
    bool any = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string_view item = strip(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            auto lvl = parse_level(item);
            if (!lvl) return std::nullopt;
            f.default_level = *lvl;
        } else {
            std::string_view target = strip(item.substr(0, eq));
            auto lvl = parse_level(strip(item.substr(eq + 1)));
            if (!lvl || !valid_target(target)) return std::nullopt;
            f.targets.emplace_back(std::string(target), *lvl);
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return f;
}

std::string format_record(long long micros, Level level, std::string_view target, std::string_view message,
                          bool colour) {
    std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    long long frac = micros % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    if (!colour) return fmt::format("{} {} {}: {}\n", stamp, level_text(level), target, message);
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, level_colour(level),
                       level_text(level), target, message);
}

void install(Filter filter, bool colour) {
    std::lock_guard lock(g_install_mutex);
    if (g_writer.load()) return;
    g_writer.store(new Writer{std::move(filter), colour});  // lives for the whole process
}

void install_from_environment() {
    Filter filter;
    if (const char* v = std::getenv(kFilterVariable)) {
        if (auto parsed = parse_filter(v)) filter = std::move(*parsed);
    }
    const char* nc = std::getenv("NO_COLOR");
    install(std::move(filter), !(nc && *nc));
}

bool installed() { return g_writer.load() != nullptr; }

bool enabled(Level level, std::string_view target) {
    Writer* w = g_writer.load();
    return w && w->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    Writer* w = g_writer.load();
    if (!w || !w->filter.enabled(level, target)) return;
    auto now = std::chrono::system_clock::now();
    long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::string line = format_record(micros, level, target, message, w->colour);
    std::lock_guard lock(g_write_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace mirovex::log
