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
    // Queues the message for the window; returns at once; the result is not examined. The
    // message may wait for Flush (or the notifier's end): several then reach the display in
    // one write, which wakes its server once instead of once per message.
    virtual void PostMessage(std::uint32_t window, std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam) = 0;
    // Sends the messages queued so far, in the order they were posted.
    virtual void Flush() {}
    // A collection walk over the stations starts or ends. A notifier that keeps the window
    // it found may search again once per walk instead of once per registration.
    virtual void BeginWalk() {}
    virtual void EndWalk() {}
};

// Marks one collection walk for the notifier, ending it on every way out.
class CompanionWalk {
public:
    explicit CompanionWalk(CompanionNotifier& n) : n_(n) { n_.BeginWalk(); }
    ~CompanionWalk() { n_.EndWalk(); }
    CompanionWalk(const CompanionWalk&) = delete;
    CompanionWalk& operator=(const CompanionWalk&) = delete;

private:
    CompanionNotifier& n_;
};

// The X11 (xcb) notifier of the running program: connects to $DISPLAY lazily and again
// after the display went away; finds nothing when there is no display.
//
// A window found is kept and watched: the server reports changes of its names and its end
// as events, which each lookup and notice reads without a request. While none came, the
// kept window is the answer with no request at all; after a name change one property
// request tells whether it still carries the title. A window that is gone or renamed, or a
// title no window had, is searched for again (the client list, then the whole tree, two
// property requests per window) at most once per walk, and outside walks at most once per
// `searchGapMs` of the monotonic clock; in between the lookup finds nothing. A gap of 0
// searches on every lookup that the kept window does not answer.
std::unique_ptr<CompanionNotifier> MakeX11CompanionNotifier(int searchGapMs = 1000);
