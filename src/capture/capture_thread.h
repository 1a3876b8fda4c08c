// The capture thread: desktop duplication, BGRA to I420, H.264, one sample
// per encoded picture handed to the session's video track on the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// task on the runtime; its result and failures are ignored. The tasks of one
// share (or of one thread without a share) start one after another, in the
// order the pictures were encoded, so that a call that starts the track's
// write before it first suspends hands the samples over in that order.
using SampleSink = std::function<Task<>(VideoSample)>;

class H264Encoder;

// Intra pictures the viewer asks for (picture loss indications and full
// intra requests): any thread asks; the capture thread makes its next
// picture an intra picture, at most one per kSpacing. A request that comes
// sooner is kept until then, so none is lost and a burst costs one or two.
class IntraRequests {
public:
    static constexpr std::chrono::milliseconds kSpacing{300};
    void request() { pending_.store(true); }
    // The capture thread, before each encode: true when this picture is to
    // be an intra picture because of a request.
    bool take(std::chrono::steady_clock::time_point now);

private:
    std::atomic<bool> pending_{false};
    std::optional<std::chrono::steady_clock::time_point> last_;  // the capture thread's
};

// What the capture threads of one session share: the encoder, made ahead of
// the stream (by an EncoderPreparer) and handed from one thread to the next,
// and the turn that lets one capture thread run at a time (a thread started
// while another is still ending waits for it). The encoder is released when
// the session closes the share (or when the share goes), off the runtime's
// workers, and the heap's free memory is given back with it.
class CaptureShare {
public:
    // `intra_requests`: the session's requests, answered by every capture
    // thread of the share (none: no requests).
    explicit CaptureShare(std::shared_ptr<IntraRequests> intra_requests = nullptr);
    ~CaptureShare();
    CaptureShare(const CaptureShare&) = delete;
    CaptureShare& operator=(const CaptureShare&) = delete;

    // The session is over: the encoder is released now, a preparation for
    // the share gives up, a capture thread waiting for one stops waiting,
    // and an encoder that a capture thread hands back later is released by
    // that thread. Later calls do nothing.
    void close();
    bool closed() const;
    // An encoder waits for the next capture thread.
    bool encoder_ready() const;

    const std::shared_ptr<IntraRequests>& intra_requests() const { return intra_requests_; }

private:
    friend class CaptureTurn;
    friend class EncoderPreparer;
    // The preparer: the share's preparation starts, or ends with this
    // encoder (none: given up or replaced).
    void begin_preparation();
    void end_preparation(std::unique_ptr<H264Encoder> made);

    const std::shared_ptr<IntraRequests> intra_requests_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool preparing_ = false;
    bool closed_ = false;
    std::unique_ptr<H264Encoder> encoder_;
    // Orders the sample tasks of every run of the share, made by the first.
    std::optional<Executor> samples_;
    std::mutex turn_;  // held by the running capture thread
};

// Makes the encoders of sessions ahead of their streams, one at a time: a
// request replaces the one still waiting (whose share gets no encoder; its
// capture thread makes its own), a preparation whose share has gone or
// closed, or for which a newer request waits, gives up at its next step and
// releases what it made at once, and a request that comes while one runs is
// made after it by the same job. An offer starts a preparation before any
// PIN, so however fast offers come, one preparation (tens of MB and up to
// several hundred milliseconds of one core) is in flight.
class EncoderPreparer {
public:
    // Runs a job on the blocking pool.
    using Post = std::function<void(std::function<void()>)>;
    explicit EncoderPreparer(Post post);
    EncoderPreparer(const EncoderPreparer&) = delete;
    EncoderPreparer& operator=(const EncoderPreparer&) = delete;

    // The process's preparer: its jobs run on the current runtime's blocking
    // pool (inline when no runtime runs).
    static EncoderPreparer& process();

    // Makes an encoder for the share, configured for pictures of this size
    // and warmed up; a capture thread of the share that starts meanwhile
    // waits for it.
    void prepare(const std::shared_ptr<CaptureShare>& share, uint32_t width, uint32_t height);

private:
    struct Request {
        std::weak_ptr<CaptureShare> share;
        uint32_t width = 0, height = 0;
    };
    void run();
    void abandon();
    bool superseded() const;
    std::unique_ptr<H264Encoder> make(const CaptureShare& share, uint32_t width, uint32_t height) const;

    const Post post_;
    mutable std::mutex mutex_;
    bool running_ = false;           // a job is posted or running
    std::optional<Request> waiting_;  // the newest request not yet taken by the job
};

// Starts the thread "mirovex-dxgi-h264" running run_capture_thread and
// detaches it. Throws Error "spawn dxgi capture thread: ..." when the system
// refuses the thread.
void spawn_capture_thread(SampleSink video_track, std::shared_ptr<const std::atomic<bool>> stop_stream,
                          Executor runtime_handle, std::shared_ptr<CaptureShare> share = nullptr);

// The thread body: captures, converts, encodes and hands over pictures until
// `stop_stream` is set (checked once per turn), then releases everything and
// returns. Each turn starts 33 ms after the previous turn's start, never
// sooner. With a share, the thread waits for the previous thread of the
// session to end, opens the capture while the shared encoder is still being
// made, takes the encoder (a forced intra picture first) and hands it back
// at the end. Returns at once when no encoder can be created.
void run_capture_thread(SampleSink video_track, std::shared_ptr<const std::atomic<bool>> stop_stream,
                        Executor runtime_handle, std::shared_ptr<CaptureShare> share = nullptr);

struct LogicalScreenSize {
    uint32_t width, height;
};

// The primary screen's size as announced to viewers: at least 640 x 480,
// larger sides rounded down to even.
LogicalScreenSize logical_screen_size();

}  // namespace mirovex::capture
