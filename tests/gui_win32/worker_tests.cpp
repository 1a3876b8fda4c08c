// The GUI worker's commands that need no server, the session cut and the
// refresher's change rule.
#include "gui_test_support.h"
#include "gui_win32/gui_refresher.h"
#include "gui_win32/gui_worker.h"
#include "gui_win32/standalone_gui.h"
#include "identity/pin.h"
#include "../identity/temp_store.h"
#include "signaling/scripted_server.h"

namespace mirovex::testing {
namespace {

using namespace std::chrono_literals;

// A store whose saves fail: its folder cannot exist.
HostStateStore unsavable_store() { return HostStateStore("/proc/mirovex-none/vault.dpapi", TempStore::base_record()); }

void give_pin_material(HostStateStore& store) {
    try {
        store.update([](HostPersistedState& s) {
            s.pinSaltBase64 = "c2FsdA==";
            s.pinStoredKeyBase64 = "a2V5";
        });
    } catch (const std::exception&) {
        // The in-memory change stands when the save fails.
    }
}

class WorkerTest : public ::testing::Test {
protected:
    void run(GuiCommand command, AppContext on = nullptr) {
        AppContext c = on ? on : ctx;
        block_on(rt, [&]() -> Task<> { co_await run_gui_command(command, c, model, 0); });
    }
    GuiModel now() { return *model->copy(); }

    TempStore temp;
    Runtime rt{2};
    AppContext ctx = new_app_context(temp.store());
    GuiModelPtr model = std::make_shared<SharedGuiModel>(GuiModel{});
};

TEST_F(WorkerTest, SaveNameAndPin) {
    // No PIN yet and the PIN box empty: the refusal in red, the name saved anyway.
    run(SaveNameAndPin{" 새 이름 ", ""});
    EXPECT_EQ(now().notice, "비밀번호는 숫자 6자리로 입력해 주세요.");
    EXPECT_TRUE(now().notice_is_error);
    EXPECT_EQ(temp.saved().deviceName, "새 이름");
    EXPECT_EQ(now().device_name, "새 이름");

    run(SaveNameAndPin{"", "123456"});
    EXPECT_EQ(now().notice, "✓ 6자리 비밀번호가 이 PC에 안전하게 저장되었습니다.");
    EXPECT_FALSE(now().notice_is_error);
    EXPECT_TRUE(now().pin_set);

    // PIN set, both boxes empty: nothing is stored, the name notice is shown.
    uint64_t before = std::filesystem::last_write_time(temp.vault()).time_since_epoch().count();
    run(SaveNameAndPin{"  ", ""});
    EXPECT_EQ(now().notice, "컴퓨터 이름이 저장되었습니다.");
    EXPECT_FALSE(now().notice_is_error);
    EXPECT_EQ(std::filesystem::last_write_time(temp.vault()).time_since_epoch().count(), before);
    EXPECT_EQ(temp.saved().deviceName, "새 이름");

    run(SaveNameAndPin{"서재", ""});
    EXPECT_EQ(now().notice, "컴퓨터 이름이 저장되었습니다.");
    EXPECT_EQ(temp.saved().deviceName, "서재");
}

TEST_F(WorkerTest, FailedSavesAreReportedInRed) {
    HostStateStore broken = unsavable_store();
    give_pin_material(broken);
    AppContext failing = new_app_context(broken);
    run(SaveNameAndPin{"서재", ""}, failing);
    ASSERT_TRUE(now().notice);
    EXPECT_NE(*now().notice, "컴퓨터 이름이 저장되었습니다.");
    EXPECT_TRUE(now().notice_is_error);

    try {
        broken.update([](HostPersistedState& s) {
            s.accessToken = "token";
            s.displayName = "김민수";
        });
    } catch (const std::exception&) {
    }
    run(UnlinkAccount{}, failing);
    EXPECT_NE(now().notice, "이 PC의 계정 연동이 해제되었습니다.");
    EXPECT_TRUE(now().notice_is_error);
    // The window, the record in memory (which the refresher and the host
    // read) and the vault all still hold the account.
    EXPECT_EQ(now().display_name, "김민수");
    EXPECT_EQ(broken.snapshot().accessToken, "token");
    EXPECT_EQ(broken.snapshot().displayName, "김민수");

    // The working store unlinks.
    temp.edit([](HostPersistedState& s) {
        s.accessToken = "token";
        s.displayName = "김민수";
    });
    model->with([](GuiModel& m) {
        m.display_name = "김민수";
        m.hosts.push_back(RemoteHostEntry{});
    });
    run(UnlinkAccount{});
    EXPECT_EQ(now().notice, "이 PC의 계정 연동이 해제되었습니다.");
    EXPECT_FALSE(now().notice_is_error);
    EXPECT_FALSE(now().display_name);
    EXPECT_TRUE(now().hosts.empty());
    EXPECT_FALSE(temp.saved().accessToken);
}

TEST_F(WorkerTest, BlankRegistrationCodeIsRefusedWithoutARequest) {
    run(RegisterCode{" \t ", "PC"});
    EXPECT_EQ(now().notice, "스마트폰·Mac 앱에서 발급한 등록 코드(BM-...)를 입력해 주세요.");
    EXPECT_TRUE(now().notice_is_error);
    EXPECT_FALSE(now().auth_busy);
}

TEST(ProviderLabel, ExactNames) {
    EXPECT_EQ(provider_label("google"), "Google");
    EXPECT_EQ(provider_label("kakao"), "카카오");
    EXPECT_EQ(provider_label("apple"), "Apple");
    EXPECT_EQ(provider_label("Google"), "계정");
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST_F(WorkerTest, CutReportsSuccessOnlyOnceTheSessionHasEnded) {
    // Nothing runs: the cut is done at once.
    auto quick = std::make_shared<WorkerRuntime>(rt.io().get_executor(), ctx, model, 0);
    quick->cut_remote_session();
    ASSERT_TRUE(wait_for([&] { return now().notice.has_value(); }, 5s));
    EXPECT_EQ(now().notice, "진행 중이던 원격 화면 연결을 즉시 끊었습니다.");

    // A session whose gateway misses the first two raises.
    set_host_status(ctx, true, true, "폰", "폰 기기에서 원격 화면 연결 중");
    model->with([](GuiModel& m) {
        m.notice.reset();
        m.remote_active = true;
    });
    std::atomic<int> raises_seen{0};
    spawn_detached(rt, [&, c = ctx]() -> Task<> {
        while (raises_seen < 3)
            if (co_await c->cut_session.wait_for(2s)) ++raises_seen;
        co_await sleep_for(100ms);
        set_host_status(c, true, false, std::nullopt, "대기 중");
    });
    auto patient = std::make_shared<WorkerRuntime>(rt.io().get_executor(), ctx, model, 0, CutTiming{10s, 30ms});
    std::weak_ptr<WorkerRuntime> owner = patient;
    patient->cut_remote_session();
    patient.reset();  // the worker lets go first: the running cut keeps it
    EXPECT_FALSE(owner.expired());
    ASSERT_TRUE(wait_for([&] { return now().notice.has_value(); }, 10s));
    EXPECT_FALSE(get_host_status(ctx).remote_active);
    EXPECT_EQ(raises_seen.load(), 3);
    EXPECT_EQ(now().notice, "진행 중이던 원격 화면 연결을 즉시 끊었습니다.");
    EXPECT_FALSE(now().remote_active);
    EXPECT_TRUE(wait_for([&] { return owner.expired(); }, 5s)) << "released once the cut has ended";

    // A session that does not end: the cut gives up and says so.
    set_host_status(ctx, true, true, "폰", "폰 기기에서 원격 화면 연결 중");
    model->with([](GuiModel& m) {
        m.notice.reset();
        m.remote_active = true;
    });
    auto stuck = std::make_shared<WorkerRuntime>(rt.io().get_executor(), ctx, model, 0, CutTiming{300ms, 30ms});
    auto start = std::chrono::steady_clock::now();
    stuck->cut_remote_session();
    ASSERT_TRUE(wait_for([&] { return now().notice.has_value(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(now().notice, "원격 연결을 끊지 못했습니다. 잠시 후 다시 시도해 주세요.");
    EXPECT_TRUE(now().notice_is_error);
    EXPECT_TRUE(now().remote_active);
}

// Counts WM_APP_MODEL_CHANGED.
struct CountingWindow : gui::WindowProc {
    int* posts;
    explicit CountingWindow(int* p) : posts(p) {}
    void on_create(gui::WindowHandle) override {}
    std::optional<gui::DrawList> on_paint(int32_t, int32_t) override { return std::nullopt; }
    gui::DrawList on_draw_item(const gui::DrawItem&) override { return {}; }
    std::optional<gui::EditColors> on_edit_colors() override { return std::nullopt; }
    std::optional<intptr_t> on_message(uint32_t message, uintptr_t, intptr_t) override {
        if (message == WM_APP_MODEL_CHANGED) ++*posts;
        return 0;
    }
    void on_destroy() override {}
};

TEST_F(WorkerTest, RefresherPublishesOnlyChanges) {
    int posts = 0;
    gui::register_window_class("MirovexCountingWindow", 0);
    gui::WindowHandle window =
        gui::create_window({"MirovexCountingWindow", "", 0, 0, 0, 10, 10}, std::make_unique<CountingWindow>(&posts));
    model->with([](GuiModel& m) { m.status_text = "시작"; });
    spawn_detached(rt, [&]() -> Task<> { co_await refresh_gui_model(ctx, temp.store(), model, window, 20ms); });
    // The first tick publishes at once.
    ASSERT_TRUE(standin::pump_until([&] { return posts == 1; }, 5s));
    EXPECT_EQ(now().status_text, "초기화 중...");

    // Only the viewer's name changes: nothing is published.
    set_host_status(ctx, false, false, "폰", "초기화 중...");
    standin::pump_until([] { return false; }, 300ms);
    EXPECT_EQ(posts, 1);

    // An empty text updates the flags and keeps the line.
    set_host_status(ctx, true, false, std::nullopt, "");
    ASSERT_TRUE(standin::pump_until([&] { return posts == 2; }, 5s));
    EXPECT_TRUE(now().online);
    EXPECT_EQ(now().status_text, "초기화 중...");
    standin::pump_until([] { return false; }, 200ms);
    EXPECT_EQ(posts, 2);
    rt.shutdown();
    gui::destroy_window(window);
}

// Three refreshers with a short tick against one server: the full account's
// list is reloaded every 34th tick, without any click; no account and a
// host-only link make no request.
TEST_F(WorkerTest, RefresherReloadsTheDeviceListPeriodically) {
    ScriptedServer server([](const ScriptedServer::Request&) {
        return ScriptedServer::Reply{200, R"({"ok":true,"hosts":[{"deviceId":"n","deviceName":"새 노트북","isOnline":true}]})"};
    });
    auto record = [&](const char* token, bool host_only) {
        HostPersistedState s = TempStore::base_record();
        s.serverHttpBase = server.base();
        if (token) s.accessToken = token;
        s.authIsHostOnly = host_only;
        return s;
    };
    struct Refresher {
        HostStateStore store;
        GuiModelPtr model = std::make_shared<SharedGuiModel>(GuiModel{});
    };
    std::vector<Refresher> refreshers;
    refreshers.push_back({HostStateStore(temp.vault().parent_path() / "full.dpapi", record("tok-full", false))});
    refreshers.push_back({HostStateStore(temp.vault().parent_path() / "none.dpapi", record(nullptr, false))});
    refreshers.push_back({HostStateStore(temp.vault().parent_path() / "host.dpapi", record("tok-host", true))});
    for (Refresher& r : refreshers) {
        AppContext c = new_app_context(r.store);
        spawn_detached(rt, [c, r]() -> Task<> { co_await refresh_gui_model(c, r.store, r.model, 0, 10ms); });
    }
    auto requests = [&] { return server.requests().size(); };
    // 34 ticks of 10 ms between reloads: three reloads take at least a second.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return requests() >= 3; }, 30s)) << requests();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * 34 * 10ms - 50ms);
    for (const auto& r : server.requests()) EXPECT_EQ(r.authorization, "Bearer tok-full");
    ASSERT_EQ(refreshers[0].model->copy()->hosts.size(), 1u);
    EXPECT_EQ(refreshers[0].model->copy()->hosts[0].deviceName, "새 노트북");
    EXPECT_TRUE(refreshers[1].model->copy()->hosts.empty());
    EXPECT_TRUE(refreshers[2].model->copy()->hosts.empty());
    rt.shutdown();
}

}  // namespace
}  // namespace mirovex::testing

namespace mirovex::testing {
namespace {

TEST(WorkerThread, ReleasesEverythingOnceTheChannelCloses) {
    TempStore temp;
    auto model = std::make_shared<SharedGuiModel>(GuiModel{});
    auto [sender, receiver] = GuiCommandChannel::create();
    { GuiCommandChannel::Sender last = std::move(sender); }
    run_gui_worker_thread(std::move(receiver), temp.store(), model, 0);
    EXPECT_EQ(model->copy()->runtime, nullptr);
    EXPECT_EQ(model->copy()->app_context, nullptr);
    EXPECT_EQ(model.use_count(), 1) << "nothing the worker made still holds the model";
}

TEST(WorkerThread, RunsACutAskedForBeforeItWasReady) {
    TempStore temp;
    GuiModel start;
    start.cut_requested = true;
    start.remote_active = true;
    auto model = std::make_shared<SharedGuiModel>(start);
    auto [sender, receiver] = GuiCommandChannel::create();
    std::thread worker([&, rx = std::move(receiver)]() mutable {
        run_gui_worker_thread(std::move(rx), temp.store(), model, 0);
    });
    bool shown = wait_for([&] { return model->copy()->notice.has_value(); }, 10s);
    { GuiCommandChannel::Sender last = std::move(sender); }
    worker.join();
    ASSERT_TRUE(shown);
    GuiModel m = *model->copy();
    EXPECT_EQ(m.notice, "진행 중이던 원격 화면 연결을 즉시 끊었습니다.");
    EXPECT_FALSE(m.remote_active);
    EXPECT_FALSE(m.cut_requested);
}

// Sessions that end on Close after a while, and one that never reads its
// commands: close_all only sends, the caller's wait sees each end.
TEST(ViewerSessions, CloseAllSendsCloseToEachSessionWithoutWaiting) {
    Runtime rt(2);
    auto sessions = std::make_shared<ViewerSessions>();
    std::atomic<int> closes{0};
    for (int i = 0; i < 2; ++i) {
        viewer::ViewerCommandChannel commands(rt.io().get_executor());
        spawn_detached(rt, [&, commands, token = sessions->track(commands)]() mutable -> Task<> {
            std::shared_ptr<void> mine = std::move(token);
            for (;;) {
                auto next = commands.receive();
                std::optional<viewer::ViewerCommand> c = co_await std::move(next);
                if (c && std::holds_alternative<viewer::Close>(*c)) break;
            }
            ++closes;
            co_await sleep_for(200ms);  // the hang-up's flush
        });
    }
    EXPECT_EQ(sessions->running(), 2u);
    auto start = std::chrono::steady_clock::now();
    sessions->close_all();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_TRUE(wait_for([&] { return sessions->running() == 0; }, 10s));
    EXPECT_EQ(closes.load(), 2);

    std::shared_ptr<void> deaf = sessions->track(viewer::ViewerCommandChannel(rt.io().get_executor()));
    sessions->close_all();
    EXPECT_EQ(sessions->running(), 1u);
    deaf.reset();
    EXPECT_EQ(sessions->running(), 0u);
    rt.shutdown();
}

// The program's end: every shown top-level window leaves the screen, and the
// waits that follow keep dispatching messages, a late quit request included,
// until their condition holds or their limit passes.
TEST(TheEnd, HidesEveryWindowAndItsWaitsKeepDispatching) {
    int posts = 0;
    gui::register_window_class("MirovexCountingWindow", 0);
    gui::WindowHandle shown[2], hidden;
    for (gui::WindowHandle& w : shown)
        w = gui::create_window({"MirovexCountingWindow", "", gui::kWsVisible, 0, 0, 10, 10},
                               std::make_unique<CountingWindow>(&posts));
    hidden = gui::create_window({"MirovexCountingWindow", "", 0, 0, 0, 10, 10}, std::make_unique<CountingWindow>(&posts));
    gui::hide_thread_windows();
    for (gui::WindowHandle w : {shown[0], shown[1], hidden}) {
        EXPECT_TRUE(standin::exists(w));
        EXPECT_FALSE(standin::is_visible(w));
    }

    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        gui::post_message(shown[1], WM_APP_MODEL_CHANGED, 0, 0);
    });
    EXPECT_TRUE(gui::pump_messages_until([&] { return posts == 1; }, 5s));
    poster.join();

    gui::post_quit_message(0);
    gui::post_message(shown[0], WM_APP_MODEL_CHANGED, 0, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(gui::pump_messages_until([] { return false; }, 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(posts, 2);
    for (gui::WindowHandle w : {shown[0], shown[1], hidden}) gui::destroy_window(w);
}

TEST(StartModel, FromTheRecord) {
    struct Case {
        bool token, host_only, pin;
        bool host_tab;
        const char* status;
    };
    const char* connecting = "온라인 대기 서버에 연결하는 중...";
    const char* link_first = "비밀번호와 계정을 연결하면 원격 허용 및 다른 PC 제어가 활성화됩니다";
    for (const Case& c : {Case{true, false, true, false, connecting}, Case{true, true, true, true, connecting},
                          Case{true, false, false, true, link_first}, Case{false, false, true, true, link_first}}) {
        HostPersistedState s = TempStore::base_record();
        if (c.token) s.accessToken = "token";
        s.authIsHostOnly = c.host_only;
        if (c.pin) {
            s.pinSaltBase64 = "c2FsdA==";
            s.pinVerifierBase64 = "dmVy";  // the legacy verifier counts too
        }
        EXPECT_EQ(opens_on_host_tab(s), c.host_tab);
        GuiModel m = initial_gui_model(s, false, true);
        EXPECT_EQ(m.status_text, c.status);
        EXPECT_EQ(m.pin_set, c.pin);
        EXPECT_TRUE(m.autostart_enabled);
        EXPECT_FALSE(m.notice);
    }
    GuiModel temp = initial_gui_model(TempStore::base_record(), true, false);
    EXPECT_EQ(temp.notice, "압축 파일 안에서 임시 실행 중입니다. 바탕화면이나 폴더에 압축을 푼 뒤 실행해 주세요.");
    EXPECT_TRUE(temp.notice_is_error);
    EXPECT_TRUE(temp.autostart_blocked);
}

}  // namespace
}  // namespace mirovex::testing
