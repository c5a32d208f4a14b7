/*
 * Keeps the relay's current picture (two servers, the data source, the stations and the last two
 * collection walks) and words it for the status views and the tray. Link and collection events
 * come in through the RelayStatus methods, which update rows and counters and pass turns between
 * up and down to NoteParty for the change history. Station outcomes reported between BeginWalk and
 * EndWalk are stamped with the walk's serial, and EndWalk adds them up. Revision counters rise
 * with changes, so a reader can compare numbers instead of contents. The free functions further
 * down only read this state; BalloonRule alone keeps its own, to space out tray balloons.
 */
#include "dudazur/RelayStatus.h"

#include <algorithm>
#include <stdexcept>

namespace {

QString Hms(const QDateTime& t)
{
    return t.toString(QStringLiteral("HH:mm:ss"));
}

// Gives the change history a usable time even when the caller passed an invalid one.
QDateTime OrNow(const QDateTime& at)
{
    return at.isValid() ? at : QDateTime::currentDateTime();
}

// Any number but 2 falls to server 1; the range is checked in At, not here.
unsigned Bit(int server)
{
    return server == 2 ? kServer2 : kServer1;
}

QString ServerList(unsigned mask)
{
    QStringList parts;
    if (mask & kServer1)
        parts << ServerLabel(1);
    if (mask & kServer2)
        parts << ServerLabel(2);
    return parts.join(QStringLiteral(", "));
}

} // namespace

RelayStatus::RelayStatus()
{
    // Server 1 counts as configured before any setting is applied.
    servers_[0].configured = true;
}

ServerStatus& RelayStatus::At(int server)
{
    // Servers are numbered from 1 and the array from 0, so the check must come before the index is
    // formed. Callers that go through At before raising a revision leave the counters untouched
    // when it throws.
    if (server != 1 && server != 2)
        throw std::out_of_range("server must be 1 or 2");
    return servers_[server - 1];
}

const ServerStatus& RelayStatus::Server(int server) const
{
    // The cast only shares the range check; At hands out a reference and changes nothing itself.
    return const_cast<RelayStatus*>(this)->At(server);
}

unsigned RelayStatus::ConfiguredServers() const
{
    return (servers_[0].configured ? kServer1 : 0u) | (servers_[1].configured ? kServer2 : 0u);
}

// Servers that are not configured are left out even if logged in, so the result is always a subset
// of ConfiguredServers. The tray rules rely on this: when the two masks differ, a configured
// server is missing.
unsigned RelayStatus::LoggedInServers() const
{
    unsigned m = 0;
    for (int s = 1; s <= 2; ++s) {
        const ServerStatus& st = servers_[s - 1];
        if (st.configured && st.state == ServerState::LoggedIn)
            m |= Bit(s);
    }
    return m;
}

void RelayStatus::SetServerConfigured(int server, bool configured)
{
    At(server).configured = configured;
    ++revision_;
    ++stateRevision_;
}

void RelayStatus::SetSettingsFault(const QString& text)
{
    settingsFault_ = text;
    ++revision_;
}

void RelayStatus::SetServerHint(int server, const QString& hint)
{
    At(server).setupHint = hint;
    ++revision_;
}

void RelayStatus::SetDatabaseHint(const QString& hint)
{
    databaseHint_ = hint;
    ++revision_;
}

// Replaces the table but keeps what is known of stations that stay, matched by number. The result
// is sorted with one row per number, which the binary searches in Station and Row need. Entries 5
// "A", 3 "B", 5 "C" become 3 "B", 5 "C"; an entry numbered 0 or less is dropped.
void RelayStatus::SetStations(const StationTable& table)
{
    std::vector<StationStatus> next;
    next.reserve(table.size());
    for (const TStationName& t : table) {
        if (t.id <= 0)
            continue;
        StationStatus s;
        s.id = t.id;
        s.name = t.name;
        next.push_back(std::move(s));
    }
    // Stable, so that of a number listed twice the last entry is the one kept below.
    std::stable_sort(next.begin(), next.end(), [](const StationStatus& a, const StationStatus& b) { return a.id < b.id; });
    std::vector<StationStatus> merged;
    merged.reserve(next.size());
    for (std::size_t i = 0; i < next.size(); ++i) {
        // Equal numbers are now neighbours, so skipping an entry whose successor has the same
        // number leaves the last of the group.
        if (i + 1 < next.size() && next[i + 1].id == next[i].id)
            continue;
        StationStatus s = std::move(next[i]);
        // Station still searches the old table here, because stations_ is replaced only after the
        // loop.
        if (const StationStatus* old = Station(s.id)) {
            // The new name is put aside first, since copying the old row overwrites the whole of
            // s; history comes from the old row, the name from the new table.
            QString name = std::move(s.name);
            s = *old;
            s.name = std::move(name);
        }
        merged.push_back(std::move(s));
    }
    stations_ = std::move(merged);
    ++revision_;
}

// The pointer leads into the table itself, so it holds only until SetStations replaces the rows or
// Row inserts one.
const StationStatus* RelayStatus::Station(std::int32_t id) const
{
    auto it = std::lower_bound(stations_.begin(), stations_.end(), id,
                               [](const StationStatus& s, std::int32_t v) { return s.id < v; });
    return it != stations_.end() && it->id == id ? &*it : nullptr;
}

StationStatus& RelayStatus::Row(std::int32_t id)
{
    // The search gives the place where the number belongs, so inserting there keeps the table
    // sorted. An insertion can move the other rows, so a reference from an earlier call must not
    // be used after it.
    auto it = std::lower_bound(stations_.begin(), stations_.end(), id,
                               [](const StationStatus& s, std::int32_t v) { return s.id < v; });
    if (it == stations_.end() || it->id != id) {
        // A station read by hand that is not (or no longer) in the table still gets a row.
        StationStatus s;
        s.id = id;
        it = stations_.insert(it, std::move(s));
    }
    return *it;
}

void RelayStatus::ServerConnecting(int server)
{
    SetServerState(At(server), ServerState::Connecting);
    ++revision_;
    ++stateRevision_;
}

void RelayStatus::ServerConnected(int server, const QDateTime& at)
{
    ServerStatus& s = At(server);
    // Read before SetServerState overwrites it: only a fall from logged in is a change to report,
    // while a fresh connection still waiting for its login is not. The error appears as the detail
    // only if ServerError recorded it before this call.
    const bool wasLoggedIn = s.state == ServerState::LoggedIn;
    SetServerState(s, ServerState::Connected);
    // The login taken back (an error reply) while the connection stays.
    if (wasLoggedIn)
        NoteParty(server, false, s.failedSinceLogin ? s.lastError : QString(), OrNow(at));
    ++revision_;
    ++stateRevision_;
}

void RelayStatus::ServerLoggedIn(int server, const QDateTime& at)
{
    ServerStatus& s = At(server);
    SetServerState(s, ServerState::LoggedIn);
    // The text in lastError stays; this flag alone tells ServerLine and the tray rules whether the
    // error still counts.
    s.failedSinceLogin = false;
    ++s.traffic.logins;
    NoteParty(server, true, QString(), OrNow(at));
    ++revision_;
    ++stateRevision_;
}

void RelayStatus::ServerDown(int server, const QString& error, const QDateTime& at)
{
    ServerStatus& s = At(server);
    const bool wasLoggedIn = s.state == ServerState::LoggedIn;
    SetServerState(s, ServerState::None);
    // An empty text means the connection ended without an error, and the error recorded earlier is
    // then kept with its time.
    if (!error.isEmpty()) {
        s.lastError = error;
        s.lastErrorAt = at;
        s.failedSinceLogin = true;
    }
    // A connection given up without an error before any login tells nothing new.
    if (wasLoggedIn || !error.isEmpty())
        NoteParty(server, false, error, OrNow(at));
    ++revision_;
    ++stateRevision_;
}

// Records the error without changing the connection state or the change history, as an error reply
// can come while the connection stays up.
void RelayStatus::ServerError(int server, const QString& error, const QDateTime& at)
{
    ServerStatus& s = At(server);
    s.lastError = error;
    s.lastErrorAt = at;
    s.failedSinceLogin = true;
    ++revision_;
    ++stateRevision_;
}

void RelayStatus::RegistrationAnswered(int server, const QDateTime& at)
{
    At(server).lastAnswered = at;
    ++revision_;
}

void RelayStatus::StationAnswered(std::int32_t station, int server, const QDateTime& at)
{
    // The server's total counts the answer even when the station has no row to mark.
    ++At(server).traffic.registrationsAnswered;
    // A station that left the table keeps no row for its late answer.
    if (StationStatus* s = Find(station)) {
        s->answeredBy |= Bit(server);
        s->answeredAt = at;
        ++revision_;
    }
}

void RelayStatus::StationRefused(std::int32_t station, int server)
{
    // Only the station's row is marked here; error replies are totalled per server in
    // ServerAnswered.
    if (StationStatus* s = Find(station)) {
        s->refusedBy |= Bit(server);
        ++revision_;
    }
}

void RelayStatus::StationUnanswered(std::int32_t station, int server)
{
    ++At(server).traffic.registrationsUnanswered;
    if (StationStatus* s = Find(station)) {
        s->unansweredBy |= Bit(server);
        ++revision_;
    }
}

// Starts a walk with clean counts. If the one before was not ended, its summary is dropped and
// never reaches the finished walks.
void RelayStatus::BeginWalk(const QDateTime& at)
{
    inWalk_ = true;
    current_ = WalkSummary{};
    current_.serial = ++walkSerial_;
    current_.began = at;
    ++revision_;
}

void RelayStatus::EndWalk(const QDateTime& at)
{
    // An end without a begin is ignored, so the finished walks are not pushed out by an empty
    // summary.
    if (!inWalk_)
        return;
    inWalk_ = false;
    current_.ended = at;
    // Counts rows rather than events: a station handled twice in one walk counts once, by its last
    // outcome. With 7 rows Sent, 2 Partial and 1 ReadFailed, the summary has 10 stations, 9 sent,
    // 2 partial and 1 not sent.
    for (const StationStatus& s : stations_) {
        if (s.walk != current_.serial)
            continue;
        ++current_.stations;
        if (s.outcome == StationOutcome::Sent || s.outcome == StationOutcome::Partial)
            ++current_.sent;
        if (s.outcome == StationOutcome::Partial)
            ++current_.partial;
        if (s.outcome == StationOutcome::NotSent || s.outcome == StationOutcome::ReadFailed ||
            s.outcome == StationOutcome::Skipped)
            ++current_.notSent;
    }
    // The previous walk must move down before the new one takes its place, or
    // NothingSentInLastTwoWalks would compare a walk with itself.
    walks_[1] = std::move(walks_[0]);
    walks_[0] = current_;
    ++revision_;
}

void RelayStatus::SetOutcome(StationStatus& s, StationOutcome o, unsigned sentTo, const QString& reason,
                             const QDateTime& at)
{
    s.outcome = o;
    s.sentTo = sentTo;
    s.reason = reason;
    s.outcomeAt = at;
    // 0 marks an outcome set outside a walk, such as a registration by hand; EndWalk leaves such
    // rows out of its counts.
    s.walk = inWalk_ ? current_.serial : 0;
    ++revision_;
}

void RelayStatus::StationRead(std::int32_t station, const QString& pm10, const QString& pm25, const QDateTime& at)
{
    StationStatus& s = Row(station);
    s.readAt = at;
    s.pm10 = pm10;
    s.pm25 = pm25;
    // A reading that came proves the source answered. This call also raises revision_ for the new
    // values.
    SourceReachable(at);
}

void RelayStatus::RegistrationSent(std::int32_t station, unsigned servers, const QDateTime& at)
{
    // Bits that belong to neither server are dropped, so they can't make servers look non-zero
    // below.
    servers &= kServer1 | kServer2;
    for (int srv = 1; srv <= 2; ++srv) {
        if (servers & Bit(srv)) {
            At(srv).lastSent = at;
            ++At(srv).traffic.registrations;
        }
    }
    StationStatus& s = Row(station);
    // The time of the last registration moves only when at least one server took the packet; it is
    // kept in UTC, unlike lastSent above.
    if (servers != 0)
        s.traffic.lastRegistered = at.toUTC();
    // A new registration waits for its own answers.
    s.answeredBy = s.refusedBy = s.unansweredBy = 0;
    // Judged against the servers configured at this moment. With both configured and only server 1
    // taking the packet, the outcome is Partial and the reason "서버2 로그인 안 됨". A server that took
    // it without being configured does not stop the outcome from being Sent.
    const unsigned configured = ConfiguredServers();
    if (servers == 0) {
        SetOutcome(s, StationOutcome::NotSent, 0, QStringLiteral("로그인된 서버 없음"), at);
    } else if ((servers & configured) == configured) {
        SetOutcome(s, StationOutcome::Sent, servers, QString(), at);
    } else {
        SetOutcome(s, StationOutcome::Partial, servers,
                   ServerList(configured & ~servers) + QStringLiteral(" 로그인 안 됨"), at);
    }
}

void RelayStatus::StationReadFailed(std::int32_t station, const QString& reason, const QDateTime& at)
{
    StationStatus& s = Row(station);
    ++s.traffic.readFailures;
    // With no server in sentTo, the answer marks left from an earlier registration no longer show
    // in the station's texts.
    SetOutcome(s, StationOutcome::ReadFailed, 0, QStringLiteral("읽기 실패: ") + reason, at);
}

void RelayStatus::StationSkipped(std::int32_t station, const QString& reason, const QDateTime& at)
{
    SetOutcome(Row(station), StationOutcome::Skipped, 0, reason, at);
}

void RelayStatus::StationNotSent(std::int32_t station, const QString& reason, const QDateTime& at)
{
    SetOutcome(Row(station), StationOutcome::NotSent, 0, reason, at);
}

void RelayStatus::SourceUnreachable(const QString& reason, const QDateTime& at)
{
    SetSourceOk(false);
    sourceKnown_ = true;
    // The same error repeated on each attempt leaves stateRevision_ alone, while a new text raises
    // it even though the source was already down. The turn from up to down is counted in
    // NoteParty.
    if (sourceError_ != reason)
        ++stateRevision_;
    sourceError_ = reason;
    sourceErrorAt_ = at;
    NoteParty(0, false, reason, OrNow(at));
    ++revision_;
}

void RelayStatus::SourceReachable(const QDateTime& at)
{
    SetSourceOk(true);
    sourceKnown_ = true;
    // The stored time is always valid, so SourceLine has one to show whenever the source is up.
    sourceUpAt_ = OrNow(at);
    NoteParty(0, true, QString(), sourceUpAt_);
    ++revision_;
}

SourceState RelayStatus::Source() const
{
    if (!sourceKnown_)
        return SourceState::Unknown;
    return sourceOk_ ? SourceState::Up : SourceState::Down;
}

// Adds an entry to the change history only when a party turns: party 0 is the data source, 1 and 2
// are the servers. Repeated reports of the same state end at the first test, so callers may report
// on every event.
void RelayStatus::NoteParty(int party, bool up, const QString& detail, const QDateTime& at)
{
    std::optional<bool>& known = partyUp_[static_cast<std::size_t>(party)];
    // An empty optional equals neither true nor false, so the first report about a party always
    // passes.
    if (known == up)
        return;
    StatusChange c;
    c.serial = ++changeSerial_;
    c.at = at;
    c.party = party;
    c.up = up;
    // Must be read before known is set on the next line, after which every change would look like
    // a repeat.
    c.first = !known.has_value();
    known = up;
    const QString who = party == 0 ? SourceLabel(*this) : ServerLabel(party);
    if (party == 0) {
        c.headline = who + (up ? QStringLiteral(" 연결됨") : QStringLiteral(" 연결 안 됨"));
    } else if (up) {
        c.headline = who + QStringLiteral(" 로그인됨");
    } else {
        // Lost after a login, or never reached since the start.
        c.headline = who + (c.first ? QStringLiteral(" 연결 안 됨") : QStringLiteral(" 연결 끊김"));
    }
    c.detail = detail;
    changes_.push_back(std::move(c));
    // The oldest entries go first; serials keep rising and are not reused, so a reader can still
    // tell which entries are new to it.
    while (changes_.size() > kChangeHistory)
        changes_.pop_front();
    ++stateRevision_;
}

// ---------------------------------------------------------------------------------------
// For the metrics file

void RelayStatus::SetServerState(ServerStatus& s, ServerState next)
{
    // The file tells connected and logged in; a connect attempt under way shows as neither.
    auto shown = [](ServerState st) { return st == ServerState::LoggedIn ? 2 : st == ServerState::Connected ? 1 : 0; };
    // None to Connecting is 0 to 0 and leaves linkRevision_ as it is; Connected to LoggedIn is 1
    // to 2 and raises it.
    if (shown(s.state) != shown(next))
        ++linkRevision_;
    s.state = next;
}

void RelayStatus::SetSourceOk(bool ok)
{
    if (sourceOk_ != ok)
        ++linkRevision_;
    sourceOk_ = ok;
}

void RelayStatus::SetRun(const QString& version, const QDateTime& startedAt)
{
    run_.version = version;
    run_.startedAt = startedAt;
}

void RelayStatus::SetServerAddress(int server, const QString& address)
{
    At(server).traffic.address = address;
}

void RelayStatus::SetInterval(qint64 secs)
{
    run_.intervalSecs = secs;
}

void RelayStatus::SetSourceMode(bool database)
{
    // Setting the mode already in force must keep what is known of the source, so the reset runs
    // only on a real switch.
    if (run_.databaseSource != database) {
        ++linkRevision_;
        // Another source: nothing is known of it yet.
        SetSourceOk(true);
        // With sourceOk_ true but nothing known, Source says Unknown and no fault is claimed
        // before the first attempt.
        sourceKnown_ = false;
        sourceUpAt_ = QDateTime();
        // Forgetting the party's state makes the next report count as a first one, so it is
        // recorded even if the old source was in the same state.
        partyUp_[0].reset();
        ++revision_;
        ++stateRevision_;
    }
    run_.databaseSource = database;
}

void RelayStatus::SendFailed(int server)
{
    ++At(server).traffic.sendFailures;
}

void RelayStatus::ServerAnswered(int server, bool errorReply, const QDateTime& at)
{
    ServerTraffic& t = At(server).traffic;
    // Any reply moves this time, an error reply too: it tells that the server talks, not that it
    // agreed.
    t.lastAnswer = at;
    if (errorReply)
        ++t.errorReplies;
}

void RelayStatus::ReadingSent(std::int32_t station, const SentReading& reading)
{
    Row(station).traffic.lastSent = reading;
}

void RelayStatus::SetLogState(bool failing, qint64 linesWaiting)
{
    run_.logWriteFailing = failing;
    run_.logLinesWaiting = linesWaiting;
}

void RelayStatus::SetEnding()
{
    run_.up = false;
}

// ---------------------------------------------------------------------------------------
// Texts

QString ServerLabel(int server)
{
    return server == 2 ? QStringLiteral("서버2") : QStringLiteral("서버1");
}

QString ServerStateText(ServerState s)
{
    switch (s) {
    case ServerState::None: return QStringLiteral("연결 안 됨");
    case ServerState::Connecting: return QStringLiteral("연결 중");
    case ServerState::Connected: return QStringLiteral("연결됨 - 로그인 안 됨");
    case ServerState::LoggedIn: return QStringLiteral("로그인됨");
    }
    return {};
}

QString StationOutcomeText(const StationStatus& s)
{
    switch (s.outcome) {
    case StationOutcome::None: return QStringLiteral("-");
    case StationOutcome::Sent:
    case StationOutcome::Partial: return ServerList(s.sentTo) + QStringLiteral(" 전송");
    case StationOutcome::NotSent: return QStringLiteral("전송 안 됨");
    case StationOutcome::ReadFailed: return QStringLiteral("읽기 실패");
    case StationOutcome::Skipped: return QStringLiteral("건너뜀");
    }
    return {};
}

QString StationAnswerText(const StationStatus& s)
{
    if (s.outcome != StationOutcome::Sent && s.outcome != StationOutcome::Partial)
        return {};
    // Each server that took it, by what it said; a server that answered and was closed
    // later still answered.
    const unsigned answered = s.answeredBy & s.sentTo;
    // Each server lands in exactly one group, in the order answered, refused, unanswered, waiting.
    // With both in sentTo, answeredBy holding server 1 and unansweredBy holding both, the text is
    // "서버1 응답 확인, 서버2 응답 없음".
    const unsigned refused = s.refusedBy & s.sentTo & ~answered;
    const unsigned unanswered = s.unansweredBy & s.sentTo & ~answered & ~refused;
    const unsigned waiting = s.sentTo & ~answered & ~refused & ~unanswered;
    QStringList parts;
    const auto add = [&](unsigned mask, const char* what) {
        if (mask)
            parts << ServerList(mask) + QLatin1Char(' ') + QString::fromUtf8(what);
    };
    add(answered, "응답 확인");
    add(waiting, "응답 대기");
    add(refused, "거부");
    add(unanswered, "응답 없음");
    return parts.join(QStringLiteral(", "));
}

// Adds one remark at most. A logged-in server shows its last registration; otherwise a setup hint
// goes before the last error, and that error shows only if it came after the last login.
QString ServerLine(const RelayStatus& status, int server)
{
    const ServerStatus& s = status.Server(server);
    QString line = ServerLabel(server) + QStringLiteral(": ") + ServerStateText(s.state);
    if (s.state == ServerState::LoggedIn) {
        if (s.lastSent.isValid())
            line += QStringLiteral(" (마지막 등록 %1)").arg(Hms(s.lastSent));
    } else if (!s.setupHint.isEmpty()) {
        line += QStringLiteral(" - ") + s.setupHint;
    } else if (s.failedSinceLogin && !s.lastError.isEmpty()) {
        line += QStringLiteral(" - %1 (%2)").arg(s.lastError, Hms(s.lastErrorAt));
    }
    return line;
}

QString WalkLine(const RelayStatus& status)
{
    const auto& w = status.LastWalk();
    // Only finished walks are shown, so during the first walk the text still says that nothing was
    // collected.
    if (!w)
        return QStringLiteral("관측소 수집 전");
    return QStringLiteral("관측소 %1/%2 전송 (마지막 수집 %3)").arg(w->sent).arg(w->stations).arg(Hms(w->ended));
}

QString AnswerLine(const RelayStatus& status)
{
    int out = 0;
    int answered = 0;
    QDateTime last;
    for (const StationStatus& s : status.Stations()) {
        // Taken before the filter below, so the latest answer counts even from a station whose
        // newest outcome is a failed read.
        if (s.answeredAt.isValid() && (!last.isValid() || s.answeredAt > last))
            last = s.answeredAt;
        if (s.sentTo == 0 || (s.outcome != StationOutcome::Sent && s.outcome != StationOutcome::Partial))
            continue;
        ++out;
        // A station counts as answered only when every server that took it has answered; sent to
        // both and answered by one, it adds to the total alone.
        if ((s.answeredBy & s.sentTo) == s.sentTo)
            ++answered;
    }
    if (out == 0)
        return {};
    QString line = QStringLiteral("관측소 %1/%2 응답 확인").arg(answered).arg(out);
    if (last.isValid())
        line += QStringLiteral(" (마지막 응답 %1)").arg(Hms(last));
    return line;
}

QString SourceLabel(const RelayStatus& status)
{
    return status.Run().databaseSource ? QStringLiteral("DB") : QStringLiteral("수집기");
}

QString SourceLine(const RelayStatus& status)
{
    // A database left without its name or user fails whatever it answers: the line says
    // what to edit instead of the error that follows from it.
    if (status.Run().databaseSource && !status.DatabaseHint().isEmpty())
        return status.DatabaseHint();
    const QString label = SourceLabel(status) + QStringLiteral(": ");
    switch (status.Source()) {
    case SourceState::Unknown: return label + QStringLiteral("확인 전");
    case SourceState::Up:
        return label + QStringLiteral("연결됨 (마지막 수집 %1)").arg(Hms(status.SourceUpAt()));
    case SourceState::Down:
        return label + QStringLiteral("연결 안 됨 - %1 (%2)").arg(status.SourceError(), Hms(status.SourceErrorAt()));
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Stations as the view shows them

qint64 StaleAfterSecs(const RelayStatus& status)
{
    const qint64 interval = status.Run().intervalSecs;
    // Without an interval there is no cycle to measure against; 0 tells the callers that nothing
    // goes stale.
    if (interval <= 0)
        return 0;
    // A large table at a short interval walks for longer than the interval: the walks then
    // follow each other, and each station is registered once per walk.
    qint64 cycle = interval;
    if (const auto& w = status.LastWalk(); w && w->began.isValid() && w->ended.isValid())
        cycle = std::max(cycle, w->began.secsTo(w->ended));
    // Three missed cycles make a station stale. At an interval of 60 s with a last walk of 100 s
    // that is 300 s; at 300 s with a walk of 40 s it is 900 s.
    return 3 * cycle;
}

// Only a delivered registration can go stale; the other outcomes keep their look however old they
// are.
StationLook LookOf(const StationStatus& s, const RelayStatus& status, const QDateTime& now)
{
    switch (s.outcome) {
    case StationOutcome::None: return StationLook::None;
    case StationOutcome::NotSent: return StationLook::NotSent;
    case StationOutcome::ReadFailed: return StationLook::ReadFailed;
    case StationOutcome::Skipped: return StationLook::Skipped;
    case StationOutcome::Sent:
    case StationOutcome::Partial: break;
    }
    const qint64 after = StaleAfterSecs(status);
    if (after > 0 && s.outcomeAt.isValid() && s.outcomeAt.secsTo(now) > after)
        return StationLook::Stale;
    return s.outcome == StationOutcome::Sent ? StationLook::Sent : StationLook::Partial;
}

// Tells when the view next has to be redrawn with no event to cause it. The result is invalid when
// no station is still going to turn stale.
QDateTime NextStaleAt(const RelayStatus& status, const QDateTime& now)
{
    const qint64 after = StaleAfterSecs(status);
    if (after <= 0)
        return {};
    QDateTime next;
    for (const StationStatus& s : status.Stations()) {
        if (s.outcome != StationOutcome::Sent && s.outcome != StationOutcome::Partial)
            continue;
        // Stale once more than `after` seconds have passed: at the second after.
        const QDateTime at = s.outcomeAt.addSecs(after + 1);
        // Stations already stale have their moment behind them and are passed over, otherwise the
        // result could lie in the past. Sent at 12:00:00 with a limit of 900 s, a station gives
        // 12:15:01.
        if (at > now && (!next.isValid() || at < next))
            next = at;
    }
    return next;
}

QString StationReasonText(const StationStatus& s, StationLook look, const RelayStatus& status)
{
    if (look != StationLook::Stale)
        return s.reason;
    const qint64 after = StaleAfterSecs(status);
    // Whole minutes are shown as minutes and anything else as seconds: 900 gives "15분", 100 gives
    // "100초".
    const QString span = after % 60 == 0 ? QStringLiteral("%1분").arg(after / 60) : QStringLiteral("%1초").arg(after);
    return QStringLiteral("오래됨 - %1 넘게 새 등록 없음").arg(span);
}

// ---------------------------------------------------------------------------------------
// Tray rules

namespace {

bool NothingSentInLastTwoWalks(const RelayStatus& st)
{
    // A walk over an empty table delivers nothing and misses nothing; it is no failure.
    auto dry = [](const std::optional<WalkSummary>& w) { return w && w->stations > 0 && w->sent == 0; };
    // Both walks must exist, so a single dry walk after the start is not yet a fault.
    return dry(st.LastWalk()) && dry(st.WalkBefore());
}

bool AnyConfiguredServerFailed(const RelayStatus& st)
{
    for (int s = 1; s <= 2; ++s) {
        const ServerStatus& srv = st.Server(s);
        if (srv.configured && srv.failedSinceLogin)
            return true;
    }
    return false;
}

} // namespace

// The first rule that fits decides, so faults are tested ahead of warnings. TrayReason goes
// through the same conditions in the same order; change the two together, or the text will not
// explain the icon.
TrayState TrayStateOf(const RelayStatus& st)
{
    const unsigned configured = st.ConfiguredServers();
    const unsigned logged = st.LoggedInServers();
    if (!st.SettingsFault().isEmpty() || !st.SourceOk())
        return TrayState::Fault;
    if (configured != 0 && logged == 0) {
        // No login at all is a fault once a walk has finished or a configured server has reported
        // an error.
        if (st.LastWalk() || AnyConfiguredServerFailed(st))
            return TrayState::Fault;
        return TrayState::Warning;  // the first connects and logins are still under way
    }
    if (NothingSentInLastTwoWalks(st))
        return TrayState::Fault;
    if (logged != configured)
        return TrayState::Warning;
    if (const auto& w = st.LastWalk(); w && (w->sent < w->stations || w->partial > 0))
        return TrayState::Warning;
    return TrayState::Normal;
}

QString TrayReason(const RelayStatus& st)
{
    const unsigned configured = st.ConfiguredServers();
    const unsigned logged = st.LoggedInServers();
    if (!st.SettingsFault().isEmpty())
        return st.SettingsFault();
    if (!st.SourceOk())
        return QStringLiteral("수집 원본 연결 안 됨");
    if (configured != 0 && logged == 0)
        return QStringLiteral("로그인된 서버 없음");
    if (NothingSentInLastTwoWalks(st))
        return QStringLiteral("최근 두 번의 수집에서 전송 없음");
    // Faults return a single reason above, while warnings are collected: one server missing and 3
    // stations unsent give "서버2 로그인 안 됨, 관측소 3곳 전송 안 됨". In the normal state the list stays empty
    // and so does the text.
    QStringList parts;
    if (logged != configured)
        parts << ServerList(configured & ~logged) + QStringLiteral(" 로그인 안 됨");
    if (const auto& w = st.LastWalk()) {
        if (w->sent < w->stations)
            parts << QStringLiteral("관측소 %1곳 전송 안 됨").arg(w->stations - w->sent);
        if (w->partial > 0)
            parts << QStringLiteral("관측소 %1곳 일부 서버만 전송").arg(w->partial);
    }
    return parts.join(QStringLiteral(", "));
}

QString TrayToolTip(const RelayStatus& st)
{
    QStringList lines{QStringLiteral("Norva_Dudazur")};
    // A settings fault takes the place of all other lines.
    if (!st.SettingsFault().isEmpty())
        return lines.first() + QLatin1Char('\n') + st.SettingsFault();
    for (int s = 1; s <= 2; ++s) {
        if (st.Server(s).configured)
            lines << ServerLine(st, s);
    }
    lines << WalkLine(st);
    if (const QString answers = AnswerLine(st); !answers.isEmpty())
        lines << answers;
    // A database left without its name or user says so whether or not it let the relay in:
    // without a name every query fails after a connect that worked.
    if (st.Run().databaseSource && !st.DatabaseHint().isEmpty()) {
        lines << (st.SourceOk() ? QStringLiteral("수집 원본: ") : QStringLiteral("수집 원본: 연결 안 됨 - ")) +
                     st.DatabaseHint();
    } else if (!st.SourceOk()) {
        lines << QStringLiteral("수집 원본: 연결 안 됨 - %1 (%2)").arg(st.SourceError(), Hms(st.SourceErrorAt()));
    }
    return lines.join(QLatin1Char('\n'));
}

// Compares with the state last announced, not the last one seen. Warning never raises a balloon:
// fault, warning, fault shows one balloon, while fault, warning, normal shows the recovery as
// well.
std::optional<TrayBalloon> BalloonRule::Update(TrayState now, const QString& reason, const QDateTime& at)
{
    const bool turnToFault = now == TrayState::Fault && announced_ != TrayState::Fault;
    const bool backToNormal = now == TrayState::Normal && announced_ == TrayState::Fault;
    if (!turnToFault && !backToNormal) {
        pending_ = false;  // a held-back turn that went back again is dropped
        return std::nullopt;
    }
    // Too soon after the last balloon, the turn is held back and announced_ stays as it was, so a
    // later call finds the same turn again. With a gap of 60 s, a fault shown at 12:00:00 and a
    // recovery at 12:00:20 give nothing yet; a call at 12:01:00 shows it if the state is still
    // normal.
    if (lastShown_.isValid() && at < lastShown_.addSecs(minGapSecs_)) {
        pending_ = true;
        return std::nullopt;
    }
    pending_ = false;
    // Set only when a balloon is really returned; setting it for a held-back turn would lose that
    // turn.
    announced_ = now;
    lastShown_ = at;
    if (turnToFault)
        return TrayBalloon{now, QStringLiteral("전송 장애"), reason};
    return TrayBalloon{now, QStringLiteral("전송 정상"), QStringLiteral("모든 서버에 로그인, 관측소 전송 정상")};
}
