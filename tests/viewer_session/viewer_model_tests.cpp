#include <gtest/gtest.h>

#include "viewer_session/viewer_model.h"

using namespace mirovex;
using namespace mirovex::viewer;

TEST(ViewerModel, NewWindowModelStartsPreparingAtFullHdWithMacShortcutsOnlyForMacHosts) {
    auto mac = make_viewer_ui_state("맥북", "macos");
    auto pc = make_viewer_ui_state("사무실 PC", "windows");
    auto m = mac->fields.lock();
    EXPECT_TRUE(m->mac_shortcuts);
    EXPECT_EQ(m->phase.index(), 0u);
    EXPECT_EQ(m->remote_width, 1920u);
    EXPECT_EQ(m->remote_height, 1080u);
    EXPECT_EQ(m->remaining_secs, 3600u);
    EXPECT_FALSE(pc->fields.lock()->mac_shortcuts);
    EXPECT_EQ(pc->fields.lock()->host_name, "사무실 PC");
}

TEST(ViewerModel, CommandChannelKeepsOrderAndEndsWhenClosed) {
    Runtime rt(1, 1);
    ViewerCommandChannel ch(rt.new_strand());
    EXPECT_TRUE(ch.send(SubmitPin{"123456"}));
    EXPECT_TRUE(ch.send(Close{}));
    std::vector<size_t> seen;
    block_on(rt, [&]() -> Task<> {
        for (int i = 0; i < 2; ++i) {
            auto c = co_await ch.receive();
            seen.push_back(c->index());
        }
        ch.close();
        auto none = co_await ch.receive();
        EXPECT_FALSE(none.has_value());
    });
    EXPECT_EQ(seen, (std::vector<size_t>{0, 4}));
    EXPECT_FALSE(ch.send(Close{}));
}
