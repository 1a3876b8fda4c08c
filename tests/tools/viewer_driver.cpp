// mirovex-viewer-driver: runs one viewer session from the command line with
// the record of the current sandbox, the way the viewer window would, and
// reports what happened. Not part of the product.
//
//   mirovex-viewer-driver --host NAME [--approve poll|push|none] [--admin URL]
//       [--pin DIGITS]... [--text TEXT] [--key CODE]... [--click X,Y]
//       [--file PATH]... [--stream-secs N] [--min-frames N] [--png PATH]
//       [--close-in PHASE] [--act-in PHASE]
//       [--timing NAME=MS]...
//
// --approve answers the phone approval through the fake service's admin
// interface (default: the record's "serverHttpBase"); "none" waits for it.
// The PINs are typed in order, each after the previous one failed. Once
// pictures stream, the text is put on the local clipboard, the keys are
// typed, the click is made and the files are sent; after --stream-secs the
// window closes, once --min-frames pictures were decoded (waiting at most
// 30 s more for them: a unit dropped by a decoder that fell behind freezes
// the picture until the host's next key frame). --close-in closes the window as soon as that phase shows.
// --act-in makes the clipboard, keys, click and files happen once that phase
// shows instead of once pictures stream (the window asks; the session decides).
// Every phase change is printed as it happens ("[  1.234 s] PinEntry ...");
// the last line is one JSON object: phases with times, frames decoded, the
// approval's and the first picture's time, "pin_ok" to the first picture,
// the end text.
#ifdef MIROVEX_DRIVER_PNG
#include <png.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/text.h"
#include "identity/app_context.h"
#include "identity/host_state.h"
#include "platform/clipboard.h"
#include "signaling/devices.h"
#include "viewer_session/viewer_session.h"

using namespace mirovex;
using namespace mirovex::viewer;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string host;
    std::string approve = "poll";
    std::string admin;
    std::vector<std::string> pins;
    std::optional<std::string> text;
    std::vector<std::string> keys;
    std::optional<std::pair<double, double>> click;
    std::vector<std::string> files;
    double stream_secs = 3;
    uint64_t min_frames = 0;
    std::optional<std::string> png;
    std::optional<std::string> close_in;
    std::string act_in = "Streaming";
    std::map<std::string, long> timings;
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "mirovex-viewer-driver: " << why << "\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--host") o.host = value();
        else if (a == "--approve") o.approve = value();
        else if (a == "--admin") o.admin = value();
        else if (a == "--pin") o.pins.push_back(value());
        else if (a == "--text") o.text = value();
        else if (a == "--key") o.keys.push_back(value());
        else if (a == "--file") o.files.push_back(value());
        else if (a == "--stream-secs") o.stream_secs = std::stod(value());
        else if (a == "--min-frames") o.min_frames = std::stoull(value());
        else if (a == "--png") o.png = value();
        else if (a == "--close-in") o.close_in = value();
        else if (a == "--act-in") o.act_in = value();
        else if (a == "--click") {
            std::string v = value();
            auto comma = v.find(',');
            if (comma == std::string::npos) usage("--click wants X,Y");
            o.click = std::pair{std::stod(v.substr(0, comma)), std::stod(v.substr(comma + 1))};
        } else if (a == "--timing") {
            std::string v = value();
            auto eq = v.find('=');
            if (eq == std::string::npos) usage("--timing wants NAME=MS");
            o.timings[v.substr(0, eq)] = std::stol(v.substr(eq + 1));
        } else usage("unknown argument " + a);
    }
    if (o.host.empty()) usage("--host is required");
    return o;
}

ViewerTimings timings_from(const std::map<std::string, long>& given) {
    ViewerTimings t;
    std::map<std::string, std::chrono::milliseconds*> by_name{
        {"connect", &t.connect},               {"keepalive", &t.keepalive},
        {"login_window", &t.login_window},
        {"login_read", &t.login_read},         {"approval_countdown", &t.approval_countdown},
        {"approval_poll", &t.approval_poll},   {"ice_gathering", &t.ice_gathering},
        {"session_countdown", &t.session_countdown}, {"ping", &t.ping},
        {"clipboard_poll", &t.clipboard_poll}, {"final_flush", &t.final_flush}};
    for (const auto& [name, ms] : given) {
        if (name == "approval_limit_secs") {
            t.approval_limit_secs = static_cast<uint32_t>(ms);
        } else if (auto it = by_name.find(name); it != by_name.end()) {
            *it->second = std::chrono::milliseconds(ms);
        } else {
            usage("unknown timing " + name);
        }
    }
    return t;
}

const char* phase_name(const ViewerPhase& p) {
    static constexpr const char* names[] = {"Preparing", "PhoneApproval", "Connecting", "PinEntry", "Streaming",
                                            "Ended"};
    return names[p.index()];
}

Json phase_json(const ViewerPhase& p) {
    Json j{{"phase", phase_name(p)}};
    if (auto* a = std::get_if<PhoneApproval>(&p)) {
        j["secsLeft"] = a->secs_left;
        j["shortCode"] = a->short_code;
    } else if (auto* c = std::get_if<Connecting>(&p)) {
        j["detail"] = c->detail;
    } else if (auto* e = std::get_if<PinEntry>(&p)) {
        j["attemptsLeft"] = e->attempts_left;
        if (e->error) j["error"] = *e->error;
    } else if (auto* d = std::get_if<Ended>(&p)) {
        j["message"] = d->message;
    }
    return j;
}

// What the state notifier saw: every distinct phase, with its time.
class Recorder {
public:
    explicit Recorder(std::shared_ptr<ViewerUiState> ui) : ui_(std::move(ui)), start_(Clock::now()) {}

    void on_state() {
        auto guard = ui_->fields.lock_unless_poisoned();
        if (!guard) return;
        Json now = phase_json((*guard)->phase);
        ViewerUiFields copy = **guard;
        guard.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = copy;
        if (copy.rtt_ms) rtt_max_ms_ = std::max(rtt_max_ms_.value_or(0), *copy.rtt_ms);
        if (!phases_.empty() && phases_.back()["state"] == now) {
            changed_.notify_all();
            return;
        }
        double t = seconds();
        if (std::holds_alternative<PinEntry>(copy.phase)) ++pin_pads_;
        phases_.push_back(Json{{"t", t}, {"state", now}});
        std::printf("[%8.3f s] %s\n", t, to_compact_json(now).c_str());
        std::fflush(stdout);
        changed_.notify_all();
    }
    void on_frame() {
        std::lock_guard<std::mutex> lock(mutex_);
        const double t = seconds();
        if (!first_frame_) first_frame_ = t;
        if (last_frame_) longest_gap_ = std::max(longest_gap_, t - *last_frame_);
        last_frame_ = t;
        frame_times_.push_back(t);
        ++frames_;
        changed_.notify_all();
    }

    double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    // Waits until the predicate over the latest model holds; false after the time-out.
    template <typename P>
    bool wait(P pred, double timeout_secs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(timeout_secs), [&] { return pred(last_); });
    }
    bool wait_first_frame(double timeout_secs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(timeout_secs), [&] { return first_frame_.has_value(); });
    }
    // Waits until `count` pictures were decoded or the session ended.
    template <typename Ended>
    void wait_frames(uint64_t count, Ended ended, double timeout_secs) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(timeout_secs),
                          [&] { return frames_ >= count || ended(last_); });
    }
    // The time the named phase first showed.
    std::optional<double> phase_time(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& p : phases_)
            if (p["state"]["phase"] == name) return p["t"].get<double>();
        return std::nullopt;
    }
    Json phases() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return phases_;
    }
    // PIN pads shown so far (distinct states).
    size_t pin_pads() const { return pin_pads_; }
    std::optional<double> first_frame() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_frame_;
    }
    std::optional<double> last_frame() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_frame_;
    }
    // When each picture was decoded, in seconds.
    std::vector<double> frame_times() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frame_times_;
    }
    // The longest time between two decoded pictures, in seconds.
    double longest_gap() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return longest_gap_;
    }
    // The largest round trip the pongs showed.
    std::optional<uint32_t> rtt_max_ms() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rtt_max_ms_;
    }
    void step(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::printf("[%8.3f s] %s\n", seconds(), what.c_str());
        std::fflush(stdout);
    }

private:
    std::shared_ptr<ViewerUiState> ui_;
    Clock::time_point start_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Json phases_ = Json::array();
    ViewerUiFields last_;
    std::optional<double> first_frame_;
    std::optional<double> last_frame_;
    double longest_gap_ = 0;
    std::vector<double> frame_times_;
    std::optional<uint32_t> rtt_max_ms_;
    uint64_t frames_ = 0;
    std::atomic<size_t> pin_pads_{0};
};

bool is_phase(const ViewerUiFields& f, const std::string& name) { return name == phase_name(f.phase); }

void admin_post(const std::string& base, const std::string& path, const Json& body) {
    HttpClient http;
    HttpRequest req{"POST", base + path, {"Content-Type: application/json"}, to_compact_json(body)};
    HttpResponse r = http.perform(req);
    if (r.status != 200) throw Error("admin " + path + " answered " + std::to_string(r.status) + ": " + r.body);
}

#ifdef MIROVEX_DRIVER_PNG
void write_png(const std::string& path, const FramePicture& pic) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw Error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        throw Error("libpng failed writing " + path);
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, pic.width, pic.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);  // the slot holds BGRA
    for (uint32_t r = 0; r < pic.height; ++r)
        png_write_row(png, const_cast<png_bytep>(pic.pixels->data() + size_t(r) * pic.width * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}
#else
void write_png(const std::string& path, const FramePicture&) { throw Error("this build writes no PNG: " + path); }
#endif

void send_json(ViewerCommandChannel& commands, Json message) { commands.send(SendJson{std::move(message)}); }

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    log::install_from_environment();
    Runtime rt;
    try {
        HostStateStore store = load_host_state();
        AppContext ctx = new_app_context(store);
        const std::string admin = opt.admin.empty() ? store.snapshot().serverHttpBase : opt.admin;

        std::vector<RemoteHostEntry> hosts;
        block_on(rt, [&]() -> Task<> { hosts = co_await fetch_device_list(ctx); });
        auto host = std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.deviceName == opt.host; });
        if (host == hosts.end()) throw Error("no computer named " + opt.host + " in the device list");

        auto ui = make_viewer_ui_state(host->deviceName, host->platform);
        auto frame = std::make_shared<FrameSlot>();
        auto recorder = std::make_shared<Recorder>(ui);
        ViewerCommandChannel commands(rt.io().get_executor());
        ViewerSessionInputs in{ctx,      *host, ui, [recorder] { recorder->on_state(); },
                               frame,    [recorder] { recorder->on_frame(); },
                               commands, timings_from(opt.timings)};
        auto done = std::make_shared<std::atomic<bool>>(false);
        spawn_detached(rt, [in, done]() -> Task<> {
            co_await run_viewer_session(in);
            done->store(true);
        });
        auto ended = [](const ViewerUiFields& f) { return is_phase(f, "Ended"); };
        std::optional<double> approved;
        std::thread closer;
        if (opt.close_in) {
            closer = std::thread([&, phase = *opt.close_in] {
                if (recorder->wait([&](const auto& f) { return is_phase(f, phase) || ended(f); }, 600) &&
                    !recorder->wait(ended, 0)) {
                    recorder->step("closing the window in " + phase);
                    commands.send(Close{});
                }
            });
        }

        if (recorder->wait([&](const auto& f) { return is_phase(f, "PhoneApproval") || ended(f); }, 60) &&
            !recorder->wait(ended, 0)) {
            if (opt.approve == "poll" || opt.approve == "push") {
                recorder->step("approving through " + admin + " by " + opt.approve);
                admin_post(admin, "/admin/2fa/approve", Json{{"via", opt.approve}});
                approved = recorder->seconds();
            }
        }
        for (size_t i = 0; i < opt.pins.size(); ++i) {
            // The pad of the challenge, then the pad of each failure.
            auto pad = [&](const ViewerUiFields& f) {
                return recorder->pin_pads() > i || is_phase(f, "Streaming") || ended(f);
            };
            if (!recorder->wait(pad, 240) || recorder->pin_pads() <= i) break;
            recorder->step("typing PIN " + std::string(opt.pins[i].size(), '*'));
            commands.send(SubmitPin{opt.pins[i]});
        }
        if (recorder->wait([&](const auto& f) { return is_phase(f, opt.act_in) || ended(f); }, 60) &&
            !recorder->wait(ended, 0)) {
            if (opt.act_in == "Streaming" && recorder->wait_first_frame(15)) recorder->step("first picture decoded");
            if (opt.text) {
                platform::write_clipboard_units(utf8_to_utf16(*opt.text));
                recorder->step("local clipboard set");
            }
            for (const auto& key : opt.keys) {
                send_json(commands, Json{{"type", "key"}, {"code", key}, {"action", "down"}});
                send_json(commands, Json{{"type", "key"}, {"code", key}, {"action", "up"}});
                recorder->step("key " + key + " sent");
            }
            if (opt.click) {
                auto [x, y] = *opt.click;
                for (const char* action : {"move", "down", "up"})
                    send_json(commands, Json{{"type", "mouse"}, {"action", action}, {"button", "left"}, {"x", x}, {"y", y}});
                recorder->step("click sent");
            }
            if (!opt.files.empty()) {
                commands.send(SendFiles{opt.files});
                recorder->step("files sent: " + std::to_string(opt.files.size()));
            }
            recorder->wait(ended, opt.stream_secs);
            recorder->wait_frames(opt.min_frames, ended, 30);
            if (!recorder->wait(ended, 0)) {
                recorder->step("closing the window");
                commands.send(Close{});
            }
        }
        recorder->wait(ended, 30);
        if (closer.joinable()) closer.join();
        for (int i = 0; i < 300 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

        FramePicture picture;
        if (auto g = frame->picture.lock_unless_poisoned()) picture = **g;
        Json report{{"phases", recorder->phases()}, {"framesDecoded", picture.frame_count},
                    {"width", picture.width}, {"height", picture.height}};
        if (approved) report["approvedSecs"] = *approved;
        if (auto first = recorder->first_frame()) {
            report["firstPictureSecs"] = *first;
            if (auto pin_ok = recorder->phase_time("Streaming")) report["pinOkToFirstPictureMs"] = (*first - *pin_ok) * 1000;
            report["lastPictureSecs"] = *recorder->last_frame();
            report["longestFrameGapMs"] = recorder->longest_gap() * 1000;
            report["pictureSecs"] = recorder->frame_times();
        }
        if (auto rtt = recorder->rtt_max_ms()) report["rttMaxMs"] = *rtt;
        if (auto g = ui->fields.lock_unless_poisoned()) {
            if (auto* e = std::get_if<Ended>(&(*g)->phase)) report["end"] = e->message;
            report["remoteSize"] = {(*g)->remote_width, (*g)->remote_height};
            if ((*g)->notice) report["notice"] = *(*g)->notice;
            if ((*g)->rtt_ms) report["rttMs"] = *(*g)->rtt_ms;
        }
        if (opt.png && picture.frame_count > 0) {
            write_png(*opt.png, picture);
            report["png"] = *opt.png;
            recorder->step("last picture written to " + *opt.png);
        }
        std::printf("%s\n", to_compact_json(report).c_str());
        std::fflush(stdout);
        commands.close();
        rt.shutdown();
        return report.contains("end") ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mirovex-viewer-driver: %s\n", e.what());
        rt.shutdown();
        return 1;
    }
}
