#include "app/Pacer.h"
#include "platform/PauseTimer.h"
#include "platform/Timer.h"
#include "support/EventLoop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

// The waits are generous and only bound the test; nothing here asserts a speed.

namespace {


// Processes events until the flag is set, returning as soon as the event that set it has
// been handled (no extra waiting that could let a regular tick in).
void RunUntil(const bool& flag)
{
    QDeadlineTimer deadline(10000);
    while (!flag && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ASSERT_TRUE(flag);
}

TEST(TimerTest, TicksAtThePeriodOnlyWhileEnabled)
{
    Timer t(100);
    int ticks = 0;
    qint64 firstAt = -1;
    QElapsedTimer clock;
    t.OnTimer = [&] {
        if (ticks++ == 0)
            firstAt = clock.elapsed();
    };
    EXPECT_FALSE(t.Enabled());
    SpinFor(250);
    EXPECT_EQ(ticks, 0) << "a timer that was never enabled does not tick";

    clock.start();
    t.SetEnabled(true);
    EXPECT_TRUE(t.Running());
    ASSERT_TRUE(WaitUntil([&] { return ticks >= 3; }));
    EXPECT_GE(firstAt, 90) << "the first tick comes one period after enabling, not at once";

    t.SetEnabled(false);
    const int seen = ticks;
    SpinFor(300);
    EXPECT_EQ(ticks, seen);
}

// A tick never comes before its period is over: the interval of 15 s must not tick after
// 14.3 s. Timers of several periods started together fall at different phases of the
// wake-up slots a coarse timer would round them to; none may come early.
TEST(TimerTest, TicksNeverComeEarly)
{
    struct Watch {
        std::unique_ptr<Timer> timer;
        QElapsedTimer clock;
        qint64 firstNs = -1;
    };
    std::vector<Watch> watches(8);
    for (size_t i = 0; i < watches.size(); ++i) {
        Watch& w = watches[i];
        w.timer = std::make_unique<Timer>(1000 + 37 * qint64(i));
        w.timer->OnTimer = [&w] {
            if (w.firstNs < 0)
                w.firstNs = w.clock.nsecsElapsed();
        };
        // The clock starts before the timer does, so it can only make a tick look later.
        w.clock.start();
        w.timer->SetEnabled(true);
    }
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(watches.begin(), watches.end(), [](const Watch& w) { return w.firstNs >= 0; });
    }));
    for (const Watch& w : watches)
        EXPECT_GE(w.firstNs, w.timer->Interval() * 1000000) << "period " << w.timer->Interval() << " ms";
}

// Setting the period it already has leaves the countdown alone; any other period starts
// it again. Set every 50 ms for a second and a half, a 600 ms period ticks only if not
// restarted (the margin keeps a slow, busy machine from ticking between two pokes).
TEST(TimerTest, OnlyAChangedPeriodRestartsTheCountdown)
{
    struct Case {
        const char* name;
        qint64 a, b;
        bool ticks;
    };
    for (const Case& c : {Case{"same", 600, 600, true}, Case{"changed", 600, 601, false}}) {
        SCOPED_TRACE(c.name);
        Timer t(c.a);
        int ticks = 0;
        t.OnTimer = [&] { ++ticks; };
        t.SetEnabled(true);
        QTimer poke;
        int n = 0;
        QObject::connect(&poke, &QTimer::timeout, [&] { t.SetInterval(++n % 2 ? c.b : c.a); });
        poke.start(50);
        SpinFor(1500);
        poke.stop();
        if (c.ticks) {
            EXPECT_GE(ticks, 1);
        } else {
            EXPECT_EQ(ticks, 0);
        }
    }

    // A changed period counts from the change.
    Timer t(1000);
    QElapsedTimer clock;
    qint64 firstAt = -1;
    t.OnTimer = [&] {
        if (firstAt < 0)
            firstAt = clock.elapsed();
    };
    clock.start();
    t.SetEnabled(true);
    SpinFor(300);
    const qint64 changedAt = clock.elapsed();
    ASSERT_LT(firstAt, 0) << "the machine stalled past the first period; nothing to compare";
    t.SetInterval(1200);
    ASSERT_TRUE(WaitUntil([&] { return firstAt >= 0; }));
    // Kept, the tick would come about 700 ms after the change; restarted, 1200 ms after it.
    EXPECT_GE(firstAt - changedAt, 1000);
}

// A period of 0, a negative one or one past the signed 32-bit range stops the ticks but
// not Enabled; a usable period brings them back without enabling again.
TEST(TimerTest, UnusablePeriodsPauseTicksAndKeepEnabled)
{
    const qint64 tooLong = qint64(std::numeric_limits<std::int32_t>::max()) + 1;
    for (qint64 period : {qint64(0), qint64(-5), tooLong}) {
        SCOPED_TRACE(period);
        Timer t(50);
        int ticks = 0;
        t.OnTimer = [&] { ++ticks; };
        t.SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return ticks >= 1; }));

        t.SetInterval(period);
        const int seen = ticks;
        SpinFor(300);
        EXPECT_EQ(ticks, seen);
        EXPECT_TRUE(t.Enabled());
        EXPECT_FALSE(t.Running());
        EXPECT_EQ(t.Interval(), period);

        t.SetInterval(50);
        EXPECT_TRUE(t.Running());
        EXPECT_TRUE(WaitUntil([&] { return ticks >= seen + 2; }));

        // Created with an unusable period and then enabled: no ticks either.
        Timer idle(period);
        int idleTicks = 0;
        idle.OnTimer = [&] { ++idleTicks; };
        idle.SetEnabled(true);
        SpinFor(150);
        EXPECT_EQ(idleTicks, 0);
        EXPECT_TRUE(idle.Enabled());
        idle.SetInterval(50);
        EXPECT_TRUE(WaitUntil([&] { return idleTicks >= 1; }));
    }
    Timer longest(std::numeric_limits<std::int32_t>::max());
    longest.SetEnabled(true);
    EXPECT_TRUE(longest.Running());
}

// A tick that blocks the thread for many periods is followed by at most one more tick
// at once, not by one for every period it blocked.
TEST(TimerTest, ABlockingTickIsFollowedByAtMostOneTick)
{
    Timer t(50);
    int ticks = 0;
    bool blocked = false;
    t.OnTimer = [&] {
        if (++ticks == 1) {
            QThread::msleep(500);
            blocked = true;
        }
    };
    t.SetEnabled(true);
    RunUntil(blocked);
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    EXPECT_LE(ticks, 2);
    EXPECT_TRUE(WaitUntil([&] { return ticks >= 4; })) << "and then it goes on ticking";
}

// A tick that runs a nested event loop (a modal box) is not entered again; the ticks that
// fell due meanwhile become at most one tick after it returns. Qt itself does not fire a
// timer again while its timeout runs; a period changed inside the tick restarts the timer,
// which then falls due inside the nested loop and must wait as well.
TEST(TimerTest, ATickRunningANestedLoopIsNotReentered)
{
    for (bool changeInside : {false, true}) {
        SCOPED_TRACE(changeInside);
        Timer t(100);
        int ticks = 0;
        int depth = 0;
        int maxDepth = 0;
        bool nestedDone = false;
        t.OnTimer = [&] {
            ++depth;
            maxDepth = std::max(maxDepth, depth);
            if (++ticks == 1) {
                if (changeInside)
                    t.SetInterval(90);
                SpinFor(700);
                EXPECT_EQ(ticks, 1) << "no tick ran inside the nested loop";
                nestedDone = true;
            }
            --depth;
        };
        t.SetEnabled(true);
        RunUntil(nestedDone);
        if (changeInside) {
            EXPECT_EQ(ticks, 2) << "the tick that fell due inside runs once, right after";
        }
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        EXPECT_LE(ticks, 2);
        EXPECT_TRUE(WaitUntil([&] { return ticks >= 4; }));
        EXPECT_EQ(maxDepth, 1);
    }
}

// The pause between stations: it ends once, never before its time, also for waits that
// are not whole milliseconds of the event loop's clock.
TEST(PauseTimerTest, EndsOnceAndNeverEarly)
{
    for (int ms : {0, 1, 7, 50, 120}) {
        SCOPED_TRACE(ms);
        PauseTimer p;
        int ends = 0;
        qint64 endNs = -1;
        QElapsedTimer clock;
        QObject::connect(&p, &PauseTimer::timeout, [&] {
            if (++ends == 1)
                endNs = clock.nsecsElapsed();
        });
        clock.start();
        p.Start(ms);
        EXPECT_TRUE(p.Active());
        EXPECT_EQ(ends, 0) << "not ended inside Start, even at 0";
        ASSERT_TRUE(WaitUntil([&] { return ends >= 1; }));
        EXPECT_GE(endNs, qint64(ms) * 1000000);
        EXPECT_FALSE(p.Active());
        SpinFor(ms + 60);
        EXPECT_EQ(ends, 1);
    }
}

// Stopped or started again, also after its time was up but before the event loop got to
// it (the station's work runs between the two): no stale end, and a restart counts from
// the restart.
TEST(PauseTimerTest, StopAndRestartLeaveNoStaleEnd)
{
    PauseTimer p;
    int ends = 0;
    qint64 endNs = -1;
    QElapsedTimer clock;
    QObject::connect(&p, &PauseTimer::timeout, [&] {
        ++ends;
        endNs = clock.nsecsElapsed();
    });

    p.Start(30);
    p.Stop();
    EXPECT_FALSE(p.Active());
    SpinFor(100);
    EXPECT_EQ(ends, 0) << "stopped before its time";

    p.Start(1);
    QThread::msleep(20);  // up, but not handled
    p.Stop();
    SpinFor(60);
    EXPECT_EQ(ends, 0) << "stopped after its time, before the event loop saw it";

    p.Start(1);
    QThread::msleep(20);
    clock.start();
    p.Start(80);
    ASSERT_TRUE(WaitUntil([&] { return ends >= 1; }));
    EXPECT_GE(endNs, 80 * 1000000LL) << "the restart counts from itself, the old end is gone";
    SpinFor(120);
    EXPECT_EQ(ends, 1);

    ends = 0;
    p.Start(1);
    QThread::msleep(20);
    p.Start(0);
    SpinFor(60);
    EXPECT_EQ(ends, 1) << "a wait that was up, started again at 0: one end, not two";

    ends = 0;
    clock.start();
    p.Start(200);
    SpinFor(100);
    p.Start(200);
    ASSERT_TRUE(WaitUntil([&] { return ends >= 1; }));
    EXPECT_GE(endNs, 300 * 1000000LL) << "started again while running: from the second start";
    SpinFor(250);
    EXPECT_EQ(ends, 1);
}

// The refresh of the view and the status: at most once per period, a request never left
// without a run after it, and a lone request within the period not lost either.
TEST(PacerTest, AtMostOncePerPeriodAndNoRequestLeftBehind)
{
    QObject context;
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> runs;  // ms
    std::unique_ptr<Pacer> pacer;
    pacer = std::make_unique<Pacer>(&context, 200, [&] {
        pacer->Ran();
        runs.push_back(clock.elapsed());
    });

    pacer->Request();
    EXPECT_TRUE(runs.empty()) << "never inside the request itself";
    ASSERT_TRUE(WaitUntil([&] { return runs.size() == 1; }));
    EXPECT_LT(runs[0], 100) << "the first request after a quiet spell runs at once";

    // A burst, as a walk makes: a request every 20 ms for 1.2 s.
    QTimer burst;
    qint64 lastRequest = 0;
    QObject::connect(&burst, &QTimer::timeout, [&] {
        pacer->Request();
        lastRequest = clock.elapsed();
    });
    burst.start(20);
    SpinFor(1200);
    burst.stop();
    SpinFor(400);
    ASSERT_GE(runs.size(), 4u);
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_GE(runs[i] - runs[i - 1], 199) << "run " << i;
    EXPECT_GE(runs.back(), lastRequest) << "the burst's last request got a run after it";

    // A lone request just after a run: it waits for the period, and then comes without
    // any further request.
    const size_t before = runs.size();
    pacer->Request();
    ASSERT_TRUE(WaitUntil([&] { return runs.size() == before + 1; }));
    pacer->Request();
    const qint64 asked = clock.elapsed();
    ASSERT_TRUE(WaitUntil([&] { return runs.size() == before + 2; }));
    EXPECT_GE(runs.back() - runs[before], 199);
    EXPECT_GE(runs.back(), asked);
}

} // namespace
