// The stand-in's synthetic desktop, behind platform/duplication.h and
// platform/screen_metrics.h. Its settings come from the environment when it
// is first used (and again after reset_synthetic_desktop):
//   MIROVEX_STANDIN_SCREEN_WIDTH, MIROVEX_STANDIN_SCREEN_HEIGHT
//       the desktop mode (default 1280 x 720)
//   MIROVEX_STANDIN_DESKTOP_FRAME_MS
//       time between picture changes (default 16; 0: the picture never
//       changes after the first frame, so later acquires time out)
//   MIROVEX_STANDIN_DESKTOP_SCRIPT
//       scripted steps, separated by ",", each optionally followed by "*N"
//       (N times in a row):
//         init_fail[=text]  the next open fails with the text
//                           (default "Access is denied. (0x80070005)")
//         frame             the next acquire behaves as by default: it waits
//                           for the next picture change (up to its time-out)
//         timeout           the next acquire waits its whole time-out and
//                           reports Timeout
//         access_lost       the next acquire reports AccessLost at once
//         error             the next acquire reports Error at once
//         map_fail          the next acquire gets a frame that cannot be mapped
//         size=WxH          the desktop mode changes to W x H when the step is
//                           reached; duplications of the old mode then report
//                           AccessLost
//       An open takes the init_fail steps at the head of the list, an acquire
//       its own kinds; size steps are taken by either. A call whose own kind
//       is not at the head acts by default and leaves the list as it is.
//
// The picture of frame n on a W x H mode, pixel (x, y), alpha 255:
//   y < H * 3 / 4: eight vertical bars, bar x * 8 / W, in the order white,
//     yellow, cyan, green, magenta, red, blue, black (each channel 0 or 255);
//   below: grey (128, 128, 128) with a white block of min(64, W) columns
//     starting at column (n * 8) % W, wrapping at the right edge.
// The picture handed out is the top-left part of the even size, with a row
// pitch of W * 4 rounded up to a multiple of 256 bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/screen_metrics.h"

namespace mirovex::platform::standin {

// Replaces the settings and the script and empties the journal (for tests);
// throws std::invalid_argument for a script it cannot read.
void configure_synthetic_desktop(uint32_t width, uint32_t height, std::chrono::milliseconds frame_interval,
                                 std::string_view script);
// Back to the environment's settings; the journal is emptied.
void reset_synthetic_desktop();

enum class DesktopEvent { OpenOk, OpenFailed, Frame, MapFailed, Timeout, AccessLost, Error, Closed };

struct DesktopJournalEntry {
    DesktopEvent event;
    std::chrono::steady_clock::time_point at;  // when the call returned
    uint32_t width, height;                    // picture size of the duplication (0 for a failed open)
};

// What the desktop did, oldest first (the last 4,096 entries).
std::vector<DesktopJournalEntry> desktop_journal();
// Duplications currently open.
int open_duplications();

struct Bgra {
    uint8_t b, g, r, a;
};
Bgra synthetic_pixel(uint64_t frame, uint32_t x, uint32_t y, uint32_t mode_width, uint32_t mode_height);

ScreenSize synthetic_desktop_size();

}  // namespace mirovex::platform::standin
