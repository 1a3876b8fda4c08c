// The synthetic desktop of the Linux build (see synthetic_desktop.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/duplication.h"
#include "platform/environment.h"
#include "platform/standin/synthetic_desktop.h"

namespace mirovex::platform::standin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class StepKind { InitFail, Frame, Timeout, AccessLost, Error, MapFail, Size };

struct Step {
    StepKind kind = StepKind::Frame;
    uint32_t count = 1;
    std::string text;
    uint32_t width = 0, height = 0;
};

constexpr const char* kDefaultInitFailure = "Access is denied. (0x80070005)";
constexpr size_t kJournalLimit = 4096;

uint32_t parse_number(std::string_view s, std::string_view what) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos)
        throw std::invalid_argument("synthetic desktop: bad " + std::string(what) + " \"" + std::string(s) + "\"");
    return static_cast<uint32_t>(std::stoul(std::string(s)));
}

std::deque<Step> parse_script(std::string_view script) {
    std::deque<Step> steps;
    while (!script.empty()) {
        size_t comma = script.find(',');
        std::string_view token = script.substr(0, comma);
        script = comma == std::string_view::npos ? std::string_view() : script.substr(comma + 1);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        if (token.empty()) continue;
        Step step;
        if (size_t star = token.rfind('*'); star != std::string_view::npos && token.find('=') > star) {
            step.count = parse_number(token.substr(star + 1), "count");
            token = token.substr(0, star);
        }
        std::string_view name = token.substr(0, token.find('='));
        std::string_view arg = name.size() < token.size() ? token.substr(name.size() + 1) : std::string_view();
        bool has_arg = name.size() < token.size();
        if (name == "init_fail") {
            step.kind = StepKind::InitFail;
            step.text = has_arg ? std::string(arg) : kDefaultInitFailure;
        } else if (name == "size" && has_arg) {
            step.kind = StepKind::Size;
            size_t x = arg.find('x');
            if (x == std::string_view::npos) throw std::invalid_argument("synthetic desktop: bad size");
            step.width = parse_number(arg.substr(0, x), "width");
            step.height = parse_number(arg.substr(x + 1), "height");
        } else if (!has_arg && name == "frame") {
            step.kind = StepKind::Frame;
        } else if (!has_arg && name == "timeout") {
            step.kind = StepKind::Timeout;
        } else if (!has_arg && name == "access_lost") {
            step.kind = StepKind::AccessLost;
        } else if (!has_arg && name == "error") {
            step.kind = StepKind::Error;
        } else if (!has_arg && name == "map_fail") {
            step.kind = StepKind::MapFail;
        } else {
            throw std::invalid_argument("synthetic desktop: unknown step \"" + std::string(token) + "\"");
        }
        if (step.count > 0) steps.push_back(std::move(step));
    }
    return steps;
}

uint32_t env_number(const char* name, uint32_t fallback) {
    auto v = env_var(name);
    if (!v) return fallback;
    try {
        return parse_number(*v, name);
    } catch (const std::invalid_argument&) {
        return fallback;
    }
}

struct Desktop {
    std::mutex mutex;
    bool loaded = false;
    uint32_t width = 1280, height = 720;
    milliseconds interval{16};
    Clock::time_point epoch = Clock::now();
    std::deque<Step> script;
    std::deque<DesktopJournalEntry> journal;
    int open = 0;

    void load_environment() {
        width = env_number("MIROVEX_STANDIN_SCREEN_WIDTH", 1280);
        height = env_number("MIROVEX_STANDIN_SCREEN_HEIGHT", 720);
        interval = milliseconds(env_number("MIROVEX_STANDIN_DESKTOP_FRAME_MS", 16));
        script.clear();
        if (auto s = env_var("MIROVEX_STANDIN_DESKTOP_SCRIPT")) script = parse_script(*s);
        epoch = Clock::now();
        loaded = true;
    }

    std::unique_lock<std::mutex> lock() {
        std::unique_lock<std::mutex> l(mutex);
        if (!loaded) load_environment();
        return l;
    }

    void take_size_steps() {
        while (!script.empty() && script.front().kind == StepKind::Size) {
            width = script.front().width;
            height = script.front().height;
            if (--script.front().count == 0) script.pop_front();
        }
    }

    // Takes the size steps at the head, then, when the head is one of
    // `kinds`, one repetition of it.
    std::optional<Step> take(std::initializer_list<StepKind> kinds) {
        take_size_steps();
        if (script.empty() || std::find(kinds.begin(), kinds.end(), script.front().kind) == kinds.end())
            return std::nullopt;
        Step s = script.front();
        if (--script.front().count == 0) script.pop_front();
        return s;
    }

    void record(DesktopEvent e, uint32_t w, uint32_t h) {
        journal.push_back({e, Clock::now(), w, h});
        if (journal.size() > kJournalLimit) journal.pop_front();
    }
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

constexpr Bgra kBars[8] = {
    {255, 255, 255, 255}, {0, 255, 255, 255}, {255, 255, 0, 255}, {0, 255, 0, 255},
    {255, 0, 255, 255},   {0, 0, 255, 255},   {255, 0, 0, 255},   {0, 0, 0, 255},
};
constexpr Bgra kGrey{128, 128, 128, 255};
constexpr Bgra kWhite{255, 255, 255, 255};

class SyntheticDuplication final : public DesktopDuplication {
public:
    SyntheticDuplication(uint32_t mode_w, uint32_t mode_h)
        : mode_w_(mode_w), mode_h_(mode_h), w_(mode_w & ~1u), h_(mode_h & ~1u),
          pitch_((size_t{mode_w} * 4 + 255) / 256 * 256), pixels_(pitch_ * h_) {
        // The bars never move and are the same on every row: draw one row,
        // copy it down.
        if (band_top() > 0) {
            for (uint32_t x = 0; x < w_; ++x) put(x, 0, synthetic_pixel(0, x, 0, mode_w_, mode_h_));
            for (uint32_t y = 1; y < band_top(); ++y)
                std::copy_n(pixels_.begin(), size_t{w_} * 4, pixels_.begin() + static_cast<std::ptrdiff_t>(y * pitch_));
        }
    }
    ~SyntheticDuplication() override {
        Desktop& d = desktop();
        auto l = d.lock();
        --d.open;
        d.record(DesktopEvent::Closed, w_, h_);
    }

    uint32_t width() const override { return w_; }
    uint32_t height() const override { return h_; }

    AcquireResult acquire_next_frame(milliseconds timeout,
                                     const std::function<void(const DesktopPixels&)>& on_pixels) override {
        Desktop& d = desktop();
        auto l = d.lock();
        d.take_size_steps();
        if (d.width != mode_w_ || d.height != mode_h_) return finish(DesktopEvent::AccessLost);
        std::optional<Step> step =
            d.take({StepKind::Frame, StepKind::Timeout, StepKind::AccessLost, StepKind::Error, StepKind::MapFail});
        StepKind kind = step ? step->kind : StepKind::Frame;
        if (kind == StepKind::AccessLost) return finish(DesktopEvent::AccessLost);
        if (kind == StepKind::Error) return finish(DesktopEvent::Error);
        if (kind == StepKind::Timeout) {
            l.unlock();
            std::this_thread::sleep_for(timeout);
            l.lock();
            return finish(DesktopEvent::Timeout);
        }

        // Wait for the next picture change, as a real desktop does.
        const milliseconds interval = d.interval;
        const Clock::time_point epoch = d.epoch;
        l.unlock();
        Clock::time_point now = Clock::now();
        int64_t frame = interval.count() > 0 ? (now - epoch) / interval : 0;
        if (frame <= last_frame_) {
            if (interval.count() == 0 || epoch + (last_frame_ + 1) * interval - now > timeout) {
                std::this_thread::sleep_for(timeout);
                l.lock();
                return finish(DesktopEvent::Timeout);
            }
            std::this_thread::sleep_until(epoch + (last_frame_ + 1) * interval);
            frame = last_frame_ + 1;
        }
        last_frame_ = frame;
        if (kind == StepKind::MapFail) {
            l.lock();
            return finish(DesktopEvent::MapFailed);
        }
        draw_band(static_cast<uint64_t>(frame));
        on_pixels(DesktopPixels{pixels_.data(), pixels_.size(), pitch_, w_, h_});
        l.lock();
        return finish(DesktopEvent::Frame);
    }

private:
    uint32_t band_top() const { return std::min(h_, mode_h_ * 3 / 4); }

    void put(uint32_t x, uint32_t y, Bgra c) {
        uint8_t* p = &pixels_[y * pitch_ + size_t{x} * 4];
        p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
    }

    void draw_band(uint64_t frame) {
        if (band_top() >= h_) return;
        for (uint32_t x = 0; x < w_; ++x) put(x, band_top(), synthetic_pixel(frame, x, band_top(), mode_w_, mode_h_));
        for (uint32_t y = band_top() + 1; y < h_; ++y)
            std::memcpy(&pixels_[y * pitch_], &pixels_[band_top() * pitch_], size_t{w_} * 4);
    }

    // Records the outcome of an acquire; the desktop's lock is held.
    AcquireResult finish(DesktopEvent e) {
        desktop().record(e, w_, h_);
        switch (e) {
            case DesktopEvent::AccessLost: return AcquireResult::AccessLost;
            case DesktopEvent::Error: return AcquireResult::Error;
            case DesktopEvent::Timeout: return AcquireResult::Timeout;
            default: return AcquireResult::Frame;
        }
    }

    uint32_t mode_w_, mode_h_, w_, h_;
    size_t pitch_;
    std::vector<uint8_t> pixels_;
    int64_t last_frame_ = -1;
};

}  // namespace

void configure_synthetic_desktop(uint32_t width, uint32_t height, milliseconds frame_interval,
                                 std::string_view script) {
    std::deque<Step> steps = parse_script(script);
    Desktop& d = desktop();
    std::lock_guard<std::mutex> l(d.mutex);
    d.loaded = true;
    d.width = width;
    d.height = height;
    d.interval = frame_interval;
    d.script = std::move(steps);
    d.epoch = Clock::now();
    d.journal.clear();
}

void reset_synthetic_desktop() {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> l(d.mutex);
    d.load_environment();
    d.journal.clear();
}

std::vector<DesktopJournalEntry> desktop_journal() {
    Desktop& d = desktop();
    auto l = d.lock();
    return {d.journal.begin(), d.journal.end()};
}

int open_duplications() {
    Desktop& d = desktop();
    auto l = d.lock();
    return d.open;
}

Bgra synthetic_pixel(uint64_t frame, uint32_t x, uint32_t y, uint32_t mode_width, uint32_t mode_height) {
    if (mode_width == 0 || mode_height == 0) return kGrey;
    if (y < mode_height * 3 / 4) return kBars[uint64_t{x} * 8 / mode_width];
    const uint32_t block = std::min<uint32_t>(64, mode_width);
    const uint32_t start = static_cast<uint32_t>((frame * 8) % mode_width);
    const uint32_t offset = (x + mode_width - start) % mode_width;
    return offset < block ? kWhite : kGrey;
}

ScreenSize synthetic_desktop_size() {
    Desktop& d = desktop();
    auto l = d.lock();
    d.take_size_steps();
    return {static_cast<int32_t>(d.width), static_cast<int32_t>(d.height)};
}

}  // namespace mirovex::platform::standin

namespace mirovex::platform {

std::unique_ptr<DesktopDuplication> open_desktop_duplication() {
    using namespace standin;
    Desktop& d = desktop();
    auto l = d.lock();
    if (auto step = d.take({StepKind::InitFail})) {
        d.record(DesktopEvent::OpenFailed, 0, 0);
        throw std::runtime_error(step->text);
    }
    const uint32_t w = d.width, h = d.height;
    if ((w & ~1u) == 0 || (h & ~1u) == 0) {
        d.record(DesktopEvent::OpenFailed, 0, 0);
        throw std::runtime_error("Failed to create staging texture");
    }
    l.unlock();
    auto dup = std::make_unique<SyntheticDuplication>(w, h);
    l.lock();
    ++d.open;
    d.record(DesktopEvent::OpenOk, dup->width(), dup->height());
    return dup;
}

}  // namespace mirovex::platform
