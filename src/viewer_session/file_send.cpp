#include "viewer_session/file_send.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/shared_file.h"

namespace mirovex::viewer {
namespace {

std::filesystem::path utf8_path(const std::string& s) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string file_name_of(const std::filesystem::path& path) {
    const std::u8string u8 = path.filename().u8string();
    std::string name(reinterpret_cast<const char*>(u8.data()), u8.size());
    return !name.empty() && is_valid_utf8(name) ? name : "DroppedFile";
}

// Microseconds since the Unix epoch; 0 for a clock before it.
long long unix_micros() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return std::max(us, 0LL);
}

// Changes the upload fields (skipped when the lock is poisoned), then
// notifies the window.
template <typename F>
void update_upload(ViewerUiState& ui, const StateNotifier& on_state, F&& change) {
    if (auto model = ui.fields.lock_unless_poisoned()) change(**model);
    on_state();
}

Task<bool> send_text_on(std::shared_ptr<rtc::DataChannel> channel, std::string text) {
    try {
        co_await channel->send_text(std::move(text));
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

// A file that may be sent, opened with its length read.
struct OpenedFile {
    std::shared_ptr<platform::SharedFileReader> file;
    uint64_t size = 0;
};

// Opening and reading happen on the blocking pool: a slow disk or a network
// share must not hold a runtime thread.
Task<std::optional<OpenedFile>> open_for_sending(std::filesystem::path path, uint64_t max_bytes) {
    auto work = [path = std::move(path), max_bytes]() -> std::optional<OpenedFile> {
        auto file = platform::SharedFileReader::open(path);
        if (!file) return std::nullopt;
        const auto total = file->size();
        if (!total || *total == 0 || *total > max_bytes) return std::nullopt;
        return OpenedFile{std::make_shared<platform::SharedFileReader>(std::move(*file)), *total};
    };
    co_return co_await run_blocking(std::move(work));
}

// One read of the file as a "file_chunk" message; none at the end or on a
// read error.
struct Chunk {
    size_t bytes = 0;
    std::string message;
};

Task<> send_one_file(std::shared_ptr<platform::SharedFileReader> file, uint64_t total, const std::string& transfer_id,
                     const std::string& name, FileSendChannel& channel, ViewerUiState& ui,
                     const StateNotifier& on_state, const FileSendLimits& limits) {
    update_upload(ui, on_state, [&](ViewerUiFields& f) {
        f.upload_name = name;
        f.upload_percent = 0;
    });
    // Messages are built outside the co_await expressions: GCC 12 fails on
    // initializer lists inside them.
    const std::string start = to_compact_json(
        Json{{"type", "file_start"}, {"transferId", transfer_id}, {"fileName", name}, {"totalBytes", total}});
    // A lost "file_start" is not fatal: the host then reports the transfer.
    co_await channel.send_text(start);

    auto buffer = std::make_shared<std::vector<uint8_t>>(kFileChunkSize);
    auto read_chunk = [file, buffer, transfer_id]() -> std::optional<Chunk> {
        const auto got = file->read(*buffer);
        if (!got || *got == 0) return std::nullopt;
        return Chunk{*got, to_compact_json(Json{{"type", "file_chunk"},
                                                {"transferId", transfer_id},
                                                {"data", base64_encode(buffer->data(), *got)}})};
    };
    uint64_t sent = 0;
    unsigned shown = 0;
    for (;;) {
        const std::optional<Chunk> chunk = co_await run_blocking(read_chunk);
        if (!chunk) break;
        for (unsigned waits = 0; channel.buffered_amount() > limits.buffer_limit && waits < limits.max_waits; ++waits)
            co_await sleep_for(limits.chunk_pause);
        if (!co_await channel.send_text(chunk->message)) break;
        sent += chunk->bytes;
        const auto percent = static_cast<unsigned>(std::min<uint64_t>(sent * 100 / total, 100));
        if (percent == 100 || percent >= shown + 4) {
            shown = percent;
            update_upload(ui, on_state, [&](ViewerUiFields& f) { f.upload_percent = static_cast<uint8_t>(percent); });
        }
    }
    const std::string end = to_compact_json(Json{{"type", "file_end"}, {"transferId", transfer_id}});
    co_await channel.send_text(end);
}

}  // namespace

FileSendChannel file_send_channel(std::shared_ptr<rtc::DataChannel> channel) {
    FileSendChannel c;
    c.send_text = [channel](std::string text) { return send_text_on(channel, std::move(text)); };
    c.buffered_amount = [channel] { return channel->buffered_amount(); };
    return c;
}

Task<> send_dropped_file(std::vector<std::string> paths, FileSendChannel channel, std::shared_ptr<ViewerUiState> ui,
                         StateNotifier on_state, FileSendLimits limits) {
    uint64_t index = 0;
    for (const auto& p : paths) {
        const uint64_t file_index = index++;
        const auto path = utf8_path(p);
        std::optional<OpenedFile> opened = co_await open_for_sending(path, limits.max_file_bytes);
        if (!opened) continue;
        const std::string transfer_id = fmt::format("wintx_{}_{}", unix_micros(), file_index);
        co_await send_one_file(std::move(opened->file), opened->size, transfer_id, file_name_of(path), channel, *ui,
                               on_state, limits);
    }
    update_upload(*ui, on_state, [](ViewerUiFields& f) {
        f.upload_name.reset();
        f.upload_percent = 0;
    });
}

Task<> send_dropped_file(std::vector<std::string> paths, std::shared_ptr<rtc::DataChannel> channel,
                         std::shared_ptr<ViewerUiState> ui, StateNotifier on_state) {
    return send_dropped_file(std::move(paths), file_send_channel(std::move(channel)), std::move(ui),
                             std::move(on_state));
}

}  // namespace mirovex::viewer
