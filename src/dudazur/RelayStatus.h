#pragma once

#include "config/StationTable.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// What the relay knows about its own health: each server's link, each station's last
// reading and delivery, and the walks over the station table. The link and the collection
// code report what happens in one call each; the tray icon, its tooltip, the status line,
// the station view and the metrics file read from here. No widget lives in this file.

// Servers are numbered 1 and 2; a set of servers is a mask of these bits.
enum ServerBit : unsigned { kServer1 = 1u, kServer2 = 2u };

enum class ServerState {
    None,       // no connection and no attempt under way
    Connecting, // a connect attempt is under way
    Connected,  // connected, the login not (yet) accepted
    LoggedIn,   // the server accepted the login on this connection
};

// --- what the metrics file reads beyond the views -------------------------------------
// Counters run from the start of the relay and never go back.

struct ServerTraffic {
    QString address;                  // as the settings give it
    std::uint64_t registrations = 0;  // registration packets its socket took whole
    std::uint64_t registrationsAnswered = 0;    // of them, the ones it answered
    std::uint64_t registrationsUnanswered = 0;  // the ones its connection ended without an answer to
    std::uint64_t sendFailures = 0;   // packets of any kind its socket did not take whole
    std::uint64_t errorReplies = 0;   // error replies it sent
    std::uint64_t logins = 0;         // logins it accepted
    QDateTime lastAnswer;             // its last reply of any kind
};

// A reading as the registration packet carried it.
struct SentReading {
    std::int32_t pm10 = 0, pm25 = 0;  // µg/m³
    float temperature = 0, humidity = 0;
    // Temperature and humidity came from the source. The MODBUS collector gives only the
    // dust values; the packet then carries whatever the fields held, which is no reading.
    bool climate = false;
};

struct StationTraffic {
    // The last registration that one server at least took. In UTC: the file gives it as
    // seconds since the epoch, and a local time pays a time-zone lookup for that each time,
    // for every station of every file.
    QDateTime lastRegistered;
    SentReading lastSent;      // what that registration carried
    std::uint64_t readFailures = 0;
};

// The relay program itself, as the metrics file tells it.
struct RelayRun {
    QString version;
    QDateTime startedAt;
    bool up = true;  // false once the relay is ending
    qint64 intervalSecs = 0;
    bool databaseSource = true;  // the collection mode: database, else MODBUS
    bool logWriteFailing = false;
    qint64 logLinesWaiting = 0;
};

struct ServerStatus {
    bool configured = false;
    ServerState state = ServerState::None;
    QDateTime lastSent;      // last registration handed to this server
    QDateTime lastAnswered;  // last registration the server answered
    QString lastError;       // e.g. "오류 111"; kept after the server comes back
    QDateTime lastErrorAt;
    bool failedSinceLogin = false; // an error came after the last accepted login
    QString setupHint;             // what the settings lack for this server; shown instead of its error
    ServerTraffic traffic;         // for the metrics file
};

enum class StationOutcome {
    None,    // nothing read or sent yet since the start
    Sent,    // registered at every configured server
    Partial, // registered at some configured servers, not at all of them
    NotSent, // read, but nothing to send it to; see reason
    ReadFailed, // the source gave no reading for it; see reason ("읽기 실패: ...")
    Skipped,    // the walk passed it over: the source could not be reached; see reason
};

struct StationStatus {
    std::int32_t id = 0;
    QString name;
    QDateTime readAt;        // last successful read
    QString pm10, pm25;      // the values of that read, as read
    StationOutcome outcome = StationOutcome::None;
    unsigned sentTo = 0;     // ServerBit mask of the last registration
    QString reason;          // a few words when not sent (or not sent everywhere)
    QDateTime outcomeAt;     // time of the last read failure or registration
    std::uint64_t walk = 0;  // serial of the walk that set the outcome; 0 outside a walk
    StationTraffic traffic;  // for the metrics file
    // What the servers said to the last registration, apart from their sockets taking it
    // (sentTo): it is delivered only once answered. ServerBit masks.
    unsigned answeredBy = 0;    // answered it
    unsigned refusedBy = 0;     // refused it with an error reply
    unsigned unansweredBy = 0;  // their connection ended (or was closed as deaf) first
    QDateTime answeredAt;       // the last answer to a registration of the station
};

struct WalkSummary {
    std::uint64_t serial = 0;
    QDateTime began, ended;
    int stations = 0;   // stations with an outcome in this walk (m)
    int sent = 0;       // of them registered at one server at least (n)
    int partial = 0;    // of them registered at some configured servers only
    int notSent = 0;
};

// What the relay knows of its source (the database or the MODBUS collector): nothing yet
// (no attempt since the start or since the mode changed), answering, or not reachable.
enum class SourceState { Unknown, Up, Down };

// One change of a server's or the source's state, for the "최근 변화" list and the desktop
// notifications. A server is up while it is logged in, the source while it answers.
struct StatusChange {
    std::uint64_t serial = 0;  // 1 for the first change since the start
    QDateTime at;
    int party = 0;       // 1 and 2 the servers, 0 the source
    bool up = false;
    bool first = false;  // the party's first known state since the start (or the mode change)
    QString headline;    // "서버1 연결 끊김", "DB 연결됨", ...
    QString detail;      // "오류 10054"; empty when there is nothing more to say
    QString Text() const { return detail.isEmpty() ? headline : headline + QStringLiteral(" - ") + detail; }
};

class RelayStatus {
public:
    RelayStatus();

    // --- configuration -----------------------------------------------------------------
    // Server 1 is configured from the start, server 2 not.
    void SetServerConfigured(int server, bool configured);
    // Replaces the station list, sorted by number; stations that stay keep their status.
    // A number that appears twice keeps one row, named by its last entry. Numbers of 0 or
    // below are never read and get no row.
    void SetStations(const StationTable& table);

    // What the site's settings keep from working, each told once at start and shown for the
    // whole run (the settings file is read once). An unreadable settings file is a fault of
    // its own: nothing else runs. A hint replaces the error of its server, or of the
    // database, in every view.
    void SetSettingsFault(const QString& text);
    void SetServerHint(int server, const QString& hint);
    void SetDatabaseHint(const QString& hint);
    const QString& SettingsFault() const { return settingsFault_; }
    const QString& DatabaseHint() const { return databaseHint_; }

    // --- server link ---------------------------------------------------------------------
    // The time (the event's, else the system clock's) goes into the change history.
    void ServerConnecting(int server);
    void ServerConnected(int server, const QDateTime& at = QDateTime());
    void ServerLoggedIn(int server, const QDateTime& at = QDateTime());
    // The connection is gone; a non-empty error is kept with its time.
    void ServerDown(int server, const QString& error, const QDateTime& at);
    // An error that leaves the connection as it is (an error reply of the server).
    void ServerError(int server, const QString& error, const QDateTime& at);
    void RegistrationAnswered(int server, const QDateTime& at);
    // What a server said to a station's last registration: answered it, refused it with an
    // error reply, or ended the connection (or was closed as deaf) before it answered.
    void StationAnswered(std::int32_t station, int server, const QDateTime& at);
    void StationRefused(std::int32_t station, int server);
    void StationUnanswered(std::int32_t station, int server);

    // --- collection ---------------------------------------------------------------------
    void BeginWalk(const QDateTime& at);
    void EndWalk(const QDateTime& at);
    // A reading came in; the source is reachable.
    void StationRead(std::int32_t station, const QString& pm10, const QString& pm25, const QDateTime& at);
    // The reading went to these servers (ServerBit mask). An empty mask means it went
    // nowhere: "로그인된 서버 없음".
    void RegistrationSent(std::int32_t station, unsigned servers, const QDateTime& at);
    // No reading: e.g. "DB 데이터 없음", "형식 오류", a client's message; shown as
    // "읽기 실패: <reason>".
    void StationReadFailed(std::int32_t station, const QString& reason, const QDateTime& at);
    // Passed over because the source could not be reached: e.g. "DB 연결 실패로 건너뜀".
    void StationSkipped(std::int32_t station, const QString& reason, const QDateTime& at);
    // Read but not registered, or passed over: e.g. "로그인된 서버 없음", "건너뜀".
    void StationNotSent(std::int32_t station, const QString& reason, const QDateTime& at);
    void SourceUnreachable(const QString& reason, const QDateTime& at);
    void SourceReachable(const QDateTime& at = QDateTime());

    // --- reading ---------------------------------------------------------------------------
    const ServerStatus& Server(int server) const;
    const std::vector<StationStatus>& Stations() const { return stations_; }  // by number
    const StationStatus* Station(std::int32_t id) const;
    bool InWalk() const { return inWalk_; }
    // The last finished walks, newest first (at most two are kept).
    const std::optional<WalkSummary>& LastWalk() const { return walks_[0]; }
    const std::optional<WalkSummary>& WalkBefore() const { return walks_[1]; }
    bool SourceOk() const { return sourceOk_; }
    SourceState Source() const;
    const QDateTime& SourceUpAt() const { return sourceUpAt_; }  // the last time it answered
    const QString& SourceError() const { return sourceError_; }
    const QDateTime& SourceErrorAt() const { return sourceErrorAt_; }
    unsigned ConfiguredServers() const;
    unsigned LoggedInServers() const;
    // Bumped by every change, so a view can tell whether it has to repaint.
    std::uint64_t Revision() const { return revision_; }
    // Bumped by what a view shows beyond the station rows (a server's or the source's
    // state, an error, a change in the history), so a view that follows the stations once
    // per walk still follows these as they happen.
    std::uint64_t StateRevision() const { return stateRevision_; }

    // --- the change history ---------------------------------------------------------------
    static constexpr std::size_t kChangeHistory = 50;
    // The last changes, oldest first.
    const std::deque<StatusChange>& Changes() const { return changes_; }
    // Serial of the newest change (0: none yet); a reader takes the changes above the
    // serial it saw last.
    std::uint64_t ChangeSerial() const { return changeSerial_; }

    // --- for the metrics file ----------------------------------------------------------
    // What only the metrics file shows bumps no Revision(): no view repaints for it.
    void SetRun(const QString& version, const QDateTime& startedAt);
    void SetServerAddress(int server, const QString& address);
    void SetInterval(qint64 secs);
    void SetSourceMode(bool database);
    // A packet the server's socket did not take whole.
    void SendFailed(int server);
    // A reply of any kind came; an error reply is counted as well.
    void ServerAnswered(int server, bool errorReply, const QDateTime& at);
    // What the registration of a station carried, once one server at least took it.
    void ReadingSent(std::int32_t station, const SentReading& reading);
    void SetLogState(bool failing, qint64 linesWaiting);
    // The last state the relay writes: it is no longer up.
    void SetEnding();
    const RelayRun& Run() const { return run_; }
    // Bumped when what the metrics file says of a server's link (connected, logged in) or
    // of the source (reachable, its mode) changes.
    std::uint64_t LinkRevision() const { return linkRevision_; }

private:
    ServerStatus& At(int server);
    StationStatus& Row(std::int32_t id);
    StationStatus* Find(std::int32_t id) { return const_cast<StationStatus*>(Station(id)); }
    void SetOutcome(StationStatus& s, StationOutcome o, unsigned sentTo, const QString& reason, const QDateTime& at);

    std::array<ServerStatus, 2> servers_;
    std::vector<StationStatus> stations_;
    bool inWalk_ = false;
    WalkSummary current_;
    std::uint64_t walkSerial_ = 0;
    std::array<std::optional<WalkSummary>, 2> walks_;
    bool sourceOk_ = true;
    QString sourceError_;
    QDateTime sourceErrorAt_;
    std::uint64_t revision_ = 0;
    QString settingsFault_;
    QString databaseHint_;

    // --- states as the views and the history tell them -----------------------------------
    // A party's (1, 2 the servers, 0 the source) up or down is recorded when it differs from
    // the last one recorded; before the first, a party is unknown.
    void NoteParty(int party, bool up, const QString& detail, const QDateTime& at);
    std::array<std::optional<bool>, 3> partyUp_;
    bool sourceKnown_ = false;
    QDateTime sourceUpAt_;
    std::deque<StatusChange> changes_;
    std::uint64_t changeSerial_ = 0;
    std::uint64_t stateRevision_ = 0;

    // --- for the metrics file ----------------------------------------------------------
    void SetServerState(ServerStatus& s, ServerState next);
    void SetSourceOk(bool ok);
    RelayRun run_;
    std::uint64_t linkRevision_ = 0;
};

// --- texts -------------------------------------------------------------------------------

QString ServerLabel(int server);                 // "서버1", "서버2"
QString ServerStateText(ServerState s);          // "로그인됨", "연결 안 됨", ...
QString StationOutcomeText(const StationStatus& s);  // "서버1, 서버2", "전송 안 됨", ...
// What the servers that took the last registration said to it: "서버1, 서버2 응답 확인",
// "서버1 응답 확인, 서버2 응답 대기", "서버2 응답 없음", "서버1 거부"; empty when none took it.
QString StationAnswerText(const StationStatus& s);
// "서버1: 로그인됨 (마지막 등록 14:02:11)", "서버2: 연결 안 됨 - 오류 111 (14:01:50)"
QString ServerLine(const RelayStatus& status, int server);
// "관측소 n/m 전송 (마지막 수집 hh:mm:ss)"; "관측소 수집 전" before the first walk.
QString WalkLine(const RelayStatus& status);
// "관측소 n/m 응답 확인 (마지막 응답 hh:mm:ss)": of the m stations whose last registration a
// server took, the n that every server that took it answered; empty before the first.
QString AnswerLine(const RelayStatus& status);
// "DB" or "수집기", after the collection mode.
QString SourceLabel(const RelayStatus& status);
// "DB: 연결됨 (마지막 수집 14:02:11)", "수집기: 연결 안 됨 - 수집기 접속 실패: ... (14:03:00)",
// "DB: 확인 전".
QString SourceLine(const RelayStatus& status);

// --- stations as the view shows them ------------------------------------------------------

// A station's outcome as it stands now: a registration older than three cycles (a cycle is
// the interval, or the last walk's length when the walk takes longer) is stale, whatever
// it was; the other outcomes are shown as they are.
enum class StationLook { None, Sent, Partial, NotSent, ReadFailed, Skipped, Stale };
StationLook LookOf(const StationStatus& s, const RelayStatus& status, const QDateTime& now);
// The seconds after which a registration is stale; 0 while the interval is not known.
qint64 StaleAfterSecs(const RelayStatus& status);
// When the next station that is not stale now turns stale; invalid when none will.
QDateTime NextStaleAt(const RelayStatus& status, const QDateTime& now);
// The reason column: the outcome's reason, or for a stale station how long it has been.
QString StationReasonText(const StationStatus& s, StationLook look, const RelayStatus& status);

// --- tray rules --------------------------------------------------------------------------

enum class TrayState { Normal, Warning, Fault };

// An unreadable settings file is a fault whatever else holds.
// Normal: every configured server logged in and every station of the last walk sent to
// all of them. Warning: a configured server not logged in while another is, or a station
// of the last walk not sent everywhere. Fault: no server logged in, no station sent in the
// last two walks, or the source unreachable. Before the first walk the servers decide
// alone, and no server logged in is a fault only once a configured server has failed
// (while the first logins are under way the state is a warning).
TrayState TrayStateOf(const RelayStatus& status);
// The main reason for a warning or a fault in a few words; empty when normal.
QString TrayReason(const RelayStatus& status);
// The tray's tooltip: the application title, one line per configured server, the walk line,
// the answer line, and the source's error while it is unreachable; with an unreadable
// settings file the title and that fault alone.
QString TrayToolTip(const RelayStatus& status);

struct TrayBalloon {
    TrayState state; // Fault, or Normal for the recovery
    QString title;
    QString text;
};

// Announces the turn to fault, and the return to normal after a fault, at most once a
// minute. A turn that comes within the minute of the last balloon is held back; it is shown
// on the first Update after the minute if the state still differs from the last one
// announced, and dropped if the state went back in the meantime. The caller calls Update on
// every change and, while Pending(), once DueAt() has passed.
class BalloonRule {
public:
    explicit BalloonRule(qint64 minGapSecs = 60) : minGapSecs_(minGapSecs) {}

    std::optional<TrayBalloon> Update(TrayState now, const QString& reason, const QDateTime& at);
    bool Pending() const { return pending_; }
    QDateTime DueAt() const { return lastShown_.addSecs(minGapSecs_); }

private:
    qint64 minGapSecs_;
    TrayState announced_ = TrayState::Normal;
    QDateTime lastShown_;
    bool pending_ = false;
};
