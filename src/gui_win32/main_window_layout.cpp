#include "gui_win32/main_window_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirovex {
namespace {

using gui::Color;
using gui::Rect;

constexpr uint32_t kLine = gui::kDtSingleLine | gui::kDtVCenter | gui::kDtNoPrefix;
constexpr uint32_t kCentredLine = kLine | gui::kDtCenter;
constexpr uint32_t kEllipsisLine = kLine | gui::kDtEndEllipsis;
constexpr uint32_t kWrapped = gui::kDtWordBreak | gui::kDtCenter | gui::kDtNoPrefix;

// Appends drawing operations in design units, scaled as they go.
class Painter {
public:
    Painter(gui::DrawList& ops, float scale) : ops_(ops), s_(scale) {}
    void round(Rect r, int32_t radius, Color fill, Color border) {
        ops_.emplace_back(std::in_place_type<gui::RoundRect>, scale_rect(r, s_), scale_length(radius, s_), fill, border);
    }
    void text(Rect r, std::string t, gui::FontHandle font, Color color, uint32_t flags) {
        ops_.push_back(gui::Text{scale_rect(r, s_), std::move(t), font, color, flags});
    }

private:
    gui::DrawList& ops_;
    float s_;
};

void paint_header(Painter& p, gui::DrawList& ops, const PaintInputs& in, float s, const MainFonts& f,
                  gui::IconHandle icon) {
    Color status = in.remote_active ? 0x38BDF8 : (in.online && in.pin_set) ? 0x34D399 : 0xFBBF24;
    Color border = in.remote_active ? 0x38BDF8 : (in.online && in.pin_set) ? 0x34D399 : 0x1E3A5F;
    p.round({20, 14, 520, 116}, 18, 0x0D172C, border);
    ops.emplace_back(std::in_place_type<gui::Icon>, icon, scale_length(36, s), scale_length(26, s), scale_length(42, s));
    p.text({90, 22, 270, 48}, "Mirovex 미로벡스", f.title_font, 0xF8FAFC, kLine);
    p.round({264, 24, 452, 46}, 11, 0x0C2D44, 0x22D3EE);
    p.text({264, 24, 452, 46}, "Windows 호스트 + 뷰어 통합", f.small_font, 0x22D3EE, kCentredLine);
    p.text({90, 50, 508, 72}, "이 PC 원격 허용 대기 + 다른 컴퓨터(Mac · Windows) 원격 제어", f.small_font, 0x94A3B8,
           kEllipsisLine);
    p.round({38, 88, 48, 98}, 10, status, status);
    p.text({56, 80, in.remote_active ? 404 : 508, 106}, in.status_text, f.body_font, status, kEllipsisLine);
    if (in.notice) {
        if (in.notice_is_error)
            p.round({20, 170, 520, 204}, 12, 0x36121A, 0xEF4444);
        else
            p.round({20, 170, 520, 204}, 12, 0x0A2E2A, 0x34D399);
        p.text({34, 170, 508, 204}, *in.notice, f.small_font, in.notice_is_error ? 0xFECACA : 0xA7F3D0, kEllipsisLine);
    }
}

void card(Painter& p, Rect r) { p.round(r, 18, 0x0F172A, 0x1E293B); }

void paint_host_tab(Painter& p, const PaintInputs& in, const MainFonts& f) {
    card(p, {20, 214, 520, 382});
    p.text({38, 224, 500, 246}, "1. 이 컴퓨터 이름 및 6자리 비밀번호", f.section_font, 0x22D3EE, kLine);
    p.text({38, 252, 126, 282}, "이 PC 이름", f.body_font, 0xCBD5E1, kLine);
    p.text({38, 294, 126, 326}, "6자리 비밀번호", f.body_font, 0xCBD5E1, kLine);
    if (in.pin_set)
        p.text({38, 338, 504, 370}, "✓ 6자리 비밀번호 설정 완료 (변경하려면 새 숫자 6자리를 입력 후 저장하세요)", f.small_font,
               0x34D399, kEllipsisLine);
    else
        p.text({38, 338, 504, 370}, "스마트폰·다른 PC에서 이 컴퓨터에 들어올 때 입력할 숫자 6자리를 정해 주세요.",
               f.small_font, 0x94A3B8, kEllipsisLine);
    card(p, {20, 394, 520, 594});
    p.text({38, 404, 408, 428}, "2. 내 계정 연결 (뷰어 + 호스트 통합 로그인)", f.section_font, 0x22D3EE, kLine);
    if (!in.display_name)
        p.text({38, 426, 408, 448}, "아직 연결된 계정이 없습니다. 아래 버튼으로 간편하게 로그인하세요.", f.small_font,
               0x94A3B8, kEllipsisLine);
    else if (in.auth_is_host_only)
        p.text({38, 426, 408, 448}, "✓ 연결된 계정: " + *in.display_name + " (등록 코드 연결 · 원격 허용 전용)", f.small_font,
               0x34D399, kEllipsisLine);
    else
        p.text({38, 426, 408, 448}, "✓ 연결된 계정: " + *in.display_name + " (원격 허용 + 뷰어 활성화됨)", f.small_font,
               0x34D399, kEllipsisLine);
    p.text({38, 548, 144, 578}, "또는 등록 코드", f.small_font, 0x94A3B8, kLine);
    card(p, {20, 606, 520, 718});
    p.text({38, 616, 500, 638}, "3. 자동 시작 및 백그라운드 상시 대기", f.section_font, 0x22D3EE, kLine);
    p.text({38, 682, 506, 710}, "창 닫기(X)를 누르면 시계 옆 트레이 아이콘으로 숨어 원격 허용 대기가 계속 유지됩니다.",
           f.small_font, 0x94A3B8, kEllipsisLine);
}

void paint_host_list(Painter& p, const PaintInputs& in, float s, const MainFonts& f, MainPaint& out) {
    uint32_t n = uint32_t(in.hosts.size());
    uint32_t pages = (n + HOSTS_PER_PAGE - 1) / HOSTS_PER_PAGE;
    if (out.page >= pages) out.page = pages - 1;
    uint32_t first = HOSTS_PER_PAGE * out.page;
    uint32_t end = std::min(n, first + HOSTS_PER_PAGE);
    for (uint32_t i = first; i < end; ++i) {
        const RemoteHostEntry& h = in.hosts[i];
        int32_t b = 350 + 96 * int32_t(i - first);
        p.round({36, b - 84, 504, b}, 14, 0x0A1222, h.isOnline ? 0x22D3EE : 0x1E293B);
        p.round({50, b - 70, 126, b - 48}, 8, 0x16233E, 0x334155);
        p.text({50, b - 70, 126, b - 48}, h.platform == "macos" ? "🍎 macOS" : "🪟 Windows", f.small_font, 0xCBD5E1,
               kCentredLine);
        p.text({136, b - 72, 384, b - 46}, h.deviceName, f.section_font, 0xF8FAFC, kEllipsisLine);
        if (h.isOnline)
            p.text({52, b - 38, 384, b - 12}, "● 온라인 · 바로 원격 접속 가능", f.small_font, 0x34D399, kLine);
        else
            p.text({52, b - 38, 384, b - 12}, "○ 오프라인 · 컴퓨터 대기 꺼짐", f.small_font, 0x64748B, kLine);
        Rect button{396, b - 61, 490, b - 23};
        if (h.isOnline) {
            p.round(button, 10, 0x22D3EE, 0x22D3EE);
            p.text(button, "원격 접속", f.body_font, 0x04111D, kCentredLine);
            out.hit_regions.push_back(HitRegion{HostTarget{h}, scale_rect(button, s)});
        } else {
            p.round(button, 10, 0x162134, 0x334155);
            p.text(button, "오프라인", f.body_font, 0x64748B, kCentredLine);
        }
    }
    if (pages > 1) {
        Rect prev{170, 656, 236, 684}, next{304, 656, 370, 684};
        p.round(prev, 8, 0x16233E, 0x334155);
        p.text(prev, "◀ 이전", f.small_font, 0xE2E8F0, kCentredLine);
        p.round(next, 8, 0x16233E, 0x334155);
        p.text(next, "다음 ▶", f.small_font, 0xE2E8F0, kCentredLine);
        p.text({236, 656, 304, 684}, std::to_string(out.page + 1) + " / " + std::to_string(pages), f.small_font, 0x94A3B8,
               kCentredLine);
        if (out.page > 0) out.hit_regions.push_back(HitRegion{PreviousPage{}, scale_rect(prev, s)});
        if (out.page + 1 < pages) out.hit_regions.push_back(HitRegion{NextPage{}, scale_rect(next, s)});
    }
}

void paint_viewer_tab(Painter& p, const PaintInputs& in, float s, const MainFonts& f, MainPaint& out) {
    card(p, {20, 214, 520, 718});
    p.text({36, 224, 388, 250}, "내 계정에 등록된 다른 컴퓨터", f.section_font, 0x22D3EE, kLine);
    if (!in.display_name || in.auth_is_host_only) {
        p.round({38, 286, 502, 486}, 16, 0x0A1120, 0x1E3A5F);
        if (!in.display_name) {
            p.text({54, 312, 486, 340}, "내 계정을 연결하면 다른 컴퓨터 목록이 표시됩니다", f.section_font, 0xF8FAFC,
                   kCentredLine);
            p.text({58, 348, 482, 412},
                   "스마트폰·Mac 미로벡스와 동일한 계정으로 한 번만 로그인하면 등록된 내 컴퓨터들을 바로 클릭해 원격 "
                   "제어할 수 있습니다.",
                   f.body_font, 0x94A3B8, kWrapped);
        } else {
            p.text({54, 312, 486, 340}, "등록 코드(BM-...)는 '이 PC 원격 허용' 전용입니다", f.section_font, 0xF8FAFC,
                   kCentredLine);
            p.text({58, 348, 482, 412},
                   "이 Windows PC에서 집·사무실의 다른 Mac이나 Windows PC 화면을 열어 제어하려면, [이 PC 원격 허용 "
                   "설정] 탭에서 카카오 · Google · Apple 버튼으로 로그인해 주세요.",
                   f.body_font, 0x94A3B8, kWrapped);
        }
    } else if (in.hosts.empty()) {
        p.round({38, 286, 502, 470}, 16, 0x0A1120, 0x1E3A5F);
        p.text({54, 326, 486, 356},
               in.hosts_loading ? "내 컴퓨터 목록을 불러오고 있습니다..." : "원격으로 연결할 다른 컴퓨터가 아직 없습니다",
               f.section_font, 0xF1F5F9, kCentredLine);
        p.text({60, 364, 480, 430},
               "원격 제어할 다른 Mac이나 Windows PC에서도 미로벡스를 실행하고 같은 계정(또는 5분 등록 코드)으로 연결하면 "
               "여기에 즉시 나타납니다.",
               f.small_font, 0x94A3B8, kWrapped);
    } else {
        paint_host_list(p, in, s, f, out);
    }
    p.text({36, 688, 504, 712}, "💡 컴퓨터 간 원격 접속 시 보안을 위해 내 스마트폰 미로벡스 앱의 6자리 코드 승인을 거칩니다.",
           f.small_font, 0x94A3B8, kEllipsisLine);
}

struct ButtonColors {
    Color fill, text, border;
};

ButtonColors button_colors(const ButtonLook& b) {
    switch (b.id) {
    case IDC_SAVE_PIN:
    case IDC_GO_TO_SIGN_IN: return {0x22D3EE, 0x04111D, 0x22D3EE};
    case IDC_SIGN_IN_KAKAO: return {0xFEE500, 0x191919, 0xFEE500};
    case IDC_SIGN_IN_GOOGLE: return {0xF8FAFC, 0x0F172A, 0xCBD5E1};
    case IDC_REGISTER_CODE: return {0x145374, 0xE0F2FE, 0x22D3EE};
    case IDC_UNLINK:
    case IDC_DISCONNECT: return {0xB91C1C, 0xFFFFFF, 0xEF4444};
    case IDC_AUTOSTART:
        return b.autostart_enabled ? ButtonColors{0x0C3630, 0xA7F3D0, 0x34D399} : ButtonColors{0x16213A, 0xCBD5E1, 0x334155};
    case IDC_TAB_VIEWER:
    case IDC_TAB_HOST: {
        bool active = (b.id == IDC_TAB_HOST) == b.host_tab;
        return active ? ButtonColors{0x0E3A52, 0xF8FAFC, 0x22D3EE} : ButtonColors{0x0F172A, 0x94A3B8, 0x1E293B};
    }
    case IDC_REFRESH_HOSTS: return {0x16233E, 0xE0F2FE, 0x38BDF8};
    default: return {0x1E293B, 0xF8FAFC, 0x475569};
    }
}

// The colour under a button's rounded corners.
Color corner_color(int32_t id) {
    if (id == IDC_DISCONNECT) return 0x0D172C;
    if (id == IDC_TAB_VIEWER || id == IDC_TAB_HOST) return 0x070B14;
    if (id == IDC_GO_TO_SIGN_IN) return 0x0A1120;
    return 0x0F172A;
}

}  // namespace

int32_t scale_length(double units, float scale) {
    double v = units * double(scale);
    if (std::isnan(v)) return 0;
    v = std::round(v);  // half away from zero
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

Rect scale_rect(const Rect& r, float s) {
    return Rect{scale_length(r.left, s), scale_length(r.top, s), scale_length(r.right, s), scale_length(r.bottom, s)};
}

std::array<gui::FontDesc, 4> main_font_descs(float s) {
    return {gui::FontDesc{"Malgun Gothic", scale_length(19, s), 700}, gui::FontDesc{"Malgun Gothic", scale_length(14, s), 600},
            gui::FontDesc{"Malgun Gothic", scale_length(13, s), 500}, gui::FontDesc{"Malgun Gothic", scale_length(12, s), 400}};
}

Rect main_window_frame(float s, int32_t screen_width, int32_t screen_height) {
    int32_t w = scale_length(556, s), h = scale_length(772, s);
    int32_t x = std::max((screen_width - w) / 2, 20), y = std::max((screen_height - h) / 2, 20);
    return Rect{x, y, x + w, y + h};
}

const std::array<ControlLayout, 15>& main_controls() {
    using K = gui::ControlKind;
    static const std::array<ControlLayout, 15> table{{
        {IDC_TAB_VIEWER, K::Button, {20, 126, 246, 36}, "🖥️ 다른 컴퓨터 원격 제어 (뷰어)", true},
        {IDC_TAB_HOST, K::Button, {274, 126, 246, 36}, "🛡️ 이 PC 원격 허용 설정 (호스트)", true},
        {IDC_REFRESH_HOSTS, K::Button, {396, 222, 108, 28}, "목록 새로고침"},
        {IDC_GO_TO_SIGN_IN, K::Button, {150, 420, 240, 38}, "계정 로그인 설정으로 이동 →"},
        {IDC_DISCONNECT, K::Button, {412, 80, 92, 28}, "연결 끊기"},
        {IDC_PC_NAME, K::Edit, {132, 252, 370, 30}, ""},
        {IDC_PIN, K::Edit, {132, 294, 222, 32}, "", false, true, true},
        {IDC_SAVE_PIN, K::Button, {364, 293, 138, 34}, "비밀번호 저장"},
        {IDC_UNLINK, K::Button, {414, 412, 88, 28}, "연동 해제"},
        {IDC_SIGN_IN_KAKAO, K::Button, {38, 452, 464, 38}, "카카오로 3초 만에 시작하기"},
        {IDC_SIGN_IN_GOOGLE, K::Button, {38, 498, 226, 36}, "Google로 계속하기"},
        {IDC_SIGN_IN_APPLE, K::Button, {276, 498, 226, 36}, "Apple로 계속하기"},
        {IDC_REGISTRATION_CODE, K::Edit, {148, 548, 236, 30}, ""},
        {IDC_REGISTER_CODE, K::Button, {392, 547, 110, 32}, "코드 등록"},
        {IDC_AUTOSTART, K::Button, {38, 642, 464, 34}, "Windows 로그인 시 자동으로 대기 시작"},
    }};
    return table;
}

std::vector<ControlState> main_control_states(const ControlInputs& in, bool host_tab) {
    std::vector<ControlState> out;
    out.push_back({IDC_DISCONNECT, in.remote_active, {}, {}});
    for (int32_t id : {IDC_PC_NAME, IDC_PIN, IDC_SAVE_PIN, IDC_SIGN_IN_KAKAO, IDC_SIGN_IN_GOOGLE, IDC_SIGN_IN_APPLE,
                       IDC_REGISTRATION_CODE, IDC_REGISTER_CODE, IDC_AUTOSTART})
        out.push_back({id, host_tab, {}, {}});
    bool list_usable = in.has_display_name && !in.auth_is_host_only;
    out.push_back({IDC_UNLINK, host_tab && in.has_display_name, {}, {}});
    out.push_back({IDC_REFRESH_HOSTS, !host_tab && list_usable, !in.hosts_loading,
                   in.hosts_loading ? "불러오는 중..." : "목록 새로고침"});
    out.push_back({IDC_GO_TO_SIGN_IN, !host_tab && !list_usable, {}, {}});
    for (int32_t id : {IDC_SIGN_IN_KAKAO, IDC_SIGN_IN_GOOGLE, IDC_SIGN_IN_APPLE, IDC_REGISTER_CODE})
        out.push_back({id, {}, !in.auth_busy, {}});
    out.push_back({IDC_AUTOSTART, {}, !in.autostart_blocked,
                   in.autostart_blocked   ? "압축 해제 후 실행하면 자동 시작을 켤 수 있습니다"
                   : in.autostart_enabled ? "✓ Windows 로그인 시 자동으로 대기 시작 (켜짐)"
                                          : "Windows 로그인 시 자동으로 대기 시작 (꺼짐 · 클릭하여 켜기)"});
    return out;
}

MainPaint paint_main_window(const PaintInputs& in, bool host_tab, uint32_t page, float scale, const MainFonts& fonts,
                            gui::IconHandle icon, int32_t width, int32_t height) {
    MainPaint out;
    out.page = page;
    out.ops.push_back(gui::FillRect{Rect{0, 0, width, height}, 0x070B14});
    Painter p(out.ops, scale);
    paint_header(p, out.ops, in, scale, fonts, icon);
    if (host_tab)
        paint_host_tab(p, in, fonts);
    else
        paint_viewer_tab(p, in, scale, fonts, out);
    return out;
}

const HitRegion* hit_test(const std::vector<HitRegion>& regions, int32_t x, int32_t y) {
    for (const HitRegion& r : regions)
        if (r.rect.left <= x && x <= r.rect.right && r.rect.top <= y && y <= r.rect.bottom) return &r;
    return nullptr;
}

gui::DrawList draw_main_button(const ButtonLook& b, float s, const MainFonts& fonts) {
    ButtonColors c = button_colors(b);
    gui::DrawList ops;
    ops.push_back(gui::FillRect{b.rect, corner_color(b.id)});
    Color fill = b.disabled ? 0x1E293B : b.pressed ? 0x0EA5E9 : c.fill;
    ops.push_back(gui::RoundRect{b.rect, scale_length(10, s), fill, c.border});
    bool small = b.id == IDC_UNLINK || b.id == IDC_DISCONNECT || b.id == IDC_REFRESH_HOSTS;
    int32_t inset = scale_length(6, s);
    ops.push_back(gui::Text{Rect{b.rect.left + inset, b.rect.top, b.rect.right - inset, b.rect.bottom}, b.text,
                            small ? fonts.small_font : fonts.body_font, b.disabled ? 0x64748B : c.text, kCentredLine});
    return ops;
}

bool started_from_temporary_folder(const std::string& executable_path) {
    std::string lower = executable_path;
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    for (const char* fragment : {"\\appdata\\local\\temp\\", "\\windows\\temp\\", ".zip\\"})
        if (lower.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace mirovex
