// The process-wide log writer. Records are single lines:
//   2026-12-15T10:17:31.123456Z  INFO mirovex_host_win: message
// The filter comes from MIROVEX_LOG: a comma-separated list of directives,
// each a bare level ("info") or "target=level"; the most specific target
// prefix wins. An unset or invalid filter means "info".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace mirovex::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr const char* kFilterVariable = "MIROVEX_LOG";

struct Filter {
    Level default_level = Level::Info;
    std::vector<std::pair<std::string, Level>> targets;  // target prefix -> level

    bool enabled(Level level, std::string_view target) const;
};

// Parses a filter text; none when it is not a valid filter.
std::optional<Filter> parse_filter(std::string_view text);

// One formatted record line, with a line break; `micros` since the Unix epoch.
std::string format_record(long long micros, Level level, std::string_view target, std::string_view message,
                          bool colour);

// Installs the writer once (later calls do nothing): filter from MIROVEX_LOG,
// colour unless NO_COLOR is non-empty. Until installed nothing is written.
void install_from_environment();
// Installs with the given settings (tests and the GUI, which logs nothing).
void install(Filter filter, bool colour);
bool installed();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Debug, target, f, std::forward<Args>(args)...);
}

// The program's log targets.
inline constexpr const char* kMain = "mirovex_host_win";
inline constexpr const char* kSignaling = "mirovex_host_win::signaling";
inline constexpr const char* kWebrtcSession = "mirovex_host_win::webrtc_session";
inline constexpr const char* kViewerSession = "mirovex_host_win::viewer_session";
inline constexpr const char* kCapture = "mirovex_host_win::capture::win_dxgi";
inline constexpr const char* kService = "mirovex_host_win::service::win_svc";

}  // namespace mirovex::log
