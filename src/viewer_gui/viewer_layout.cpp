#include "viewer_gui/viewer_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace mirovex::viewer {
namespace {

using gui::Color;
using gui::Rect;

constexpr Color kBackground = 0x050811;
constexpr Color kCardFill = 0x0D172C;
constexpr Color kAccent = 0x22D3EE;
constexpr Color kBrightText = 0xF8FAFC;
constexpr Color kBodyText = 0xCBD5E1;
constexpr Color kMutedText = 0x94A3B8;
constexpr Color kErrorText = 0xFCA5A5;
constexpr Color kCodeBoxFill = 0x050C1A;
constexpr Color kGreen = 0x34D399;
constexpr Color kEmptySlotFill = 0x070E1C;
constexpr Color kSlotBorder = 0x38BDF8;
constexpr Color kKeyFill = 0x16233E;
constexpr Color kKeyBorder = 0x334155;
constexpr Color kCloseLabel = 0x04111D;
constexpr Color kToolbarFill = 0x0B1222;
constexpr Color kToolbarTitle = 0xF1F5F9;
constexpr Color kButtonLabel = 0xE2E8F0;
constexpr Color kDisconnectFill = 0x991B1B;
constexpr Color kDisconnectBorder = 0xEF4444;
constexpr Color kDisconnectLabel = 0xFFFFFF;
constexpr Color kActiveFill = 0x0C3044;
constexpr Color kActiveLabel = 0x67E8F9;
constexpr Color kMacActiveFill = 0x0C3630;
constexpr Color kMacActiveLabel = 0xA7F3D0;
constexpr Color kToastFill = 0x0D1E34;
constexpr Color kToastText = 0xE0F2FE;

constexpr uint32_t kCentred = gui::kDtCenter | gui::kDtVCenter | gui::kDtSingleLine | gui::kDtNoPrefix;
constexpr uint32_t kCentredEllipsis = kCentred | gui::kDtEndEllipsis;
constexpr uint32_t kWrapped = gui::kDtCenter | gui::kDtWordBreak | gui::kDtNoPrefix;
constexpr uint32_t kLeftEllipsis = gui::kDtVCenter | gui::kDtSingleLine | gui::kDtNoPrefix | gui::kDtEndEllipsis;

int32_t clamp_round(double v) {
    if (std::isnan(v)) return 0;
    v = std::round(v);  // half away from zero
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

// The length in bytes of the UTF-8 sequence starting with `lead`.
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// The text split into its characters (UTF-8 sequences).
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string two_digits(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u", unsigned(v));
    return buf;
}
std::string minutes_seconds(uint32_t secs) { return two_digits(secs / 60) + ":" + two_digits(secs % 60); }

// Draws into one list and records hit regions, in client pixels.
class Painter {
public:
    Painter(ViewerPaint& out, float scale) : out_(out), s_(scale) {}
    int32_t operator()(double units) const { return scaled(units, s_); }
    void fill(Rect r, Color c) { out_.ops.emplace_back(std::in_place_type<gui::FillRect>, r, c); }
    void round(Rect r, double corner, Color fill, Color border) {
        out_.ops.emplace_back(std::in_place_type<gui::RoundRect>, r, scaled(corner, s_), fill, border);
    }
    void text(Rect r, std::string t, gui::FontHandle font, Color c, uint32_t flags) {
        out_.ops.push_back(gui::Text{r, std::move(t), font, c, flags});
    }
    void region(uint32_t action, Rect r) { out_.hit_regions.push_back(ViewerHitRegion{action, r}); }
    void picture(const PictureFit& f, const PictureView& p) {
        out_.ops.push_back(gui::Picture{Rect{f.x, f.y, f.x + f.width, f.y + f.height}, p.bgra, p.width, p.height, p.owner});
    }

private:
    ViewerPaint& out_;
    float s_;
};

struct Card {
    int32_t left, top, right, width;
};

void paint_card_content(Painter& p, const ViewerView& v, const Card& c, size_t pin_count, const ViewerFonts& f) {
    const int32_t L = c.left, T = c.top, R = c.right, cw = c.width;
    // A rectangle inset from the card's sides by `side` units, between `top` and `bottom` units below its top.
    auto row = [&](double side, double top, double bottom) { return Rect{L + p(side), T + p(top), R - p(side), T + p(bottom)}; };
    switch (v.screen) {
    case Screen::Preparing:
        p.text(row(24, 110, 155), "보안 연결을 준비하고 있습니다...", f.title, kBrightText, kCentred);
        break;
    case Screen::PhoneApproval: {
        p.text(row(20, 28, 60), "📱 스마트폰 2단계 접속 승인", f.title, kAccent, kCentred);
        p.text(row(28, 66, 116),
               "내 스마트폰(iPhone · Android) 미로벡스 앱에 표시된 승인 창에서 아래 6자리 코드를 확인 후 승인해 주세요.",
               f.body, kBodyText, kWrapped);
        Rect box = row(50, 130, 210);
        p.round(box, 16, kCodeBoxFill, kGreen);
        std::string spaced;
        for (const std::string& ch : characters(v.text)) spaced += (spaced.empty() ? "" : " ") + ch;
        p.text(box, spaced, f.code, kGreen, kCentred);
        p.text(row(24, 228, 258),
               "유효시간 " + minutes_seconds(v.secs_left) + " · 스마트폰에서 승인 즉시 자동으로 화면이 열립니다", f.small,
               kMutedText, kCentred);
        break;
    }
    case Screen::Connecting:
        p.text(row(20, 110, 148), "암호화 직결 통로 연결 중", f.title, kAccent, kCentred);
        p.text(row(24, 156, 210), v.text, f.body, kBodyText, kWrapped);
        break;
    case Screen::PinEntry: {
        p.text(row(20, 18, 48), "🔒 컴퓨터 6자리 전용 비밀번호 입력", f.title, kAccent, kCentred);
        if (v.pin_error)
            p.text(row(20, 50, 74), *v.pin_error, f.small, kErrorText, kCentredEllipsis);
        else
            p.text(row(20, 50, 74), "대상 컴퓨터에 설정해 둔 숫자 6자리를 키보드로 입력하거나 클릭하세요.", f.small,
                   kMutedText, kCentredEllipsis);
        const int32_t pitch = p(44);
        int32_t x = L + (cw - 6 * pitch) / 2;
        for (size_t i = 0; i < 6; ++i, x += pitch)
            p.round(Rect{x + p(6), T + p(82), x + pitch - p(6), T + p(118)}, 10,
                    i < pin_count ? kAccent : kEmptySlotFill, kSlotBorder);
        static constexpr const char* kKeys[12] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "취소", "0", "← 지움"};
        const int32_t kw = p(92), kh = p(42), gx = p(12), gy = p(8);
        const int32_t x0 = L + (cw - 2 * gx - 3 * kw) / 2, y0 = T + p(134);
        for (int32_t k = 0; k < 12; ++k) {
            int32_t left = x0 + (k % 3) * (kw + gx), top = y0 + (k / 3) * (kh + gy);
            Rect key{left, top, left + kw, top + kh};
            p.round(key, 10, kKeyFill, kKeyBorder);
            p.text(key, kKeys[k], f.body, kBrightText, kCentred);
            uint32_t action = k == 9    ? uint32_t(ViewerAction::Disconnect)
                              : k == 11 ? uint32_t(ViewerAction::Backspace)
                                        : digit_action(kKeys[k][0]);
            p.region(action, key);
        }
        break;
    }
    case Screen::Ended: {
        p.text(row(24, 82, 120), "원격 연결 안내", f.title, kBrightText, kCentred);
        p.text(row(30, 130, 205), v.text, f.body, kBodyText, kWrapped);
        const int32_t bw = p(160);
        Rect button{L + (cw - bw) / 2, T + p(230), L + (bw + cw) / 2, T + p(270)};
        p.round(button, 10, kAccent, kAccent);
        p.text(button, "창 닫기", f.body, kCloseLabel, kCentred);
        p.region(uint32_t(ViewerAction::CloseWindow), button);
        break;
    }
    case Screen::Streaming: break;
    }
}

void paint_card(Painter& p, const ViewerView& v, size_t pin_count, const ViewerFonts& f, int32_t w, int32_t h,
                int32_t bar) {
    int32_t cw = std::min(w - p(32), p(460));
    int32_t L = (w - cw) / 2;
    int32_t ch = std::min(h - bar - p(24), p(360));
    int32_t T = bar + std::max((h - bar - ch) / 2, p(12));
    p.round(Rect{L, T, L + cw, T + ch}, 20, kCardFill, kAccent);
    paint_card_content(p, v, Card{L, T, L + cw, cw}, pin_count, f);
}

void paint_video(Painter& p, const ViewerView& v, const ViewerFonts& f, const std::optional<PictureView>& picture,
                 int32_t w, int32_t h, int32_t bar) {
    PictureFit fit = fit_picture(v.remote_width, v.remote_height, w, std::max(h - bar, 1), bar);
    if (picture && picture->width && picture->height && picture->bgra &&
        picture->bytes == size_t(picture->width) * picture->height * 4) {
        p.picture(fit, *picture);
        return;
    }
    p.text(Rect{0, bar, w, h}, "원격 컴퓨터의 첫 화면을 수신하고 있습니다...", f.title, kMutedText, kCentred);
}

void paint_toolbar(Painter& p, const ViewerView& v, bool fullscreen, const ViewerFonts& f, int32_t w, int32_t bar) {
    const bool streaming = v.screen == Screen::Streaming;
    p.fill(Rect{0, 0, w, bar}, kToolbarFill);
    std::string title;
    if (streaming) {
        std::string rtt = v.rtt_ms ? " · " + std::to_string(*v.rtt_ms) + "ms" : "";
        title = "🟢 " + v.host_name + " · " + std::to_string(v.remote_width) + "×" + std::to_string(v.remote_height) +
                rtt + " · 남은시간 " + minutes_seconds(v.remaining_secs);
    } else {
        title = "🖥️ " + v.host_name;
    }
    p.text(Rect{p(14), 0, std::max(w / 2, p(220)), bar}, title, f.body, kToolbarTitle, kLeftEllipsis);

    int32_t x = w - p(10);
    auto button = [&](const std::string& label, double units, Color fill, Color border, Color label_color,
                      ViewerAction action) {
        int32_t bw = p(units);
        Rect r{x - bw, p(6), x, bar - p(6)};
        p.round(r, 8, fill, border);
        p.text(r, label, f.small, label_color, kCentred);
        p.region(uint32_t(action), r);
        x = x - bw - p(6);
    };
    button("연결 종료", 76, kDisconnectFill, kDisconnectBorder, kDisconnectLabel, ViewerAction::Disconnect);
    button(fullscreen ? "창모드 F11" : "전체화면 F11", 88, kKeyFill, kKeyBorder, kButtonLabel,
           ViewerAction::ToggleFullscreen);
    if (!streaming) return;
    if (v.upload_name) {
        std::string name;
        auto chars = characters(*v.upload_name);
        for (size_t i = 0; i < chars.size() && i < 10; ++i) name += chars[i];
        button("📤 " + name + " " + std::to_string(v.upload_percent) + "%", 136, kActiveFill, kAccent, kActiveLabel,
               ViewerAction::SendFile);
    } else {
        button("파일 전송", 76, kKeyFill, kKeyBorder, kButtonLabel, ViewerAction::SendFile);
    }
    button("작업관리자", 80, kKeyFill, kKeyBorder, kButtonLabel, ViewerAction::TaskManager);
    if (v.host_platform == "macos") {
        if (v.mac_shortcuts)
            button("Ctrl→⌘ 켜짐", 94, kMacActiveFill, kGreen, kMacActiveLabel, ViewerAction::ToggleMacShortcuts);
        else
            button("Ctrl→⌘ 꺼짐", 94, kKeyFill, kKeyBorder, kMutedText, ViewerAction::ToggleMacShortcuts);
    }
    if (v.ime_korean)
        button("한/영: 한글", 84, kActiveFill, kAccent, kActiveLabel, ViewerAction::ToggleIme);
    else
        button("한/영: ENG", 84, kKeyFill, kKeyBorder, kButtonLabel, ViewerAction::ToggleIme);
}

void paint_toast(Painter& p, const std::string& notice, const ViewerFonts& f, int32_t w, int32_t h) {
    int32_t tw = std::min(w - p(24), p(380));
    Rect r{w - tw - p(16), h - p(48), w - p(16), h - p(14)};
    p.round(r, 10, kToastFill, kAccent);
    p.text(Rect{r.left + p(12), r.top, r.right - p(12), r.bottom}, notice, f.small, kToastText, kLeftEllipsis);
}

}  // namespace

const ViewerHitRegion* hit_test(const std::vector<ViewerHitRegion>& regions, int32_t x, int32_t y) {
    for (const ViewerHitRegion& r : regions)
        if (r.rect.left <= x && x <= r.rect.right && r.rect.top <= y && y <= r.rect.bottom) return &r;
    return nullptr;
}

int32_t scaled(double units, float scale) { return clamp_round(units * double(scale)); }

gui::Rect viewer_window_frame(int32_t sw, int32_t sh) {
    int32_t width = sw * 78 < 96000 ? 960 : std::min(sw * 78 / 100, 1480);
    int32_t height = sh * 80 < 64000 ? 640 : std::min(sh * 80 / 100, 940);
    int32_t x = std::max((sw - width) / 2, 20), y = std::max((sh - height) / 2, 20);
    return Rect{x, y, x + width, y + height};
}

gui::Rect restored_window_frame(const gui::Rect& saved) {
    int32_t width = std::max(saved.right - saved.left, 640), height = std::max(saved.bottom - saved.top, 480);
    return Rect{saved.left, saved.top, saved.left + width, saved.top + height};
}

std::array<gui::FontDesc, 4> viewer_font_descs(float s) {
    return {gui::FontDesc{"Malgun Gothic", scaled(32, s), 700}, gui::FontDesc{"Malgun Gothic", scaled(18, s), 700},
            gui::FontDesc{"Malgun Gothic", scaled(13, s), 500}, gui::FontDesc{"Malgun Gothic", scaled(12, s), 600}};
}

int32_t toolbar_height(bool streaming, const ViewerFrameState& f) {
    if (streaming && f.fullscreen && f.last_mouse_y > scaled(44, f.dpi_scale)) return 0;
    return scaled(40, f.dpi_scale);
}

bool crosses_toolbar_edge(int32_t old_y, int32_t new_y, float scale) {
    int32_t edge = scaled(44, scale);
    return (old_y > edge) != (new_y > edge);
}

PictureFit fit_picture(uint32_t remote_width, uint32_t remote_height, int32_t w, int32_t ah, int32_t top) {
    double r = double(remote_width ? remote_width : 1) / double(remote_height ? remote_height : 1);
    if (double(w) / double(ah) > r) {
        int32_t vw = clamp_round(double(ah) * r);
        return PictureFit{(w - vw) / 2, top, std::max(vw, 1), ah};
    }
    int32_t vh = clamp_round(double(w) / r);
    return PictureFit{0, top + (ah - vh) / 2, w, std::max(vh, 1)};
}

std::optional<RemotePoint> map_to_picture(const PictureFit& f, int32_t x, int32_t y, bool clamp) {
    if (!clamp && !(f.x <= x && x <= f.x + f.width && f.y <= y && y <= f.y + f.height)) return std::nullopt;
    double nx = (double(x) - f.x) / f.width, ny = (double(y) - f.y) / f.height;
    return RemotePoint{std::clamp(nx, 0.0, 1.0), std::clamp(ny, 0.0, 1.0)};
}

ViewerPaint paint_viewer(const ViewerView& view, const ViewerFrameState& frame, size_t pin_digit_count,
                         const ViewerFonts& fonts, const std::optional<PictureView>& picture, int32_t w, int32_t h) {
    ViewerPaint out;
    Painter p(out, frame.dpi_scale);
    p.fill(Rect{0, 0, w, h}, kBackground);
    const bool streaming = view.screen == Screen::Streaming;
    const int32_t bar = toolbar_height(streaming, frame);
    if (streaming)
        paint_video(p, view, fonts, picture, w, h, bar);
    else
        paint_card(p, view, pin_digit_count, fonts, w, h, bar);
    if (bar > 0) paint_toolbar(p, view, frame.fullscreen, fonts, w, bar);
    if (view.notice) paint_toast(p, *view.notice, fonts, w, h);
    return out;
}

std::string viewer_window_title(const std::string& host_name, bool mac_host) {
    return "Mirovex 원격 제어 — " + host_name + " (" + (mac_host ? "macOS" : "Windows") + ")";
}

}  // namespace mirovex::viewer
