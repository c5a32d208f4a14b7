#include "platform/CompanionNotifier.h"

#include <QByteArray>
#include <QHash>

#include <chrono>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

// A display that went away turns our next write into SIGPIPE, which would end the relay.
// The signal is held back while we talk to the server and swallowed if it came.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard()
    {
        if (!alreadyPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec now{0, 0};
                sigtimedwait(&pipe_, nullptr, &now);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool alreadyPending_ = false;
};

class X11CompanionNotifier final : public CompanionNotifier {
public:
    ~X11CompanionNotifier() override
    {
        Flush();
        Disconnect();
    }

    explicit X11CompanionNotifier(int searchGapMs) : searchGapMs_(searchGapMs) {}

    std::uint32_t FindWindow(const QString& title) override
    {
        // Once per registration: the common answers need no word to the server, and so no
        // guard (four system calls). Without a display there is nothing to ask. The window
        // found before is watched: while the server has told us of no change to its names
        // and it is not destroyed, it still carries the title (reading those events cannot
        // raise SIGPIPE).
        if (!conn_ && !DisplayNamed())
            return 0;
        if (conn_) {
            TakeEvents();
            const auto it = kept_.constFind(title);
            if (!xcb_connection_has_error(conn_) && it != kept_.cend() && it->window != XCB_WINDOW_NONE && !it->stale)
                return it->window;
        }

        SigpipeGuard guard;
        if (!Connect())
            return 0;

        const Title wanted = TitleOf(title);
        Kept& kept = kept_[title];
        // The window found before is watched; unchanged, it was the answer above. After a
        // change of its names one request tells whether the title is still this one.
        if (kept.window != XCB_WINDOW_NONE) {
            if (StillTitled(kept.window, wanted)) {
                kept.stale = false;
                TakeEvents();
                return kept.window;
            }
            Forget(kept);
        }
        if (!MaySearch(kept)) {
            TakeEvents();
            return 0;
        }
        kept.searched = true;
        kept.searchedAtMs = NowMs();
        kept.walk = walk_;
        if (const xcb_window_t hit = Search(wanted)) {
            // Watched first, then read once more: a rename between the search and the
            // watch shows in that reply, one after it arrives as an event.
            kept.window = hit;
            kept.stale = false;
            Watch(hit);
            if (!StillTitled(hit, wanted))
                Forget(kept);
        }
        TakeEvents();
        return kept.window;
    }

    void BeginWalk() override
    {
        ++walk_;
        inWalk_ = true;
    }

    void EndWalk() override { inWalk_ = false; }

    void PostMessage(std::uint32_t window, std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam) override
    {
        if (window == 0)
            return;
        // The lookup just before has read the socket; a connection known to be broken, or
        // none, is made anew, which talks to the server and so needs the guard.
        if (!conn_ || xcb_connection_has_error(conn_)) {
            SigpipeGuard guard;
            if (!Connect())
                return;
        }

        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = noticeAtom_;
        event.data.data32[0] = msg;
        event.data.data32[1] = wParam;
        event.data.data32[2] = lParam;
        // Empty event mask: the event goes to the client that created the window.
        // Unchecked: an error (the window is gone) is not waited for; TakeEvents discards it.
        // It stays in the connection's buffer until Flush. That buffer (16 KB) would write
        // by itself once full, without the guard: sent before it can fill.
        xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        if (++queued_ >= kMaxQueued)
            Flush();
    }

    void Flush() override
    {
        if (!conn_ || queued_ == 0)
            return;
        queued_ = 0;
        SigpipeGuard guard;
        xcb_flush(conn_);
        TakeEvents();
    }

private:
    // A title in the encodings a window may carry it in.
    struct Title {
        QByteArray utf8;
        // ICCCM's STRING is Latin-1; only titles that fit in it can match a STRING name.
        QByteArray latin1;
        bool latin1Fits = true;
    };

    // What is known of one title: the window that had it, and when it was last searched.
    struct Kept {
        xcb_window_t window = XCB_WINDOW_NONE;
        // The server reported a change of the window's names since its title was read.
        bool stale = false;
        bool searched = false;
        qint64 searchedAtMs = 0;
        quint64 walk = 0;
    };

    static Title TitleOf(const QString& title)
    {
        Title t;
        t.utf8 = title.toUtf8();
        for (QChar ch : title) {
            if (ch.unicode() > 0xFF) {
                t.latin1Fits = false;
                break;
            }
        }
        if (t.latin1Fits)
            t.latin1 = title.toLatin1();
        return t;
    }

    static qint64 NowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // The full search is the costly part on a desktop with many windows: once per walk,
    // and outside walks once per gap.
    bool MaySearch(const Kept& kept) const
    {
        if (!kept.searched)
            return true;
        if (inWalk_)
            return kept.walk != walk_;
        return NowMs() - kept.searchedAtMs >= searchGapMs_;
    }

    // Words of a name property worth reading: room for the title and a NUL; a name that
    // does not fit cannot be it.
    static std::uint32_t NameLongs(const Title& t) { return std::uint32_t(t.utf8.size() / 4 + 2); }

    // Whether the window is still there and still carries the title: one request for
    // a window with _NET_WM_NAME, a second one only for a window named by WM_NAME alone.
    bool StillTitled(xcb_window_t window, const Title& t)
    {
        xcb_get_property_reply_t* net = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, netWmName_, utf8String_, 0, NameLongs(t)), nullptr);
        if (!net)
            return false; // the window is gone
        if (HasNetName(net)) {
            const bool same = NetNameIs(net, t);
            std::free(net);
            return same;
        }
        std::free(net);
        xcb_get_property_reply_t* wm = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, NameLongs(t)),
            nullptr);
        const bool same = wm && WmNameIs(wm, t);
        std::free(wm);
        return same;
    }

    // The full search: the window manager's client list, then the whole tree.
    xcb_window_t Search(const Title& t)
    {
        // The window manager's client list answers at once for a shown window, which the
        // manager has moved below a frame of its own.
        std::vector<xcb_window_t> candidates;
        if (ClientList(candidates)) {
            if (const xcb_window_t hit = FirstTitled(candidates, t))
                return hit;
        }

        // No manager, one without that list, or a hidden window, which no manager lists but
        // which counts all the same: walk the whole tree, level by level.
        std::vector<xcb_window_t> level{root_};
        while (!level.empty()) {
            std::vector<xcb_query_tree_cookie_t> cookies;
            cookies.reserve(level.size());
            for (xcb_window_t w : level)
                cookies.push_back(xcb_query_tree(conn_, w));
            std::vector<xcb_window_t> next;
            for (auto cookie : cookies) {
                xcb_query_tree_reply_t* reply = xcb_query_tree_reply(conn_, cookie, nullptr);
                if (!reply)
                    continue;
                const xcb_window_t* kids = xcb_query_tree_children(reply);
                next.insert(next.end(), kids, kids + xcb_query_tree_children_length(reply));
                std::free(reply);
            }
            if (next.empty())
                break;
            if (const xcb_window_t hit = FirstTitled(next, t))
                return hit;
            level = std::move(next);
        }
        return XCB_WINDOW_NONE;
    }

    bool Connect()
    {
        if (conn_) {
            TakeEvents(); // reads the socket, so a display that went away shows up here
            if (!xcb_connection_has_error(conn_))
                return true;
            Disconnect();
        }
        if (!DisplayNamed())
            return false;
        const char* display = std::getenv("DISPLAY");

        int screenNumber = 0;
        xcb_connection_t* conn = xcb_connect(display, &screenNumber);
        if (!conn || xcb_connection_has_error(conn)) {
            if (conn)
                xcb_disconnect(conn);
            return false;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(conn);
            return false;
        }
        conn_ = conn;
        root_ = it.data->root;
        // Windows of an earlier connection (perhaps another server) mean nothing here.
        kept_.clear();

        const char* names[] = {"NORVA_DUDAZUR_NOTICE", "_NET_WM_NAME", "UTF8_STRING", "_NET_CLIENT_LIST",
                               "_NET_SUPPORTING_WM_CHECK"};
        xcb_atom_t* atoms[] = {&noticeAtom_, &netWmName_, &utf8String_, &netClientList_, &netSupportingWmCheck_};
        xcb_intern_atom_cookie_t cookies[std::size(names)];
        for (std::size_t i = 0; i < std::size(names); ++i)
            cookies[i] = xcb_intern_atom(conn_, 0, std::uint16_t(std::strlen(names[i])), names[i]);
        bool ok = true;
        for (std::size_t i = 0; i < std::size(names); ++i) {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn_, cookies[i], nullptr);
            ok = ok && reply;
            *atoms[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            std::free(reply);
        }
        if (!ok) {
            Disconnect();
            return false;
        }
        return true;
    }

    void Disconnect()
    {
        if (conn_)
            xcb_disconnect(conn_);
        conn_ = nullptr;
        queued_ = 0;
        root_ = XCB_WINDOW_NONE;
    }

    static bool DisplayNamed()
    {
        const char* display = std::getenv("DISPLAY");
        return display && *display;
    }

    // Reads what the server has sent without asking it anything: name changes and the end
    // of the watched windows, and errors of unchecked requests, which left alone would
    // pile up in the connection for the life of the relay.
    void TakeEvents()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            switch (event->response_type & 0x7f) {
            case XCB_DESTROY_NOTIFY: {
                const xcb_window_t gone = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window;
                for (Kept& kept : kept_) {
                    if (kept.window == gone)
                        kept.window = XCB_WINDOW_NONE;
                }
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
                if (change->atom == netWmName_ || change->atom == XCB_ATOM_WM_NAME) {
                    for (Kept& kept : kept_) {
                        if (kept.window == change->window)
                            kept.stale = true;
                    }
                }
                break;
            }
            default:
                break;
            }
            std::free(event);
        }
    }

    // Asks the server to tell us when the window's properties change or it is destroyed.
    // The mask is ours alone: the window's own client and others keep theirs.
    void Watch(xcb_window_t window)
    {
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn_, window, XCB_CW_EVENT_MASK, &mask);
    }

    // Drops the kept window, and stops watching it unless another title keeps it too.
    // Unchecked: the window may be gone already; TakeEvents discards the error.
    void Forget(Kept& kept)
    {
        const xcb_window_t window = kept.window;
        kept.window = XCB_WINDOW_NONE;
        kept.stale = false;
        if (window == XCB_WINDOW_NONE)
            return;
        for (const Kept& other : std::as_const(kept_)) {
            if (other.window == window)
                return;
        }
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(conn_, window, XCB_CW_EVENT_MASK, &none);
    }

    // Reads a one-value property; nullptr when it is missing or has more.
    xcb_get_property_reply_t* TakeProperty(xcb_get_property_cookie_t cookie)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(conn_, cookie, nullptr);
        if (reply && (reply->type == XCB_ATOM_NONE || reply->bytes_after > 0)) {
            std::free(reply);
            return nullptr;
        }
        return reply;
    }

    // The client list of a window manager that is really running: a manager announces
    // itself with a check window pointing at itself, so a list left on the root by a
    // manager that has gone is not trusted.
    bool ClientList(std::vector<xcb_window_t>& out)
    {
        auto checkCookie = xcb_get_property(conn_, 0, root_, netSupportingWmCheck_, XCB_ATOM_WINDOW, 0, 1);
        auto listCookie = xcb_get_property(conn_, 0, root_, netClientList_, XCB_ATOM_WINDOW, 0, 1u << 16);
        xcb_get_property_reply_t* check = TakeProperty(checkCookie);
        xcb_get_property_reply_t* list = xcb_get_property_reply(conn_, listCookie, nullptr);

        bool alive = false;
        if (check && check->format == 32 && xcb_get_property_value_length(check) >= 4) {
            const xcb_window_t wm = *static_cast<const xcb_window_t*>(xcb_get_property_value(check));
            xcb_get_property_reply_t* self =
                TakeProperty(xcb_get_property(conn_, 0, wm, netSupportingWmCheck_, XCB_ATOM_WINDOW, 0, 1));
            alive = self && self->format == 32 && xcb_get_property_value_length(self) >= 4
                && *static_cast<const xcb_window_t*>(xcb_get_property_value(self)) == wm;
            std::free(self);
        }
        const bool usable = alive && list && list->type == XCB_ATOM_WINDOW && list->format == 32;
        if (usable) {
            const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
            out.assign(ids, ids + xcb_get_property_value_length(list) / 4);
        }
        std::free(check);
        std::free(list);
        return usable;
    }

    // _NET_WM_NAME (UTF-8) wins when a window has it; otherwise WM_NAME, whose STRING type
    // is Latin-1 by the rules but often carries UTF-8 in practice, so either encoding of
    // the title matches. A trailing NUL that some clients store with the name is not part
    // of the title.
    bool HasNetName(const xcb_get_property_reply_t* net) const
    {
        return net && net->type == utf8String_ && net->format == 8;
    }
    static bool NetNameIs(xcb_get_property_reply_t* net, const Title& t)
    {
        return net->bytes_after == 0 && Value(net) == t.utf8;
    }
    bool WmNameIs(xcb_get_property_reply_t* wm, const Title& t) const
    {
        if (wm->type == XCB_ATOM_NONE || wm->format != 8 || wm->bytes_after != 0)
            return false;
        const QByteArray name = Value(wm);
        if (wm->type == utf8String_)
            return name == t.utf8;
        return name == t.utf8 || (t.latin1Fits && name == t.latin1);
    }

    // First of `windows` whose title is exactly the one looked for.
    xcb_window_t FirstTitled(const std::vector<xcb_window_t>& windows, const Title& t)
    {
        const std::uint32_t longs = NameLongs(t);
        std::vector<xcb_get_property_cookie_t> netNames, wmNames;
        netNames.reserve(windows.size());
        wmNames.reserve(windows.size());
        for (xcb_window_t w : windows) {
            netNames.push_back(xcb_get_property(conn_, 0, w, netWmName_, utf8String_, 0, longs));
            wmNames.push_back(xcb_get_property(conn_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, longs));
        }

        xcb_window_t hit = XCB_WINDOW_NONE;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            // Every reply is taken, even after a hit, so none is left behind in the queue.
            xcb_get_property_reply_t* net = xcb_get_property_reply(conn_, netNames[i], nullptr);
            xcb_get_property_reply_t* wm = xcb_get_property_reply(conn_, wmNames[i], nullptr);
            if (!hit && (HasNetName(net) ? NetNameIs(net, t) : (wm && WmNameIs(wm, t))))
                hit = windows[i];
            std::free(net);
            std::free(wm);
        }
        return hit;
    }

    static QByteArray Value(xcb_get_property_reply_t* reply)
    {
        QByteArray bytes(static_cast<const char*>(xcb_get_property_value(reply)),
                         xcb_get_property_value_length(reply));
        if (bytes.endsWith('\0'))
            bytes.chop(1);
        return bytes;
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t noticeAtom_ = XCB_ATOM_NONE;
    xcb_atom_t netWmName_ = XCB_ATOM_NONE;
    xcb_atom_t utf8String_ = XCB_ATOM_NONE;
    xcb_atom_t netClientList_ = XCB_ATOM_NONE;
    xcb_atom_t netSupportingWmCheck_ = XCB_ATOM_NONE;
    const int searchGapMs_;
    QHash<QString, Kept> kept_;
    // Notices in the connection's buffer, not yet written; 44 bytes each.
    int queued_ = 0;
    static constexpr int kMaxQueued = 64;
    quint64 walk_ = 0;
    bool inWalk_ = false;
};

} // namespace

std::unique_ptr<CompanionNotifier> MakeX11CompanionNotifier(int searchGapMs)
{
    return std::make_unique<X11CompanionNotifier>(searchGapMs);
}
