/*
 * Decides when a server link should retry, wait or be closed, from times and counts handed in by
 * the caller; nothing here reads a clock or touches a socket. LoginBackoff turns failures into a
 * growing pause, LinkWatch turns reported sends, answers and logins into a verdict, and the
 * remaining functions word the outcome for the log.
 */
#include "dudazur/LinkRules.h"

#include <algorithm>

using std::chrono::milliseconds;

milliseconds LoginBackoff::OnFailure(LinkClock::time_point now)
{
    // The doubling stops at the cap, so the count may grow without the pause overflowing.
    milliseconds pause = first_;
    // With 1 min and 15 min, successive failures give 1, 2, 4 and 8 min; the fifth doubles to 16,
    // which ends the loop and is cut to 15 below.
    for (int i = 0; i < failures_ && pause < max_; ++i)
        pause *= 2;
    pause = std::min(pause, max_);
    ++failures_;
    failedAt_ = now;
    waiting_ = true;
    pause_ = pause;
    due_ = now + pause;
    return pause;
}

void LoginBackoff::OnAccepted()
{
    failures_ = 0;
    waiting_ = false;
    pause_ = milliseconds{0};
    due_ = {};
}

void LoginBackoff::OnServerClosed(LinkClock::time_point now)
{
    // With a 30 s grace, a close 5 s after the failure keeps the pause and one at exactly 30 s
    // clears it.
    if (failures_ > 0 && now - failedAt_ < grace_)
        return;
    OnAccepted();
}

void LinkWatch::OnLoginSent(LinkClock::time_point now)
{
    if (loginPending_)
        return;
    loginPending_ = true;
    loginSentAt_ = now;
    // Everything unanswered now was sent ahead of this login, so its answers are due first.
    beforeLogin_ = unanswered_;
}

void LinkWatch::OnAnswers(int count)
{
    count = std::max(count, 0);
    // Answers come in order, so both counts fall together; stopping at 0 matters because
    // ErrorAnswersLogin tests for exactly 0.
    beforeLogin_ = std::max(0, beforeLogin_ - count);
    unanswered_ = std::max(0, unanswered_ - count);
}

void LinkWatch::Restart(LinkClock::time_point now)
{
    if (loginPending_)
        loginSentAt_ = now;
    if (received_)
        lastReceived_ = now;
}

void LinkWatch::OnBound(LinkClock::time_point now)
{
    loginPending_ = false;
    // Also set through OnLoginRefused, which is how Check comes to say Unbound after a refusal.
    everBound_ = true;
    OnReceived(now);
}

LinkVerdict LinkWatch::Check(LinkClock::time_point now, bool bound, milliseconds alivePeriod) const
{
    if (bound)
        return received_ && LinkSilent(lastReceived_, now, bound, alivePeriod) ? LinkVerdict::Silent
                                                                               : LinkVerdict::Healthy;
    if (loginPending_)
        return LoginOverdue(loginSentAt_, now, bound, loginWait_) ? LinkVerdict::LoginUnanswered
                                                                  : LinkVerdict::Healthy;
    return everBound_ ? LinkVerdict::Unbound : LinkVerdict::Healthy;
}

bool LoginOverdue(LinkClock::time_point loginSentAt, LinkClock::time_point now, bool bound, milliseconds loginWait)
{
    return !bound && now - loginSentAt >= loginWait;
}

bool LinkSilent(LinkClock::time_point lastReceived, LinkClock::time_point now, bool bound, milliseconds alivePeriod)
{
    return bound && alivePeriod > milliseconds{0} && now - lastReceived >= LinkWatch::kSilentPeriods * alivePeriod;
}

QString DurationText(milliseconds d)
{
    // Part seconds are dropped and a negative time counts as 0: 90500 ms gives "1분 30초", -5 s
    // gives "0초".
    const long long total = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
    const long long minutes = total / 60;
    const long long seconds = total % 60;
    if (minutes == 0)
        return QStringLiteral("%1초").arg(seconds);
    if (seconds == 0)
        return QStringLiteral("%1분").arg(minutes);
    return QStringLiteral("%1분 %2초").arg(minutes).arg(seconds);
}

QString LoginUnansweredLine(milliseconds loginWait)
{
    return QStringLiteral("로그인 응답 없음 (%1) - 연결 종료").arg(DurationText(loginWait));
}

QString SilentLine(milliseconds silentFor)
{
    return QStringLiteral("서버 수신 없음 (%1) - 연결 종료").arg(DurationText(silentFor));
}

QString UnboundLine()
{
    return QStringLiteral("인증 해제 상태 - 연결 종료");
}

QString CloseReason(const QString& closeLine)
{
    static const QString kClosed = QStringLiteral(" - 연결 종료");
    return closeLine.endsWith(kClosed) ? closeLine.chopped(kClosed.size()) : closeLine;
}

QString LoginRetryScheduledLine(milliseconds pause, int failures)
{
    return QStringLiteral("로그인 실패 %1회 - %2 후 재로그인").arg(failures).arg(DurationText(pause));
}

QString LoginRetryLine(int failures)
{
    return QStringLiteral("재로그인 시도 (연속 실패 %1회 후)").arg(failures);
}

QString ReloginAtOnceLine()
{
    return QStringLiteral("인증 해제 - 즉시 재로그인");
}

std::vector<std::size_t> ServersReportedNotSent(const std::vector<PressServer>& servers)
{
    std::vector<std::size_t> out;
    for (const PressServer& s : servers)
        if (s.inUse && s.ready)
            return out;
    // Reached only when no server in use is ready.
    for (std::size_t i = 0; i < servers.size(); ++i)
        if (servers[i].inUse)
            out.push_back(i);
    return out;
}
