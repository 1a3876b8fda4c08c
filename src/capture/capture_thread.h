// The capture thread: desktop duplication, BGRA to I420, H.264, one sample
// per encoded picture handed to the session's video track on the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/runtime.h"

namespace mirovex::capture {

// One encoded picture for the video track.
struct VideoSample {
    std::vector<uint8_t> data;                        // Annex-B access unit
    std::chrono::system_clock::time_point timestamp;  // when the sample was built
    std::chrono::nanoseconds duration;                // time since the previous sample, at least 16 ms
};

// Writes one sample to the video track. Each call runs in its own detached
// task on the runtime; its result and failures are ignored.
using SampleSink = std::function<Task<>(VideoSample)>;

// Starts the thread "mirovex-dxgi-h264" running run_capture_thread and
// detaches it. Throws Error "spawn dxgi capture thread: ..." when the system
// refuses the thread.
void spawn_capture_thread(SampleSink video_track, std::shared_ptr<const std::atomic<bool>> stop_stream,
                          Executor runtime_handle);

// The thread body: captures, converts, encodes and hands over pictures at
// most every 33 ms until `stop_stream` is set (checked once per turn), then
// releases everything and returns. Returns at once when the encoder cannot
// be created.
void run_capture_thread(SampleSink video_track, std::shared_ptr<const std::atomic<bool>> stop_stream,
                        Executor runtime_handle);

struct LogicalScreenSize {
    uint32_t width, height;
};

// The primary screen's size as announced to viewers: at least 640 x 480,
// larger sides rounded down to even.
LogicalScreenSize logical_screen_size();

}  // namespace mirovex::capture
