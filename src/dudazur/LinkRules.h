#pragma once

#include <QString>
#include <chrono>
#include <cstddef>
#include <vector>

// Rules that keep a server link from staying dead or deaf for good: the pause between
// login attempts after a refused or unanswered login, and the watchdog that closes a
// connection which never got bound or went silent. Pure values on a monotonic clock; the
// link handlers hold one of each per server and act on what they say.

using LinkClock = std::chrono::steady_clock;

// Pause before the next login attempt of one server. Starts with no pause; each failure
// (a login refused with an error reply, a login left unanswered) makes the next attempt
// wait, 1 min after the first failure, doubling after each further one up to 15 min; an
// accepted login resets, and so does the server closing the connection (it restarted, so
// its answer may have changed), unless it closes within `closeGrace` of the failure: a
// server that refuses and hangs up at once is still refusing.
class LoginBackoff {
public:
    static constexpr std::chrono::minutes kFirstPause{1};
    static constexpr std::chrono::minutes kMaxPause{15};

    LoginBackoff() = default;
    LoginBackoff(std::chrono::milliseconds firstPause, std::chrono::milliseconds maxPause,
                 std::chrono::milliseconds closeGrace = std::chrono::seconds(30))
        : first_(firstPause), max_(maxPause), grace_(closeGrace)
    {
    }

    // True when a login attempt (a connect, which sends the login) may start at `now`.
    bool NextAttemptDue(LinkClock::time_point now) const { return !waiting_ || now >= due_; }
    // A login failed at `now`: returns the pause before the next attempt.
    std::chrono::milliseconds OnFailure(LinkClock::time_point now);
    // The server accepted a login: no pause any more.
    void OnAccepted();
    // The server closed the connection at `now`: the next tick may connect again, and the
    // next failure gives the first pause, unless the close came within the grace of the
    // last failure.
    void OnServerClosed(LinkClock::time_point now);

    // Failures since the last acceptance.
    int Failures() const { return failures_; }
    // The pause set by the last failure (0 when there was none since the last acceptance).
    std::chrono::milliseconds Pause() const { return pause_; }
    LinkClock::time_point Due() const { return due_; }

private:
    std::chrono::milliseconds first_ = kFirstPause;
    std::chrono::milliseconds max_ = kMaxPause;
    std::chrono::milliseconds grace_ = std::chrono::seconds(30);
    LinkClock::time_point failedAt_{};
    int failures_ = 0;
    bool waiting_ = false;
    std::chrono::milliseconds pause_{0};
    LinkClock::time_point due_{};
};

// What the watchdog says about one connection.
enum class LinkVerdict {
    Healthy,
    LoginUnanswered,  // connected, login sent, not bound within the login wait
    Silent,           // bound, nothing at all received for kSilentPeriods keep-alive periods
    Unbound,          // was bound on this connection, the flag is now cleared (an error
                      // reply) and no login is pending: nothing would ever bind it again
};

// Watchdog of one server connection. The handlers report the connection's life; Check
// tells whether it must be closed.
class LinkWatch {
public:
    static constexpr std::chrono::seconds kLoginWait{30};
    static constexpr int kSilentPeriods = 3;

    LinkWatch() = default;
    explicit LinkWatch(std::chrono::milliseconds loginWait) : loginWait_(loginWait) {}

    // A login was sent on the current connection. The wait starts with the first login
    // that is not yet answered; another one sent meanwhile does not extend it.
    void OnLoginSent(LinkClock::time_point now);
    // A request other than a login went out (a keep-alive, a registration, an information
    // request). The server answers in order, so its answer comes before that of a login
    // sent after it.
    void OnRequestSent() { ++unanswered_; }
    // `count` answers to such requests came (an error among them counts one).
    void OnAnswers(int count);
    // An error reply that comes now answers the pending login (it refuses it) when every
    // request sent before that login has had its answer; otherwise it answers one of those
    // (the session the server had with us is gone) and the login is still to be answered.
    bool ErrorAnswersLogin() const { return loginPending_ && beforeLogin_ == 0; }
    // The pending login was refused: no login pending, and nothing binds the connection
    // any more (Unbound).
    void OnLoginRefused(LinkClock::time_point now) { OnBound(now); }
    // Watching starts again at `now` (automatic operation switched on): a login pending or
    // a silence counts from here, not from before, when nobody watched.
    void Restart(LinkClock::time_point now);
    // Bytes arrived on the current connection (any reply, even one not understood).
    void OnReceived(LinkClock::time_point now)
    {
        lastReceived_ = now;
        received_ = true;
    }
    // The server accepted the login: no login pending; the silence is counted from here.
    void OnBound(LinkClock::time_point now);
    // The connection ended (disconnect, error, logout): nothing to watch.
    void OnClosed() { *this = LinkWatch(loginWait_); }

    // `bound` is the server's bound flag now; alivePeriod the keep-alive timer's period.
    LinkVerdict Check(LinkClock::time_point now, bool bound, std::chrono::milliseconds alivePeriod) const;

private:
    std::chrono::milliseconds loginWait_ = kLoginWait;
    bool loginPending_ = false;
    LinkClock::time_point loginSentAt_{};
    bool everBound_ = false;
    bool received_ = false;
    LinkClock::time_point lastReceived_{};
    int unanswered_ = 0;   // requests other than logins still without their answer
    int beforeLogin_ = 0;  // of those, the ones sent before the pending login
};

// The rules on their own, for callers that keep the times themselves.
// A connection not bound `loginWait` after its login was sent must be closed.
bool LoginOverdue(LinkClock::time_point loginSentAt, LinkClock::time_point now, bool bound,
                  std::chrono::milliseconds loginWait = LinkWatch::kLoginWait);
// A bound connection with nothing received for kSilentPeriods keep-alive periods must be
// closed.
bool LinkSilent(LinkClock::time_point lastReceived, LinkClock::time_point now, bool bound,
                std::chrono::milliseconds alivePeriod);

// Log texts (after Prefix(label)) for what the watchdog and the back-off do.
// "로그인 응답 없음 (30초) - 연결 종료"
QString LoginUnansweredLine(std::chrono::milliseconds loginWait = LinkWatch::kLoginWait);
// "서버 수신 없음 (1분 30초) - 연결 종료"
QString SilentLine(std::chrono::milliseconds silentFor);
// "인증 해제 상태 - 연결 종료"
QString UnboundLine();
// What the status views show for a close the watchdog logged with `closeLine`: the line
// without " - 연결 종료" ("서버 수신 없음 (1분 30초)"); empty for an empty line.
QString CloseReason(const QString& closeLine);
// "로그인 실패 3회 - 4분 후 재로그인"
QString LoginRetryScheduledLine(std::chrono::milliseconds pause, int failures);
// "재로그인 시도 (연속 실패 3회 후)"
QString LoginRetryLine(int failures);
// "인증 해제 - 즉시 재로그인": an error reply to a keep-alive or a registration.
QString ReloginAtOnceLine();
// "1분", "2분 30초", "45초": the spoken form of a pause or a silence.
QString DurationText(std::chrono::milliseconds d);

// One server as a press of a sending button finds it.
struct PressServer {
    bool inUse = false;  // server 1, or server 2 when the settings name it
    bool ready = false;  // connected and logged in: it takes the packet
};
// The servers (by index) that the press reports with "로그인 안 됨 - 전송 안 함": none when a
// server takes the packet (the others are not needed), else every server in use.
std::vector<std::size_t> ServersReportedNotSent(const std::vector<PressServer>& servers);
