// many-windows: fills a display with ordinary top-level windows, as a desktop session with
// many programs open has them, so that a search of the window tree pays what it pays there.
//
//   many-windows [--count N] [--timeout SECONDS]
//
// Creates N windows (default 200) on $DISPLAY, each with a title of its own in
// _NET_WM_NAME (UTF8_STRING) and WM_NAME, every fourth one left unmapped (programs hidden
// in the notification area), prints "ready N" once the server has them all, and keeps them
// until SIGTERM or SIGINT or the time-out (default 600 s).
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

xcb_atom_t Intern(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

int main(int argc, char** argv)
{
    int count = 200;
    double timeout = 600;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--count" && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (arg == "--timeout" && i + 1 < argc) {
            timeout = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: many-windows [--count N] [--timeout SECONDS]\n");
            return 2;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal; // no SA_RESTART: the sleep below must end on the signal
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "many-windows: cannot open the display\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    const xcb_atom_t netWmName = Intern(c, "_NET_WM_NAME");
    const xcb_atom_t utf8String = Intern(c, "UTF8_STRING");

    for (int i = 0; i < count; ++i) {
        const xcb_window_t w = xcb_generate_id(c);
        const std::uint32_t values[] = {screen->white_pixel};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10 + i % 50, 10 + i % 40, 120, 60, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        const std::string title = "Document " + std::to_string(i + 1) + " - Editor";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netWmName, utf8String, 8, std::uint32_t(title.size()),
                            title.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            std::uint32_t(title.size()), title.data());
        if (i % 4 != 3)
            xcb_map_window(c, w);
    }
    // A round trip: once answered, the server holds every window.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "many-windows: the display went away\n");
        return 1;
    }
    std::printf("ready %d\n", count);
    std::fflush(stdout);

    for (double left = timeout; !g_stop && left > 0; left -= 0.2)
        usleep(200000);
    xcb_disconnect(c);
    return 0;
}
