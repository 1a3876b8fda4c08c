#include "webrtc_session/file_receive.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/base64.h"
#include "common/error.h"
#include "common/text.h"
#include "platform/environment.h"
#include "platform/file_move.h"
#include "platform/file_names.h"

namespace mirovex::webrtc_session {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxTransfers = 4;
constexpr uint64_t kMaxFileBytes = 4ull * 1024 * 1024 * 1024;
constexpr size_t kMaxChunkText = 262'144;
constexpr size_t kMaxNameChars = 180;
constexpr size_t kMaxTransferIdChars = 64;
// The temporary name ".{name}.{id}.part" must fit the file system's limit
// with the longest id; the final name, numbered " (99999)" at most, then fits too.
constexpr size_t kNameBudget = platform::kMaxFileNameLength - kMaxTransferIdChars - 7;
// Longer tails are not kept as an extension when a name is shortened.
constexpr size_t kMaxKeptExtensionChars = 16;
constexpr int kNumberedNames = 999;
// Past "copy_{name}" the numbering goes on up to here.
constexpr int kLastNumberedName = 99'999;

constexpr const char* kBadId = "잘못된 전송 식별자입니다.";
constexpr const char* kBadSize = "허용되지 않는 파일 크기입니다 (최대 4GB)";
constexpr const char* kTooMany = "동시 파일 전송 한도(4개)를 초과했습니다.";
constexpr const char* kNoTransfer = "전송 세션을 찾을 수 없습니다.";
constexpr const char* kSizeMismatch = "전송된 파일 크기가 선언된 크기와 일치하지 않습니다.";

bool valid_transfer_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxTransferIdChars) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

fs::path path_from_utf8(std::string_view s) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string utf8_from_path(const fs::path& p) {
    std::u8string u8 = p.u8string();
    std::string s(u8.begin(), u8.end());
    return is_valid_utf8(s) ? s : utf16_to_utf8(utf8_to_utf16(s));
}

bool dropped_character(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Keeps the first `chars` characters (a surrogate pair counts once).
void keep_chars(std::u16string& s, size_t chars) {
    size_t units = 0;
    for (size_t n = 0; units < s.size() && n < chars; ++n) units += is_high_surrogate(s[units]) && units + 1 < s.size() ? 2 : 1;
    s.resize(units);
}

// Drops the last character (a whole surrogate pair).
void drop_last_char(std::u16string& s) {
    size_t n = s.size() >= 2 && is_high_surrogate(s[s.size() - 2]) ? 2 : 1;
    s.resize(s.size() - std::min(n, s.size()));
}

bool fits_budget(const std::u16string& name) { return platform::file_name_length(utf16_to_utf8(name)) <= kNameBudget; }

// Shortens the name until the file system counts at most kNameBudget units,
// cutting the stem and keeping a short extension.
void shorten_to_budget(std::u16string& name) {
    std::u16string ext;
    size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionChars + 1) {
        ext = name.substr(dot);
        name.resize(dot);
    }
    const size_t ext_length = platform::file_name_length(utf16_to_utf8(ext));
    while (!name.empty() && platform::file_name_length(utf16_to_utf8(name)) + ext_length > kNameBudget)
        drop_last_char(name);
    // The cut stem must not end in a dot or blank before the extension.
    size_t last = name.find_last_not_of(u". ");
    name.resize(last == std::u16string::npos ? 0 : last + 1);
    if (name.empty() && !ext.empty()) name = u"DroppedFile";
    name += ext;
}

// Names that Windows opens as a device, whatever follows the first dot.
bool is_device_name(std::u16string_view name) {
    std::u16string_view base = name.substr(0, name.find(u'.'));
    while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
    std::string upper = ascii_upper(utf16_to_utf8(std::u16string(base)));
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* d : kDevices)
        if (upper == d) return true;
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    std::string_view digit = std::string_view(upper).substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00B9" || digit == "\u00B2" ||
           digit == "\u00B3";
}

// Drops a transfer: closes its file and deletes the temporary file.
void discard(IncomingFile& f) {
    f.file.close();
    std::error_code ec;
    fs::remove(f.temp_path, ec);
}

// The numbered candidate for `name`: "stem (n).ext", or "stem (n)" without
// an extension.
std::string numbered_name(const std::string& name, int n) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name + " (" + std::to_string(n) + ")";
    std::string stem = name.substr(0, dot), ext = name.substr(dot + 1);
    if (ext.empty()) return stem + " (" + std::to_string(n) + ")";
    return stem + " (" + std::to_string(n) + ")." + ext;
}

}  // namespace

fs::path downloads_folder() {
    std::string base;
    auto profile = platform::env_var("USERPROFILE");
    if (profile && ascii_lower(*profile).find("systemprofile") == std::string::npos) {
        base = *profile;
    } else if (auto pub = platform::env_var("PUBLIC")) {
        base = *pub;
    } else {
        base = "C:\\Users\\Public";
    }
    return path_from_utf8(base) / "Downloads" / "Mirovex";
}

FileReceiver::FileReceiver(FileReceiver&& other) noexcept
    : folder_(std::move(other.folder_)), transfers_(std::move(other.transfers_)) {
    other.transfers_.clear();
}

FileReceiver::~FileReceiver() {
    for (auto& [id, f] : transfers_) discard(f);
}

std::string sanitize_file_name(std::string_view name) {
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // In UTF-16 (invalid UTF-8 becomes U+FFFD); every character dropped or
    // replaced lies in the basic plane.
    std::u16string kept;
    for (char16_t c : utf8_to_utf16(name)) {
        if (dropped_character(c)) continue;
        if (c == u'"' || c == u'*' || c == u':' || c == u'<' || c == u'>' || c == u'?' || c == u'|') c = u'_';
        kept.push_back(c);
    }
    std::u16string out;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] == u'.' && i + 1 < kept.size() && kept[i + 1] == u'.') {
            out.push_back(u'_');
            ++i;
        } else {
            out.push_back(kept[i]);
        }
    }
    size_t lead = out.find_first_not_of(u'.');
    out.erase(0, lead == std::u16string::npos ? out.size() : lead);
    keep_chars(out, kMaxNameChars);
    // Windows drops trailing dots and blanks and opens device names as
    // devices; a shortened name may end in one or be one again, so this
    // repeats until the name fits (a "_" is put before it once at most). The
    // "_" counts towards the 180 characters: a saved name sanitised again
    // must stay as it is.
    for (;;) {
        size_t last = out.find_last_not_of(u". ");
        out.resize(last == std::u16string::npos ? 0 : last + 1);
        if (is_device_name(out)) {
            out = u"_" + out;
            keep_chars(out, kMaxNameChars);
            last = out.find_last_not_of(u". ");
            out.resize(last + 1);  // the "_" stays
        }
        if (fits_budget(out)) break;
        shorten_to_budget(out);
    }
    return out.empty() ? "DroppedFile" : utf16_to_utf8(out);
}

std::optional<std::string> begin_file_receive(FileReceiver& rx, std::string_view transfer_id,
                                              std::string_view file_name, uint64_t total_bytes) {
    if (!valid_transfer_id(transfer_id)) return kBadId;
    if (total_bytes < 1 || total_bytes > kMaxFileBytes) return kBadSize;
    auto known = rx.transfers_.find(transfer_id);
    if (known == rx.transfers_.end() && rx.transfers_.size() >= kMaxTransfers) return kTooMany;

    std::error_code ec;
    fs::create_directories(rx.folder_, ec);
    if (ec) return ec.message();

    std::string name = sanitize_file_name(file_name);
    fs::path temp = rx.folder_ / path_from_utf8("." + name + "." + std::string(transfer_id) + ".part");
    // A restart drops the old transfer first: its temporary file may have the
    // same path as the new one.
    if (known != rx.transfers_.end()) {
        discard(known->second);
        rx.transfers_.erase(known);
    }
    IncomingFile f{name, temp, std::ofstream(), 0, total_bytes};
    errno = 0;
    f.file.open(temp, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!f.file.is_open()) return errno ? errno_text(errno) : std::string("cannot create ") + utf8_from_path(temp);
    rx.transfers_.emplace(std::string(transfer_id), std::move(f));
    return std::nullopt;
}

void write_file_chunk(FileReceiver& rx, std::string_view transfer_id, std::span<const uint8_t> bytes) {
    if (!valid_transfer_id(transfer_id) || bytes.empty()) return;
    auto it = rx.transfers_.find(transfer_id);
    if (it == rx.transfers_.end()) return;
    IncomingFile& f = it->second;
    if (f.written + bytes.size() <= f.total) {
        f.file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Flushed at once so that a failed write is seen here, not lost at
        // the close.
        f.file.flush();
        if (f.file.good()) {
            f.written += bytes.size();
            return;
        }
    }
    discard(f);
    rx.transfers_.erase(it);
}

FileOutcome finish_file_receive(FileReceiver& rx, std::string_view transfer_id) {
    if (!valid_transfer_id(transfer_id)) return {"unknown", std::nullopt, kBadId};
    auto it = rx.transfers_.find(transfer_id);
    if (it == rx.transfers_.end()) return {"unknown", std::nullopt, kNoTransfer};
    IncomingFile f = std::move(it->second);
    rx.transfers_.erase(it);
    f.file.close();
    if (f.written != f.total) {
        discard(f);
        return {f.name, std::nullopt, kSizeMismatch};
    }

    // The first free name; a name taken meanwhile (or one that could not be
    // looked at) is skipped, never replaced.
    auto candidate = [&](int k) {
        if (k == 0) return f.name;
        if (k <= kNumberedNames) return numbered_name(f.name, k);
        if (k == kNumberedNames + 1) return "copy_" + f.name;
        return numbered_name(f.name, k - 1);
    };
    try {
        for (int k = 0; k <= kLastNumberedName + 1; ++k) {
            fs::path target = rx.folder_ / path_from_utf8(candidate(k));
            if (platform::move_file_no_replace(f.temp_path, target)) return {f.name, utf8_from_path(target), std::nullopt};
        }
        discard(f);
        return {f.name, std::nullopt, std::make_error_code(std::errc::file_exists).message()};
    } catch (const platform::OsError& e) {
        discard(f);
        return {f.name, std::nullopt, e.what()};
    }
}

std::optional<Json> handle_file_message(NamedMutex<FileReceiver>& file_rx, std::string_view type,
                                        const Json& message) {
    if (type != "file_start" && type != "file_chunk" && type != "file_end") return std::nullopt;
    std::string transfer_id = json_string(message, "transferId").value_or("");

    if (type == "file_start") {
        std::string file_name = json_string(message, "fileName").value_or("file");
        uint64_t total = 0;
        if (auto it = message.find("totalBytes"); it != message.end()) {
            if (it->is_number_unsigned())
                total = it->get<uint64_t>();
            else if (it->is_number_integer() && it->get<int64_t>() >= 0)
                total = static_cast<uint64_t>(it->get<int64_t>());
        }
        std::optional<std::string> refusal;
        {
            auto rx = file_rx.lock();
            refusal = begin_file_receive(*rx, transfer_id, file_name, total);
        }
        if (!refusal) return std::nullopt;
        return Json{{"type", "file_result"}, {"transferId", transfer_id}, {"fileName", file_name}, {"error", *refusal}};
    }

    if (type == "file_chunk") {
        auto data = json_string(message, "data");
        if (!data || data->size() > kMaxChunkText) return std::nullopt;
        auto bytes = base64_decode(*data);
        if (!bytes) return std::nullopt;
        auto rx = file_rx.lock();
        write_file_chunk(*rx, transfer_id, *bytes);
        return std::nullopt;
    }

    FileOutcome outcome;
    {
        auto rx = file_rx.lock();
        outcome = finish_file_receive(*rx, transfer_id);
    }
    auto optional_text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    return Json{{"type", "file_result"},
                {"transferId", transfer_id},
                {"fileName", outcome.file_name},
                {"savedPath", optional_text(outcome.saved_path)},
                {"error", optional_text(outcome.error)}};
}

}  // namespace mirovex::webrtc_session
