#pragma once

#include <QString>
#include <cstdint>
#include <memory>

// Posts a notice to a top-level window found by its exact title, without waiting for the
// window to handle it. On X11 the notice is a
// ClientMessage of format 32, type atom NORVA_DUDAZUR_NOTICE, data (message, wParam,
// lParam). Without a display no window is ever found.
class CompanionNotifier {
public:
    virtual ~CompanionNotifier() = default;
    // Id of a window whose title is exactly `title`, or 0 when there is none.
    virtual std::uint32_t FindWindow(const QString& title) = 0;
    // Queues the message for the window; returns at once; the result is not examined.
    virtual void PostMessage(std::uint32_t window, std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam) = 0;
};

// The X11 (xcb) notifier of the running program: connects to $DISPLAY lazily and again
// after the display went away; finds nothing when there is no display.
std::unique_ptr<CompanionNotifier> MakeX11CompanionNotifier();
