#include "support/LinkX11.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace {

// A short-lived connection of the test's own, to look at the display.
class XLook {
public:
    explicit XLook(const QString& display) : conn_(xcb_connect(display.toUtf8().constData(), nullptr))
    {
        if (xcb_connection_has_error(conn_)) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
        }
    }
    ~XLook()
    {
        if (conn_)
            xcb_disconnect(conn_);
    }
    bool Ok() const { return conn_ != nullptr; }
    xcb_window_t Root() const { return xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root; }
    xcb_window_t Parent(xcb_window_t w) const
    {
        auto* r = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
        const xcb_window_t parent = r ? r->parent : xcb_window_t(XCB_WINDOW_NONE);
        std::free(r);
        return parent;
    }
    bool HasWindowManager() const
    {
        const char* name = "_NET_SUPPORTING_WM_CHECK";
        auto* a = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        if (!a)
            return false;
        auto* p = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, Root(), a->atom, XCB_ATOM_WINDOW, 0, 1),
                                         nullptr);
        const bool present = p && p->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(p) >= 4;
        std::free(p);
        std::free(a);
        return present;
    }

private:
    xcb_connection_t* conn_;
};

} // namespace

LinkXDisplay::LinkXDisplay() : server_(std::make_unique<XvfbServer>())
{
    ready_ = server_->Ready();
    display_ = server_->Display();
}

LinkXDisplay::~LinkXDisplay()
{
    windows_.clear();
    wm_.reset();
    server_.reset();
}

bool LinkXDisplay::StartWindowManager()
{
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (openbox.isEmpty() || !ready_)
        return false;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        env.insert(QString::fromLatin1(var), home_.path());
    wm_ = std::make_unique<ChildProcess>(openbox, QStringList{QStringLiteral("--sm-disable")}, env);
    if (!wm_->Started())
        return false;
    XLook x(display_);
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && !x.HasWindowManager())
        QThread::msleep(50);
    return x.HasWindowManager();
}

ChildProcess* LinkXDisplay::OpenWindow(const QString& title)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    windows_.push_back(std::make_unique<ChildProcess>(
        QStringLiteral(DUDAZUR_BINARY_DIR "/companion-window"),
        QStringList{QStringLiteral("--title"), title, QStringLiteral("--timeout"), QStringLiteral("120")}, env));
    const auto ready = windows_.back()->WaitLine(QStringLiteral("ready "), 10000);
    ids_.push_back(ready ? std::uint32_t(ready->mid(6).toUInt()) : 0u);
    return ready ? windows_.back().get() : nullptr;
}

bool LinkXDisplay::Framed(std::uint32_t window) const
{
    XLook x(display_);
    return x.Ok() && x.Parent(window) != x.Root() && x.Parent(window) != XCB_WINDOW_NONE;
}

std::uint32_t LinkXDisplay::WindowId(const ChildProcess* window) const
{
    for (std::size_t i = 0; i < windows_.size(); ++i)
        if (windows_[i].get() == window)
            return ids_[i];
    return 0;
}
