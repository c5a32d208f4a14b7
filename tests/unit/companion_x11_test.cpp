#include "platform/CompanionNotifier.h"
#include "support/XvfbServer.h"
#include "support/ChildProcess.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace {

const QString kCompanion = QStringLiteral(DUDAZUR_BINARY_DIR "/companion-window");
const QString kTitle = QStringLiteral("미세먼지 모니터링 시스템");

// A connection of the test's own, to look at what the server holds.
class XConnection {
public:
    explicit XConnection(const QString& display)
    {
        conn_ = xcb_connect(display.toUtf8().constData(), nullptr);
        if (xcb_connection_has_error(conn_)) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
        }
    }
    ~XConnection()
    {
        if (conn_)
            xcb_disconnect(conn_);
    }
    bool Ok() const { return conn_ != nullptr; }
    xcb_window_t Root() const { return xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root; }

    xcb_atom_t Atom(const char* name)
    {
        auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return atom;
    }
    // The WINDOW list in a property; nullopt when the property is not there.
    std::optional<std::vector<xcb_window_t>> Windows(xcb_window_t w, const char* property)
    {
        auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, Atom(property), XCB_ATOM_WINDOW, 0, 4096), nullptr);
        std::optional<std::vector<xcb_window_t>> out;
        if (r && r->type == XCB_ATOM_WINDOW) {
            const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
            out.emplace(ids, ids + xcb_get_property_value_length(r) / 4);
        }
        std::free(r);
        return out;
    }
    xcb_window_t Parent(xcb_window_t w)
    {
        auto* r = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
        const xcb_window_t parent = r ? r->parent : xcb_window_t(XCB_WINDOW_NONE);
        std::free(r);
        return parent;
    }

    // Gives another client's window a title, as a window manager or the program itself
    // may; once answered, the server has it.
    void SetTitle(xcb_window_t w, const QString& title)
    {
        const QByteArray utf8 = title.toUtf8();
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8,
                            std::uint32_t(utf8.size()), utf8.constData());
        Sync();
    }
    // While grabbed, the server answers no other client.
    void Grab()
    {
        xcb_grab_server(conn_);
        Sync();
    }
    void Ungrab()
    {
        xcb_ungrab_server(conn_);
        Sync();
    }
    void Sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    // Maps a window of ours and waits until a window manager has put it in a frame. A map
    // that meets the manager half started can be lost, so it is repeated now and then.
    bool FramedByManager()
    {
        const xcb_window_t w = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, Root(), 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        QDeadlineTimer deadline(10000);
        bool framed = false;
        while (!framed && !deadline.hasExpired()) {
            xcb_unmap_window(conn_, w);
            xcb_map_window(conn_, w);
            xcb_flush(conn_);
            QDeadlineTimer again(500);
            while (!(framed = Parent(w) != Root()) && !again.hasExpired())
                QThread::msleep(20);
        }
        xcb_destroy_window(conn_, w);
        xcb_flush(conn_);
        return framed;
    }

private:
    xcb_connection_t* conn_ = nullptr;
};


// Sets $DISPLAY of the test process, where the notifier looks for it, for one scope.
class DisplayVariable {
public:
    explicit DisplayVariable(const QString* display)
        : had_(qEnvironmentVariableIsSet("DISPLAY"))
        , saved_(qgetenv("DISPLAY"))
    {
        Set(display);
    }
    ~DisplayVariable() { had_ ? void(qputenv("DISPLAY", saved_)) : void(qunsetenv("DISPLAY")); }
    static void Set(const QString* display)
    {
        display ? void(qputenv("DISPLAY", display->toUtf8())) : void(qunsetenv("DISPLAY"));
    }

private:
    bool had_;
    QByteArray saved_;
};

class CompanionX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            << "Xvfb is needed (Debian package xvfb)";
        ASSERT_TRUE(QFileInfo(kCompanion).isExecutable()) << "build the target companion-window: " << kCompanion.toStdString();
        server_ = std::make_unique<XvfbServer>();
        ASSERT_TRUE(server_->Ready()) << "the private X server did not come up";
        display_ = std::make_unique<DisplayVariable>(&server_->Display());
    }
    void TearDown() override
    {
        windows_.clear();
        wm_.reset();
        display_.reset();
        server_.reset();
    }

    struct Window {
        ChildProcess* process;
        xcb_window_t id;
    };
    Window OpenWindow(const QString& title, QStringList extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), server_->Display());
        windows_.push_back(std::make_unique<ChildProcess>(
            kCompanion, QStringList{QStringLiteral("--title"), title, QStringLiteral("--timeout"), QStringLiteral("120")} + extra,
            env));
        ChildProcess* child = windows_.back().get();
        const auto ready = child->WaitLine(QStringLiteral("ready "), 10000);
        EXPECT_TRUE(ready) << "companion-window did not come up: " << title.toStdString();
        return {child, ready ? xcb_window_t(ready->mid(6).toUInt()) : xcb_window_t(0)};
    }

    void StartWindowManager()
    {
        const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        ASSERT_FALSE(openbox.isEmpty()) << "openbox is needed (Debian package openbox)";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), server_->Display());
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
            env.insert(QString::fromLatin1(var), home_.path());
        wm_ = std::make_unique<ChildProcess>(openbox, QStringList{QStringLiteral("--sm-disable")}, env);
        ASSERT_TRUE(wm_->Started());
        XConnection x(server_->Display());
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && !x.Windows(x.Root(), "_NET_SUPPORTING_WM_CHECK"))
            QThread::msleep(50);
        ASSERT_TRUE(x.Windows(x.Root(), "_NET_SUPPORTING_WM_CHECK")) << "openbox did not take the display";
        // The check window appears early in the manager's start; a window of ours that it
        // frames shows that it is really managing windows now.
        ASSERT_TRUE(x.FramedByManager()) << "openbox does not manage windows";
    }

    // Under a window manager the window becomes known to it shortly after it shows.
    static std::uint32_t FindWithin(CompanionNotifier& n, const QString& title, int ms)
    {
        QDeadlineTimer deadline(ms);
        std::uint32_t id = 0;
        while ((id = n.FindWindow(title)) == 0 && !deadline.hasExpired())
            QThread::msleep(50);
        return id;
    }

    // Posts both notices and expects them, in order, at the window.
    static void ExpectBothNoticesArrive(CompanionNotifier& n, const Window& w)
    {
        n.PostMessage(w.id, 1025, 1, 1);
        n.PostMessage(w.id, 1026, 0, 0);
        n.Flush();
        EXPECT_EQ(w.process->WaitLine(QStringLiteral("notice ")), QStringLiteral("notice 1025 1 1"));
        EXPECT_EQ(w.process->WaitLine(QStringLiteral("notice ")), QStringLiteral("notice 1026 0 0"));
    }

    QTemporaryDir home_;
    std::unique_ptr<XvfbServer> server_;
    std::unique_ptr<DisplayVariable> display_;
    std::unique_ptr<ChildProcess> wm_;
    std::vector<std::unique_ptr<ChildProcess>> windows_;
};

TEST_F(CompanionX11Test, OnlyTheExactTitleIsFoundAndNotified)
{
    // Titles that differ from the companion's by a little; the window tree is walked
    // (no window manager).
    const QStringList nearMisses{kTitle + QLatin1Char(' '), kTitle + QStringLiteral("X"), QStringLiteral(" ") + kTitle,
                                 kTitle.left(kTitle.size() - 1), QStringLiteral("미세먼지  모니터링 시스템")};
    std::vector<Window> misses;
    for (const QString& title : nearMisses)
        misses.push_back(OpenWindow(title));

    auto notifier = MakeX11CompanionNotifier(0); // searches on every lookup
    EXPECT_EQ(notifier->FindWindow(kTitle), 0u);
    for (int i = 0; i < nearMisses.size(); ++i)
        EXPECT_EQ(notifier->FindWindow(nearMisses[i]), misses[i].id) << "the near miss itself should be findable";

    const Window companion = OpenWindow(kTitle);
    EXPECT_EQ(XConnection(server_->Display()).Parent(companion.id), XConnection(server_->Display()).Root());
    ASSERT_EQ(notifier->FindWindow(kTitle), companion.id);
    ExpectBothNoticesArrive(*notifier, companion);

    QThread::msleep(200);
    for (const Window& miss : misses)
        EXPECT_FALSE(miss.process->WaitLine(QStringLiteral("notice "), 0)) << "a near miss was notified";
}

TEST_F(CompanionX11Test, OlderProgramsWithOnlyWmNameAreFound)
{
    // WM_NAME typed STRING: Latin-1 by the rules, UTF-8 bytes in practice.
    const Window korean = OpenWindow(kTitle, {QStringLiteral("--wm-name-only")});
    const Window ascii = OpenWindow(QStringLiteral("Companion"), {QStringLiteral("--wm-name-only")});
    auto notifier = MakeX11CompanionNotifier(0); // searches on every lookup
    EXPECT_EQ(notifier->FindWindow(kTitle), korean.id);
    EXPECT_EQ(notifier->FindWindow(QStringLiteral("Companion")), ascii.id);
    EXPECT_EQ(notifier->FindWindow(QStringLiteral("Companio")), 0u);
}

TEST_F(CompanionX11Test, ReparentedWindowIsFoundThroughTheClientList)
{
    ASSERT_NO_FATAL_FAILURE(StartWindowManager());
    const Window companion = OpenWindow(kTitle);
    const Window miss = OpenWindow(kTitle + QLatin1Char(' '));

    auto notifier = MakeX11CompanionNotifier(0); // searches on every lookup
    ASSERT_EQ(FindWithin(*notifier, kTitle, 5000), companion.id);
    {
        // Make sure the case is what it claims: framed by the manager, listed by it.
        XConnection x(server_->Display());
        EXPECT_NE(x.Parent(companion.id), x.Root()) << "the window manager did not reparent the window";
        const auto clients = x.Windows(x.Root(), "_NET_CLIENT_LIST");
        ASSERT_TRUE(clients);
        EXPECT_NE(std::find(clients->begin(), clients->end(), companion.id), clients->end());
    }
    ExpectBothNoticesArrive(*notifier, companion);
    EXPECT_EQ(notifier->FindWindow(kTitle + QStringLiteral("X")), 0u);
    EXPECT_EQ(notifier->FindWindow(kTitle + QLatin1Char(' ')), miss.id);

    // A hidden window is in no client list, yet it is found as on the original platform.
    const Window hidden = OpenWindow(QStringLiteral("Hidden companion"), {QStringLiteral("--hidden")});
    EXPECT_EQ(notifier->FindWindow(QStringLiteral("Hidden companion")), hidden.id);
    ExpectBothNoticesArrive(*notifier, hidden);

    // A manager that dies leaves its list on the root, and the window back on the root:
    // still found.
    wm_->Signal(SIGKILL);
    wm_->WaitExit();
    XConnection x(server_->Display());
    QDeadlineTimer deadline(5000);
    while (x.Parent(companion.id) != x.Root() && !deadline.hasExpired())
        QThread::msleep(50);
    ASSERT_TRUE(x.Windows(x.Root(), "_NET_CLIENT_LIST")) << "expected a stale client list on the root";
    EXPECT_EQ(notifier->FindWindow(kTitle), companion.id);
}

TEST_F(CompanionX11Test, NoDisplayMeansNoWindowAndTheDisplayIsTriedAgainLater)
{
    // SIGPIPE ends the relay by default; Qt sets it aside in a process that has written to
    // a child's input, as this one may have.
    struct sigaction byDefault = {}, before = {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &byDefault, &before);
    const auto restore = qScopeGuard([&] { sigaction(SIGPIPE, &before, nullptr); });

    const Window companion = OpenWindow(kTitle);
    auto notifier = MakeX11CompanionNotifier(0); // searches on every lookup

    // No display at all, and one nobody answers on (a Unix socket path only, so nothing
    // goes out on the network).
    const QString unreachable = QStringLiteral("unix:") + QString::number(server_->Display().mid(1).toInt() + 1000);
    for (const QString* display : {static_cast<const QString*>(nullptr), &unreachable}) {
        DisplayVariable::Set(display);
        EXPECT_EQ(notifier->FindWindow(kTitle), 0u);
        notifier->PostMessage(companion.id, 1026, 0, 0); // goes nowhere, harms nothing
        notifier->Flush();
    }

    DisplayVariable::Set(&server_->Display());
    ASSERT_EQ(notifier->FindWindow(kTitle), companion.id);

    // The display goes away under an open connection, with a notice still queued: its
    // flush finds the connection closed without raising SIGPIPE, nothing is found after
    // it, and a new display later is connected afresh.
    notifier->PostMessage(companion.id, 1026, 0, 0);
    server_->Stop();
    windows_.clear();
    notifier->Flush();
    EXPECT_EQ(notifier->FindWindow(kTitle), 0u);
    notifier->PostMessage(companion.id, 1025, 1, 1);
    notifier->Flush();
    EXPECT_EQ(notifier->FindWindow(kTitle), 0u);

    server_ = std::make_unique<XvfbServer>();
    ASSERT_TRUE(server_->Ready());
    DisplayVariable::Set(&server_->Display());
    const Window again = OpenWindow(kTitle);
    ASSERT_EQ(notifier->FindWindow(kTitle), again.id);
    ExpectBothNoticesArrive(*notifier, again);
}

// The relay keeps the window it found and checks it before each notice; a search of the
// whole tree runs at most once per walk. Each naming style once: the check reads
// _NET_WM_NAME, or WM_NAME when a window has only that.
TEST_F(CompanionX11Test, KeptWindowFollowsItsTitleAndSearchesRunOncePerWalk)
{
    for (const QStringList& style : {QStringList{}, QStringList{QStringLiteral("--wm-name-only")}}) {
        SCOPED_TRACE(style.join(' ').toStdString());
        auto notifier = MakeX11CompanionNotifier();
        CompanionWalk first(*notifier);
        EXPECT_EQ(notifier->FindWindow(kTitle), 0u) << "nothing has the title yet";

        // The companion starts during a walk whose search has already run: this walk
        // does not see it, the next one does.
        const Window companion =
            OpenWindow(kTitle, QStringList{QStringLiteral("--retitle"), QStringLiteral("다른 제목")} + style);
        EXPECT_EQ(notifier->FindWindow(kTitle), 0u);
        notifier->EndWalk();
        notifier->BeginWalk();
        ASSERT_EQ(notifier->FindWindow(kTitle), companion.id);
        EXPECT_EQ(notifier->FindWindow(kTitle), companion.id) << "the kept window answers again";
        ExpectBothNoticesArrive(*notifier, companion);

        // It changes its title: no longer the companion, at once.
        companion.process->Signal(SIGUSR1);
        ASSERT_TRUE(companion.process->WaitLine(QStringLiteral("retitled")));
        EXPECT_EQ(notifier->FindWindow(kTitle), 0u);

        // Another window takes the title: found by the next walk's search.
        const Window replacement = OpenWindow(kTitle, style);
        EXPECT_EQ(notifier->FindWindow(kTitle), 0u) << "a second search in one walk";
        notifier->EndWalk();
        notifier->BeginWalk();
        ASSERT_EQ(notifier->FindWindow(kTitle), replacement.id);
        ExpectBothNoticesArrive(*notifier, replacement);
        EXPECT_FALSE(companion.process->WaitLine(QStringLiteral("notice "), 0)) << "the renamed window was notified";

        // It goes away: nothing is found, and nothing else is searched for in this walk.
        replacement.process->Stop();
        QDeadlineTimer deadline(5000);
        while (notifier->FindWindow(kTitle) != 0 && !deadline.hasExpired())
            QThread::msleep(20);
        EXPECT_EQ(notifier->FindWindow(kTitle), 0u) << "a window that is gone was still reported";
        windows_.clear();
    }
}

// The kept window is watched, not asked: while the server reports no change, a lookup and
// a notice need no answer from it; a change of title reported by the server is checked
// with one request, with no new search.
TEST_F(CompanionX11Test, KeptWindowIsWatchedWithoutAskingTheServer)
{
    const Window companion = OpenWindow(kTitle);
    auto notifier = MakeX11CompanionNotifier(3600 * 1000);
    CompanionWalk walk(*notifier);
    ASSERT_EQ(notifier->FindWindow(kTitle), companion.id) << "the walk's one search";

    XConnection x(server_->Display());
    ASSERT_TRUE(x.Ok());
    x.Grab();
    auto notice = std::async(std::launch::async, [&] {
        const std::uint32_t id = notifier->FindWindow(kTitle);
        notifier->PostMessage(id, 1025, 1, 1);
        notifier->Flush();
        return id;
    });
    const bool withoutServer = notice.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    x.Ungrab(); // lets a lookup that did wait for the server finish
    EXPECT_TRUE(withoutServer) << "the lookup of an unchanged kept window waited for the server";
    EXPECT_EQ(notice.get(), companion.id);
    EXPECT_EQ(companion.process->WaitLine(QStringLiteral("notice ")), QStringLiteral("notice 1025 1 1"));

    // Renamed and named back before the next lookup: the kept window answers again, though
    // this walk may not search.
    x.SetTitle(companion.id, QStringLiteral("다른 제목"));
    x.SetTitle(companion.id, kTitle);
    EXPECT_EQ(notifier->FindWindow(kTitle), companion.id);

    // Renamed: not the companion any more, at once; named back later: found by the next
    // walk's search only.
    x.SetTitle(companion.id, QStringLiteral("다른 제목"));
    EXPECT_EQ(notifier->FindWindow(kTitle), 0u);
    x.SetTitle(companion.id, kTitle);
    EXPECT_EQ(notifier->FindWindow(kTitle), 0u) << "a second search in one walk";
    notifier->EndWalk();
    notifier->BeginWalk();
    EXPECT_EQ(notifier->FindWindow(kTitle), companion.id);
}

TEST_F(CompanionX11Test, OutsideWalksTheSearchWaitsForItsGap)
{
    // A gap far longer than the test: a window that appears after a search is found only
    // once a walk starts.
    auto patient = MakeX11CompanionNotifier(3600 * 1000);
    EXPECT_EQ(patient->FindWindow(kTitle), 0u);
    const Window companion = OpenWindow(kTitle);
    EXPECT_EQ(patient->FindWindow(kTitle), 0u);
    {
        CompanionWalk walk(*patient);
        EXPECT_EQ(patient->FindWindow(kTitle), companion.id);
    }
    EXPECT_EQ(patient->FindWindow(kTitle), companion.id) << "the kept window answers outside walks too";

    // A short gap: once it has passed, a lookup searches again.
    auto brisk = MakeX11CompanionNotifier(10);
    EXPECT_EQ(brisk->FindWindow(QStringLiteral("Later")), 0u);
    const Window later = OpenWindow(QStringLiteral("Later"));
    QThread::msleep(50);
    EXPECT_EQ(brisk->FindWindow(QStringLiteral("Later")), later.id);
}

} // namespace
