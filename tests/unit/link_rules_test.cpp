// The rules that bring a server link back by itself: the pause between login attempts
// and the watchdog of a connection that never got bound or went silent.

#include "dudazur/LinkRules.h"
#include "dudazur/ReplyAssembler.h"
#include "dudazur/packet/Packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Far from the epoch, so a time point left at its default would show up as a wait of a thousand
// hours.
const LinkClock::time_point T0 = LinkClock::time_point{} + 1000h;

TEST(LoginBackoff, PauseDoublesFromOneMinuteToTheCapAndAnAcceptanceResetsIt)
{
    LoginBackoff b;
    EXPECT_TRUE(b.NextAttemptDue(T0)) << "no pause before the first failure";

    // Each pause is twice the last until 16 minutes would pass the cap of 15.
    const std::vector<milliseconds> pauses{1min, 2min, 4min, 8min, 15min, 15min, 15min};
    LinkClock::time_point now = T0;
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b.OnFailure(now), pauses[i]);
        EXPECT_EQ(b.Failures(), static_cast<int>(i + 1));
        EXPECT_EQ(b.Pause(), pauses[i]);
        EXPECT_FALSE(b.NextAttemptDue(now));
        // The end of the pause belongs to the due side: 1 ms earlier is too soon, the exact moment
        // is not.
        EXPECT_FALSE(b.NextAttemptDue(now + pauses[i] - 1ms));
        EXPECT_TRUE(b.NextAttemptDue(now + pauses[i]));
        now += pauses[i];
    }
    // Many more failures: the pause stays at the cap.
    for (int i = 0; i < 100; ++i)
        b.OnFailure(now);
    // Doubling 60000 ms this often without a cap would overflow a 64-bit count, so the cap has to
    // hold during the growth and not just in the result.
    EXPECT_EQ(b.Pause(), 15min);

    b.OnAccepted();
    EXPECT_EQ(b.Failures(), 0);
    // The last failure happened at this same moment, so being due shows that the acceptance ended
    // the running pause as well as clearing the count.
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
    // The keep-alive period; three of them without a receipt count as silence, so 90 s here. The
    // wait for a login answer is a separate limit, 30 s by default.
    const milliseconds alive = 30s;
    struct Step {
        enum { Login, Receive, Bound, Closed } what;
        milliseconds at;
    };
    const struct Case {
        const char* what;
        std::vector<Step> steps;
        milliseconds checkAt;
        // Handed to Check by the caller, apart from the Bound step, so a row can describe a
        // session that was bound and then lost the flag. That is Unbound at once, unless a later
        // login is still within its own wait: sent at 100 s, it is healthy at 129 s and unanswered
        // at 130 s.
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
    // Without this exception three times zero would make a bound link silent at once.
    EXPECT_FALSE(LinkSilent(T0, T0 + 1h, true, 0ms)) << "no keep-alive period, no silence rule";

    // The constructor argument is the login wait; the keep-alive period is given at each Check.
    LinkWatch w(500ms);
    w.OnLoginSent(T0);
    EXPECT_EQ(w.Check(T0 + 500ms, false, 30s), LinkVerdict::LoginUnanswered);
}

TEST(LoginBackoff, AServerThatClosesEndsThePauseUnlessItHangsUpWithTheRefusal)
{
    const struct {
        const char* what;
        milliseconds closedAfterFailure;
        bool dueAtOnce;
    } rows[] = {
        {"hangs up with the refusal", 0ms, false},
        {"hangs up within the grace", 999ms, false},
        {"closes later: a restart", 1s, true},
        {"closes much later", 10min, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The third argument is the grace after a failure: a close within it, up to 999 ms, is
        // taken as part of the refusal and keeps the pause.
        LoginBackoff b(1min, 15min, 1s);
        b.OnFailure(T0);
        b.OnFailure(T0);
        b.OnServerClosed(T0 + r.closedAfterFailure);
        EXPECT_EQ(b.NextAttemptDue(T0 + r.closedAfterFailure), r.dueAtOnce);
        // Ten minutes is past the two-minute pause, so that row would be due anyway; the count
        // falling to 0 is what shows the reset.
        EXPECT_EQ(b.Failures(), r.dueAtOnce ? 0 : 2);
        if (r.dueAtOnce) {
            EXPECT_EQ(b.OnFailure(T0 + 1h), 1min) << "the next failure gives the first pause";
        }
    }
}

// Whether an error reply refuses the pending login or answers a request sent before it.
TEST(LinkWatch, ErrorRefusesTheLoginOnlyOnceTheRequestsBeforeItAreAnswered)
{
    const struct {
        const char* what;
        // Requests sent ahead of the login are owed their answers first. With two sent and one
        // answered, an error may still belong to the second, so the login is not blamed.
        int requestsBeforeLogin;
        // May exceed the requests: with 1 request and 5 answers the debt has to stop at zero, so
        // that the next error is still the login's.
        int answersBeforeError;
        bool loginPending;
        bool refusesLogin;
    } rows[] = {
        {"no login pending: the session is gone", 0, 0, false, false},
        {"a login on a fresh connection", 0, 0, true, true},
        {"two registrations still owed an answer", 2, 0, true, false},
        {"one of two answered", 2, 1, true, false},
        {"both answered: the error is the login's", 2, 2, true, true},
        {"more answers than requests do no harm", 1, 5, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        LinkWatch w;
        for (int i = 0; i < r.requestsBeforeLogin; ++i)
            w.OnRequestSent();
        if (r.loginPending)
            w.OnLoginSent(T0);
        w.OnAnswers(r.answersBeforeError);
        EXPECT_EQ(w.ErrorAnswersLogin(), r.refusesLogin);
    }
    // A refused login is answered: nothing pending, and the connection is unbound for good.
    LinkWatch w;
    w.OnLoginSent(T0);
    w.OnLoginRefused(T0 + 1s);
    EXPECT_FALSE(w.ErrorAnswersLogin());
    // An hour is far past the 30 s wait, yet the verdict is Unbound and not LoginUnanswered,
    // because the refusal ended the wait.
    EXPECT_EQ(w.Check(T0 + 1h, false, 30s), LinkVerdict::Unbound);
}

TEST(LinkWatch, RestartCountsTheWaitAndTheSilenceFromThen)
{
    LinkWatch pending;
    pending.OnLoginSent(T0);
    // Without the restart the login of T0 would be overdue by now; the 30 s run again from here.
    pending.Restart(T0 + 10min);
    EXPECT_EQ(pending.Check(T0 + 10min + 29s, false, 30s), LinkVerdict::Healthy);
    EXPECT_EQ(pending.Check(T0 + 10min + 30s, false, 30s), LinkVerdict::LoginUnanswered);

    LinkWatch bound;
    bound.OnLoginSent(T0);
    bound.OnBound(T0 + 1s);
    bound.Restart(T0 + 10min);
    EXPECT_EQ(bound.Check(T0 + 11min, true, 30s), LinkVerdict::Healthy);
    // Three periods of 30 s after the restart, not after the binding at 1 s.
    EXPECT_EQ(bound.Check(T0 + 11min + 30s, true, 30s), LinkVerdict::Silent);
}

TEST(LinkRulesText, Lines)
{
    EXPECT_EQ(LoginUnansweredLine(), QStringLiteral("로그인 응답 없음 (30초) - 연결 종료"));
    EXPECT_EQ(SilentLine(90s), QStringLiteral("서버 수신 없음 (1분 30초) - 연결 종료"));
    EXPECT_EQ(UnboundLine(), QStringLiteral("인증 해제 상태 - 연결 종료"));
    EXPECT_EQ(LoginRetryScheduledLine(4min, 3), QStringLiteral("로그인 실패 3회 - 4분 후 재로그인"));
    EXPECT_EQ(LoginRetryLine(3), QStringLiteral("재로그인 시도 (연속 실패 3회 후)"));
    EXPECT_EQ(ReloginAtOnceLine(), QStringLiteral("인증 해제 - 즉시 재로그인"));
    // The reason is the line without its closing part after the dash, so the duration stays.
    EXPECT_EQ(CloseReason(SilentLine(90s)), QStringLiteral("서버 수신 없음 (1분 30초)"));
    EXPECT_EQ(CloseReason(QString()), QString());
    EXPECT_EQ(DurationText(15min), QStringLiteral("15분"));
    EXPECT_EQ(DurationText(1500ms), QStringLiteral("1초"));
}

TEST(PressFeedback, NotSentIsSaidOnlyWhenNoServerTakesThePacket)
{
    using Index = std::vector<std::size_t>;
    const struct {
        const char* name;
        // The two flags of a server are, in order, configured and ready.
        std::vector<PressServer> servers;
        // Zero-based positions of the servers to name. One configured server that is ready empties
        // the list, even if the other is down; a server that is not configured neither takes the
        // packet nor is named, whatever its second flag says.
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

// Pieces of one connection's replies: the whole ones at once, a beginning kept until its
// rest comes or its time is up.
TEST(ReplyAssembler, PiecesAreJoinedAndABeginningWaitsAtMostItsTime)
{
    const auto bytes = [](const QByteArray& b) { return reinterpret_cast<const std::uint8_t*>(b.constData()); };
    // A reply of 32 bytes; the loop below writes its first three words low byte first, whatever
    // the host's byte order, and the rest stays zero.
    QByteArray alive(32, '\0');
    const std::uint32_t words[] = {PACKET_MAGIC, MSG_ALIVE_ACK, 4};
    for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 4; ++i)
            alive[4 * w + i] = char(words[w] >> (8 * i));

    ReplyAssembler a(2s);
    EXPECT_EQ(a.Add(bytes(alive), 5, T0), QByteArray());
    EXPECT_TRUE(a.Waiting());
    EXPECT_EQ(a.Deadline(), T0 + 2s);
    EXPECT_EQ(a.Add(bytes(alive) + 5, 10, T0 + 1s), QByteArray());
    EXPECT_EQ(a.Deadline(), T0 + 2s) << "the wait counts from the first byte";
    // The rest and the beginning of the next: the whole one now, the next waits from now.
    const QByteArray more = alive.mid(15) + alive.left(3);
    // 17 bytes complete the held reply and 3 start another: 32 come back, 3 stay, and their
    // deadline is 1.5 s + 2 s.
    EXPECT_EQ(a.Add(bytes(more), std::size_t(more.size()), T0 + 1500ms), alive);
    EXPECT_EQ(a.Deadline(), T0 + 3500ms);
    // Gives up the unfinished bytes and ends the wait, which leaves nothing to be joined with the
    // bytes below.
    EXPECT_EQ(a.TakeAll(), alive.left(3));
    EXPECT_FALSE(a.Waiting());

    // Bytes that begin nothing the relay knows are handed back at once, as they came.
    const QByteArray other("\x01\x02\x03", 3);
    EXPECT_EQ(a.Add(bytes(other), 3, T0), other);
    EXPECT_FALSE(a.Waiting());
    // A whole reply and more whole ones in one read: all at once.
    const QByteArray two = alive + alive;
    EXPECT_EQ(a.Add(bytes(two), 64, T0), two);
}

} // namespace
