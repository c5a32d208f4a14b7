// companion-window: a top-level X11 window with a given title that reports every
// NORVA_DUDAZUR_NOTICE it receives.
//
//   companion-window --title TEXT [--timeout SECONDS] [--wm-name-only] [--hidden]
//                    [--retitle TEXT]
//
// Prints "ready <window id>" once the window is mapped (under a window manager: once the
// manager has taken it), then "notice <msg> <wParam> <lParam>" per notice. Ends on
// SIGTERM, SIGINT or after the time-out (default 60 s), with exit code 0.
// The title goes into _NET_WM_NAME (UTF8_STRING) and WM_NAME; --wm-name-only leaves out
// _NET_WM_NAME and stores the title's UTF-8 bytes in WM_NAME typed STRING, as older
// programs do. --hidden never maps the window (like a program hidden in the notification
// area); "ready" follows once the server has the window. With --retitle, SIGUSR1 gives the
// window that title instead (in the same properties) and prints "retitled" once the
// server has it, as a program does that changes its title while running.
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_retitle = 0;

void OnSignal(int)
{
    g_stop = 1;
}

void OnRetitle(int)
{
    g_retitle = 1;
}

xcb_atom_t Intern(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

int Usage()
{
    std::fprintf(stderr, "usage: companion-window --title TEXT [--timeout SECONDS] [--wm-name-only] [--hidden]"
                         " [--retitle TEXT]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string title;
    std::string retitle;
    bool haveRetitle = false;
    bool haveTitle = false;
    bool wmNameOnly = false;
    bool hidden = false;
    double timeout = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--title" && i + 1 < argc) {
            title = argv[++i];
            haveTitle = true;
        } else if (arg == "--retitle" && i + 1 < argc) {
            retitle = argv[++i];
            haveRetitle = true;
        } else if (arg == "--timeout" && i + 1 < argc) {
            timeout = std::atof(argv[++i]);
        } else if (arg == "--hidden") {
            hidden = true;
        } else if (arg == "--wm-name-only") {
            wmNameOnly = true;
        } else {
            return Usage();
        }
    }
    if (!haveTitle)
        return Usage();

    struct sigaction sa {};
    sa.sa_handler = OnSignal; // no SA_RESTART: poll must return on the signal
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    struct sigaction re {};
    re.sa_handler = OnRetitle;
    sigaction(SIGUSR1, &re, nullptr);

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "companion-window: cannot open the display\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;

    const xcb_atom_t notice = Intern(c, "NORVA_DUDAZUR_NOTICE");
    const xcb_atom_t netWmName = Intern(c, "_NET_WM_NAME");
    const xcb_atom_t utf8String = Intern(c, "UTF8_STRING");

    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 200, 80, 1,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    auto setNames = [&](const std::string& text) {
        if (!wmNameOnly)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, netWmName, utf8String, 8,
                                std::uint32_t(text.size()), text.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                            wmNameOnly ? xcb_atom_t(XCB_ATOM_STRING) : utf8String, 8, std::uint32_t(text.size()),
                            text.data());
    };
    setNames(title);
    if (hidden) {
        // A round trip: once answered, the window and its names are in the server.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::printf("ready %u\n", unsigned(window));
        std::fflush(stdout);
    } else {
        xcb_map_window(c, window);
    }
    xcb_flush(c);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (!g_stop) {
        if (g_retitle) {
            g_retitle = 0;
            if (haveRetitle) {
                setNames(retitle);
                // A round trip: once answered, the server has the new names.
                std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                std::printf("retitled\n");
                std::fflush(stdout);
            }
        }
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const int type = event->response_type & 0x7f;
            if (type == XCB_MAP_NOTIFY) {
                std::printf("ready %u\n", unsigned(window));
                std::fflush(stdout);
            } else if (type == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == notice && message->format == 32) {
                    std::printf("notice %u %u %u\n", unsigned(message->data.data32[0]),
                                unsigned(message->data.data32[1]), unsigned(message->data.data32[2]));
                    std::fflush(stdout);
                }
            }
            std::free(event);
        }
        if (xcb_connection_has_error(c))
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (poll(&pfd, 1, int(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR)
            break;
    }
    xcb_disconnect(c);
    return 0;
}
