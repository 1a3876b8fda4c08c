// Sending dropped files to the host over the "control" data channel: each
// file as "file_start", a run of "file_chunk" messages (Base64 of up to
// 49,152 bytes) and "file_end", with back-pressure on the channel's buffered
// amount and the upload label and percent in the model.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "rtc/data_channel.h"
#include "viewer_session/viewer_model.h"

namespace mirovex::viewer {

// What the sender needs of the channel.
struct FileSendChannel {
    // Queues one text message; false when it could not be queued.
    std::function<Task<bool>(std::string)> send_text;
    // Bytes queued for sending and not yet handed to the network.
    std::function<size_t()> buffered_amount;
};
FileSendChannel file_send_channel(std::shared_ptr<rtc::DataChannel> channel);

struct FileSendLimits {
    size_t chunk_size = 49'152;                         // bytes per "file_chunk"
    size_t buffer_limit = 262'144;                      // wait while more is queued
    std::chrono::milliseconds chunk_pause{12};          // one wait
    unsigned max_waits = 250;                           // then the chunk goes anyway
    uint64_t max_file_bytes = 4'294'967'296;            // larger files are skipped
};

// Sends the files in order; files that cannot be opened, folders, empty
// files and files over the size limit are skipped without a message but
// still take their index in the transfer ids. Clears the upload label at the
// end.
Task<> send_dropped_file(std::vector<std::string> paths, FileSendChannel channel, std::shared_ptr<ViewerUiState> ui,
                         StateNotifier on_state, FileSendLimits limits = {});
Task<> send_dropped_file(std::vector<std::string> paths, std::shared_ptr<rtc::DataChannel> channel,
                         std::shared_ptr<ViewerUiState> ui, StateNotifier on_state);

}  // namespace mirovex::viewer
