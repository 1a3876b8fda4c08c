#include "platform/input.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

namespace mirovex::platform {
namespace {

HDESK thread_desktop() { return GetThreadDesktop(GetCurrentThreadId()); }

bool is_open(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != 0;
}

// Each switch opens a new handle of the input desktop; the one the thread
// left must be closed, or every control message would leak one.
TEST(InputDesktop, SwitchClosesTheHandleTheThreadLeft) {
    const HDESK original = thread_desktop();
    for (int i = 0; i < 200; ++i) {
        const HDESK before = thread_desktop();
        ASSERT_TRUE(switch_to_input_desktop());
        const HDESK after = thread_desktop();
        ASSERT_NE(after, before);
        ASSERT_TRUE(is_open(after));
        if (before != original) {
            ASSERT_FALSE(is_open(before)) << "switch " << i;
        }
    }
    EXPECT_TRUE(is_open(original));
}

// A thread that ends goes back to the desktop it started on, which the
// process's other threads share, and releases its own handle. (Wine's server
// also closes a thread's desktop handle when the thread ends.)
TEST(InputDesktop, AThreadThatEndsLeavesTheSharedDesktopOpen) {
    const HDESK main_desktop = thread_desktop();
    HDESK original = nullptr, switched = nullptr;
    bool ok = false;
    std::thread worker([&] {
        original = thread_desktop();
        ok = switch_to_input_desktop() && switch_to_input_desktop();
        switched = thread_desktop();
    });
    worker.join();
    ASSERT_TRUE(ok);
    EXPECT_NE(switched, original);
    EXPECT_FALSE(is_open(switched));
    EXPECT_TRUE(is_open(original));
    EXPECT_EQ(thread_desktop(), main_desktop);
    EXPECT_TRUE(switch_to_input_desktop());
}

}  // namespace
}  // namespace mirovex::platform
