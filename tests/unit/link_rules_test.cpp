// The rules that bring a server link back by itself: the pause between login attempts
// and the watchdog of a connection that never got bound or went silent.

#include "dudazur/LinkRules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const LinkClock::time_point T0 = LinkClock::time_point{} + 1000h;

TEST(LoginBackoff, PauseDoublesFromOneMinuteToTheCapAndAnAcceptanceResetsIt)
{
    LoginBackoff b;
    EXPECT_TRUE(b.NextAttemptDue(T0)) << "no pause before the first failure";

    const std::vector<milliseconds> pauses{1min, 2min, 4min, 8min, 15min, 15min, 15min};
    LinkClock::time_point now = T0;
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b.OnFailure(now), pauses[i]);
        EXPECT_EQ(b.Failures(), static_cast<int>(i + 1));
        EXPECT_EQ(b.Pause(), pauses[i]);
        EXPECT_FALSE(b.NextAttemptDue(now));
        EXPECT_FALSE(b.NextAttemptDue(now + pauses[i] - 1ms));
        EXPECT_TRUE(b.NextAttemptDue(now + pauses[i]));
        now += pauses[i];
    }
    // Many more failures: the pause stays at the cap.
    for (int i = 0; i < 100; ++i)
        b.OnFailure(now);
    EXPECT_EQ(b.Pause(), 15min);

    b.OnAccepted();
    EXPECT_EQ(b.Failures(), 0);
    EXPECT_TRUE(b.NextAttemptDue(now));
    EXPECT_EQ(b.OnFailure(now), 1min) << "a fresh run of failures starts at the first pause";
}

TEST(LoginBackoff, PausesCanBeScaled)
{
    LoginBackoff b(100ms, 350ms);
    EXPECT_EQ(b.OnFailure(T0), 100ms);
    EXPECT_EQ(b.OnFailure(T0), 200ms);
    EXPECT_EQ(b.OnFailure(T0), 350ms);
    EXPECT_EQ(b.OnFailure(T0), 350ms);
}

TEST(LinkWatch, VerdictTable)
{
    const milliseconds alive = 30s;
    struct Step {
        enum { Login, Receive, Bound, Closed } what;
        milliseconds at;
    };
    const struct Case {
        const char* what;
        std::vector<Step> steps;
        milliseconds checkAt;
        bool bound;
        LinkVerdict verdict;
    } cases[] = {
        {"nothing sent yet", {}, 1h, false, LinkVerdict::Healthy},
        {"login just under the wait", {{Step::Login, 0s}}, 29999ms, false, LinkVerdict::Healthy},
        {"login unanswered for 30 s", {{Step::Login, 0s}}, 30s, false, LinkVerdict::LoginUnanswered},
        {"a second login does not extend the wait", {{Step::Login, 0s}, {Step::Login, 20s}}, 30s, false,
         LinkVerdict::LoginUnanswered},
        {"bytes that did not bind do not help", {{Step::Login, 0s}, {Step::Receive, 10s}}, 31s, false,
         LinkVerdict::LoginUnanswered},
        {"bound in time, answers coming", {{Step::Login, 0s}, {Step::Bound, 1s}, {Step::Receive, 61s}}, 120s, true,
         LinkVerdict::Healthy},
        {"bound, silent just under three periods", {{Step::Login, 0s}, {Step::Bound, 1s}}, 1s + 90s - 1ms, true,
         LinkVerdict::Healthy},
        {"bound, silent for three periods", {{Step::Login, 0s}, {Step::Bound, 1s}}, 91s, true, LinkVerdict::Silent},
        {"silence counts from the last receipt", {{Step::Login, 0s}, {Step::Bound, 1s}, {Step::Receive, 50s}},
         140s, true, LinkVerdict::Silent},
        {"an error reply cleared the flag: nothing would bind it again",
         {{Step::Login, 0s}, {Step::Bound, 1s}}, 2s, false, LinkVerdict::Unbound},
        {"a login sent again after the error gets its own wait",
         {{Step::Login, 0s}, {Step::Bound, 1s}, {Step::Login, 100s}}, 129s, false, LinkVerdict::Healthy},
        {"... and is closed when it is not answered either",
         {{Step::Login, 0s}, {Step::Bound, 1s}, {Step::Login, 100s}}, 130s, false, LinkVerdict::LoginUnanswered},
        {"closed: nothing to watch", {{Step::Login, 0s}, {Step::Closed, 1s}}, 1h, false, LinkVerdict::Healthy},
        {"a new connection waits afresh", {{Step::Login, 0s}, {Step::Closed, 40s}, {Step::Login, 45s}}, 60s, false,
         LinkVerdict::Healthy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkWatch w;
        for (const Step& s : c.steps) {
            switch (s.what) {
            case Step::Login: w.OnLoginSent(T0 + s.at); break;
            case Step::Receive: w.OnReceived(T0 + s.at); break;
            case Step::Bound: w.OnBound(T0 + s.at); break;
            case Step::Closed: w.OnClosed(); break;
            }
        }
        EXPECT_EQ(w.Check(T0 + c.checkAt, c.bound, alive), c.verdict);
    }
}

TEST(LinkWatch, RulesOnTheirOwnAndScaledPeriods)
{
    EXPECT_TRUE(LoginOverdue(T0, T0 + 30s, false));
    EXPECT_FALSE(LoginOverdue(T0, T0 + 30s, true));
    EXPECT_FALSE(LoginOverdue(T0, T0 + 29s, false));
    EXPECT_TRUE(LinkSilent(T0, T0 + 3 * 200ms, true, 200ms));
    EXPECT_FALSE(LinkSilent(T0, T0 + 3 * 200ms, false, 200ms));
    EXPECT_FALSE(LinkSilent(T0, T0 + 1h, true, 0ms)) << "no keep-alive period, no silence rule";

    LinkWatch w(500ms);
    w.OnLoginSent(T0);
    EXPECT_EQ(w.Check(T0 + 500ms, false, 30s), LinkVerdict::LoginUnanswered);
}

TEST(LinkRulesText, Lines)
{
    EXPECT_EQ(LoginUnansweredLine(), QStringLiteral("로그인 응답 없음 (30초) - 연결 종료"));
    EXPECT_EQ(SilentLine(90s), QStringLiteral("서버 수신 없음 (1분 30초) - 연결 종료"));
    EXPECT_EQ(UnboundLine(), QStringLiteral("인증 해제 상태 - 연결 종료"));
    EXPECT_EQ(LoginRetryScheduledLine(4min, 3), QStringLiteral("로그인 실패 3회 - 4분 후 재로그인"));
    EXPECT_EQ(LoginRetryLine(3), QStringLiteral("재로그인 시도 (연속 실패 3회 후)"));
    EXPECT_EQ(DurationText(15min), QStringLiteral("15분"));
    EXPECT_EQ(DurationText(1500ms), QStringLiteral("1초"));
}

TEST(PressFeedback, NotSentIsSaidOnlyWhenNoServerTakesThePacket)
{
    using Index = std::vector<std::size_t>;
    const struct {
        const char* name;
        std::vector<PressServer> servers;
        Index expected;
    } rows[] = {
        {"one server, ready", {{true, true}, {false, false}}, {}},
        {"one server, not ready", {{true, false}, {false, false}}, {0}},
        {"server 1 ready, server 2 down", {{true, true}, {true, false}}, {}},
        {"server 1 down, server 2 ready", {{true, false}, {true, true}}, {}},
        {"both down", {{true, false}, {true, false}}, {0, 1}},
        {"server 2 not configured: never named", {{true, false}, {false, true}}, {0}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ServersReportedNotSent(r.servers), r.expected) << r.name;
}

} // namespace
