/*
 * Feeds made-up server, station and source events to RelayStatus and checks the state, the Korean
 * status lines, the tray icon, the balloons and the desktop notes that follow from them. Most
 * tests are tables: a row holds a description, a lambda that fires events at a fresh object and
 * the expected results, and one loop runs the rows and prints the description on failure. Times
 * are passed in as offsets from one fixed instant, so no test waits or reads the wall clock. Order
 * inside a row matters, because a later event may overwrite, keep or clear what an earlier one
 * recorded.
 */
#include "dudazur/RelayStatus.h"
#include "dudazur/StatusNotes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A full hour, so offsets can be read off the expected lines: At(3) shows as 14:00:03. Moving it
// breaks the literals that spell out such times.
const QDateTime kT0(QDate(2024, 3, 5), QTime(14, 0, 0));

// Negative offsets work too: At(-5) is 13:59:55, used for an event that comes before a walk.
QDateTime At(int secs)
{
    return kT0.addSecs(secs);
}

// Keeps order, duplicates and odd ids exactly as given, so a test can hand SetStations an unsorted
// or invalid list. Names go through fromUtf8 because the literals hold Korean text.
StationTable Table(std::initializer_list<std::pair<int, const char*>> rows)
{
    StationTable t;
    for (const auto& [id, name] : rows)
        t.push_back(TStationName{id, QString::fromUtf8(name)});
    return t;
}

// Lets a failed comparison print the state as a word instead of a raw enum value.
const char* Name(TrayState s)
{
    switch (s) {
    case TrayState::Normal: return "Normal";
    case TrayState::Warning: return "Warning";
    case TrayState::Fault: return "Fault";
    }
    // Reached just for a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can point out a newly added state.
    return "?";
}

// Both servers configured, three stations; walks registering at the given servers per
// station (0 = read failed).
struct Site {
    // Server 1 is never configured explicitly here; the tests rely on it being in use from
    // construction.
    RelayStatus st;
    // Offset in seconds at which the next Walk starts. Rows that add events after walking pick
    // offsets such as 200 or 300, past the end of the walks before them.
    int clock = 0;

    // With two set to false server 2 is left unconfigured, so server 1 alone has to satisfy the
    // rules.
    Site(bool two = true)
    {
        st.SetServerConfigured(2, two);
        st.SetStations(Table({{101, "101동"}, {102, "102동"}, {103, "103동"}}));
    }
    void Login(int s)
    {
        st.ServerConnecting(s);
        st.ServerConnected(s);
        st.ServerLoggedIn(s);
    }
    // Element i belongs to station 101 + i. Walk({kBoth, 0, kBoth}) registers 101 and 103 at both
    // servers and reports a failed read for 102; an empty list is a walk that touches no station.
    void Walk(std::vector<unsigned> sentTo)
    {
        // Must come before the station events, since an outcome reported outside a walk is not
        // counted in it.
        st.BeginWalk(At(clock));
        int id = 101;
        for (unsigned m : sentTo) {
            if (m == 0) {
                st.StationReadFailed(id, QStringLiteral("수집 실패"), At(clock));
            } else {
                // The reading goes first, as in a real cycle, and it also marks the source as
                // answering. The tray row where the source comes back depends on that.
                st.StationRead(id, QStringLiteral("31"), QStringLiteral("12"), At(clock));
                st.RegistrationSent(id, m, At(clock));
            }
            ++id;
        }
        // Advanced before EndWalk, so a walk lasts 60 s and the next one starts where it ended:
        // the first runs from 0 to 60, the second from 60 to 120.
        clock += 60;
        st.EndWalk(At(clock));
    }
};

// Registrations take a bit mask of servers, while the server events take the plain number 1 or 2.
constexpr unsigned kBoth = kServer1 | kServer2;

} // namespace

TEST(RelayStatusTest, ServerEventsGiveStateAndLine)
{
    struct Case {
        const char* what;
        // Gets a bare RelayStatus instead of a Site, so no login or station table is there
        // beforehand.
        std::function<void(RelayStatus&)> events;
        ServerState state;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"fresh", [](RelayStatus&) {}, ServerState::None, "서버2: 연결 안 됨"},
        {"connecting", [](RelayStatus& s) { s.ServerConnecting(2); }, ServerState::Connecting, "서버2: 연결 중"},
        {"connected, no login yet",
         [](RelayStatus& s) {
             s.ServerConnecting(2);
             s.ServerConnected(2);
         },
         ServerState::Connected, "서버2: 연결됨 - 로그인 안 됨"},
        {"refused",
         [](RelayStatus& s) {
             s.ServerConnecting(2);
             s.ServerDown(2, QStringLiteral("오류 111"), QDateTime(QDate(2024, 3, 5), QTime(14, 1, 50)));
         },
         ServerState::None, "서버2: 연결 안 됨 - 오류 111 (14:01:50)"},
        {"retry after refusal keeps the error in view",
         [](RelayStatus& s) {
             // A new attempt changes the state to connecting but leaves the recorded error and its
             // time, so the line carries both.
             s.ServerDown(2, QStringLiteral("오류 111"), QDateTime(QDate(2024, 3, 5), QTime(14, 1, 50)));
             s.ServerConnecting(2);
         },
         ServerState::Connecting, "서버2: 연결 중 - 오류 111 (14:01:50)"},
        {"logged in, registration sent",
         [](RelayStatus& s) {
             s.ServerConnected(2);
             s.ServerLoggedIn(2);
             // Station 7 is in no table here. The registration still stamps server 2, and that
             // stamp is the time in the expected line.
             s.RegistrationSent(7, kServer2, QDateTime(QDate(2024, 3, 5), QTime(14, 2, 11)));
         },
         ServerState::LoggedIn, "서버2: 로그인됨 (마지막 등록 14:02:11)"},
        {"an old error is not shown once logged in again",
         [](RelayStatus& s) {
             // The login in between clears this error. The later loss brings an empty reason, so
             // the line must end after the state text instead of bringing back the old error.
             s.ServerDown(2, QStringLiteral("오류 111"), At(0));
             s.ServerLoggedIn(2);
             s.ServerDown(2, QString(), At(30));
         },
         ServerState::None, "서버2: 연결 안 됨"},
    };
    for (const Case& c : cases) {
        RelayStatus s;
        s.SetServerConfigured(2, true);
        c.events(s);
        EXPECT_EQ(s.Server(2).state, c.state) << c.what;
        // toStdString gives UTF-8, which is compared with the bytes of the source literal.
        EXPECT_EQ(ServerLine(s, 2).toStdString(), c.line) << c.what;
        EXPECT_EQ(s.Server(1).state, ServerState::None) << c.what << ": server 1 untouched";
    }
}

TEST(RelayStatusTest, RegistrationRecordsOutcomeAndServerTimes)
{
    RelayStatus s;
    s.SetServerConfigured(2, true);
    // Four stations, one for each outcome: sent to all, sent to some, sent to none, and not read.
    s.SetStations(Table({{5, "A"}, {6, "B"}, {7, "C"}, {8, "D"}}));
    s.StationRead(5, QStringLiteral("40"), QStringLiteral("21"), At(1));
    s.RegistrationSent(5, kBoth, At(2));
    // One of the two configured servers makes the outcome partial. The time is later than the
    // previous registration's, so server 1 ends at At(3) while server 2 stays at At(2).
    s.RegistrationSent(6, kServer1, At(3));
    // An empty mask means no server took it: the station is marked not sent and neither server's
    // last registration time moves.
    s.RegistrationSent(7, 0, At(4));
    s.StationReadFailed(8, QStringLiteral("DB 데이터 없음"), At(5));
    // Takes a server number, not a mask, so server 2's answer time has to stay invalid.
    s.RegistrationAnswered(1, At(6));

    const StationStatus* a = s.Station(5);
    // Stops the test here if the row is missing, before the pointer is used below.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->outcome, StationOutcome::Sent);
    EXPECT_EQ(a->pm10, QStringLiteral("40"));
    EXPECT_EQ(a->pm25, QStringLiteral("21"));
    EXPECT_EQ(a->readAt, At(1));
    EXPECT_EQ(StationOutcomeText(*a), QStringLiteral("서버1, 서버2 전송"));

    EXPECT_EQ(s.Station(6)->outcome, StationOutcome::Partial);
    EXPECT_EQ(s.Station(6)->reason, QStringLiteral("서버2 로그인 안 됨"));
    EXPECT_EQ(StationOutcomeText(*s.Station(6)), QStringLiteral("서버1 전송"));
    EXPECT_EQ(s.Station(7)->outcome, StationOutcome::NotSent);
    EXPECT_EQ(s.Station(7)->reason, QStringLiteral("로그인된 서버 없음"));
    EXPECT_EQ(s.Station(8)->outcome, StationOutcome::ReadFailed);
    EXPECT_EQ(s.Station(8)->reason, QStringLiteral("읽기 실패: DB 데이터 없음"));
    EXPECT_FALSE(s.Station(8)->readAt.isValid()) << "a failed read leaves the last good read alone";

    EXPECT_EQ(s.Server(1).lastSent, At(3));
    EXPECT_EQ(s.Server(2).lastSent, At(2));
    EXPECT_EQ(s.Server(1).lastAnswered, At(6));
    EXPECT_FALSE(s.Server(2).lastAnswered.isValid());

    // With server 2 not configured, server 1 alone is everything.
    RelayStatus one;
    // No table was set, so this also shows that registering an unknown station creates its row.
    // The outcome is measured against the configured servers, not against a fixed pair.
    one.RegistrationSent(5, kServer1, At(0));
    EXPECT_EQ(one.Station(5)->outcome, StationOutcome::Sent);
}

TEST(RelayStatusTest, StationListIsSortedUniqueAndKeepsStatus)
{
    RelayStatus s;
    // Six entries leave three stations: 0 and -1 are dropped because ids must be positive, and the
    // two entries for 20 become one.
    s.SetStations(Table({{30, "삼십"}, {0, "영"}, {10, "십"}, {-1, "음"}, {20, "이십-old"}, {20, "이십"}}));
    ASSERT_EQ(s.Stations().size(), 3u);
    EXPECT_EQ(s.Stations()[0].id, 10);
    EXPECT_EQ(s.Stations()[1].id, 20);
    EXPECT_EQ(s.Stations()[1].name, QStringLiteral("이십")) << "the last entry of a repeated number names it";
    EXPECT_EQ(s.Stations()[2].id, 30);

    s.RegistrationSent(20, kServer1, At(0));
    // The row is inserted at its sorted place, index 2, between 20 and 30.
    s.RegistrationSent(25, kServer1, At(0));  // read by hand, not in the table
    ASSERT_EQ(s.Stations().size(), 4u);
    EXPECT_EQ(s.Stations()[2].id, 25);

    // A rebuilt table (database mode does it every walk) keeps what the stations had.
    s.SetStations(Table({{20, "이십(새 이름)"}, {40, "사십"}}));
    // 10, 30 and the hand-read 25 are gone because the new table does not name them. 20 keeps its
    // outcome but takes the new name, and 40 starts without one.
    ASSERT_EQ(s.Stations().size(), 2u);
    EXPECT_EQ(s.Station(20)->outcome, StationOutcome::Sent);
    EXPECT_EQ(s.Station(20)->name, QStringLiteral("이십(새 이름)"));
    EXPECT_EQ(s.Station(40)->outcome, StationOutcome::None);
    // A lookup of a removed station gives null, so a caller has to check the pointer when the
    // table may have changed.
    EXPECT_EQ(s.Station(10), nullptr);
}

TEST(RelayStatusTest, WalkCountsOnlyItsOwnStations)
{
    Site site;
    site.Login(1);
    site.Login(2);
    EXPECT_EQ(WalkLine(site.st), QStringLiteral("관측소 수집 전"));

    // A registration by hand before the walk is not part of it.
    site.st.RegistrationSent(101, kBoth, At(-5));
    site.st.BeginWalk(At(0));
    site.st.RegistrationSent(102, kBoth, At(1));
    // Partial at first. The next line replaces it with a full send, which is why the walk ends
    // with partial at 0 and not 1.
    site.st.RegistrationSent(103, kServer2, At(2));
    site.st.RegistrationSent(103, kBoth, At(3));  // a number twice in the table: its last outcome counts once
    // 104 is not in the site's table but is counted all the same, giving three stations: 102 and
    // 103 sent, 104 not sent.
    site.st.StationNotSent(104, QStringLiteral("건너뜀"), At(4));
    EXPECT_TRUE(site.st.InWalk());
    site.st.EndWalk(QDateTime(QDate(2024, 3, 5), QTime(14, 2, 11)));

    const auto& w = site.st.LastWalk();
    // Asserted before the value is read, since there is no last walk until one has ended.
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->stations, 3);
    EXPECT_EQ(w->sent, 2);
    EXPECT_EQ(w->notSent, 1);
    EXPECT_EQ(w->partial, 0);
    EXPECT_EQ(WalkLine(site.st), QStringLiteral("관측소 2/3 전송 (마지막 수집 14:02:11)"));
    // After a single walk there is nothing to compare it with; the tray's two-walk rule has to
    // cope with this empty value.
    EXPECT_FALSE(site.st.WalkBefore().has_value());

    // The walk above was driven by hand and left site.clock at 0, so this one carries earlier
    // times than the one before it. Which walk is last follows the order of calls, not the
    // timestamps.
    site.Walk({kBoth, kBoth, kBoth});
    EXPECT_EQ(site.st.LastWalk()->sent, 3);
    // Ending a walk pushes the previous one back a place, so the earlier count of 2 now shows up
    // here.
    EXPECT_EQ(site.st.WalkBefore()->sent, 2);
}

// Each case builds a site from events and names the icon it must show.
TEST(RelayStatusTest, TrayStateRule)
{
    struct Case {
        const char* what;
        // Takes the whole Site, because the rows need its Login and Walk helpers as well as the
        // status itself.
        std::function<void(Site&)> events;
        TrayState state;
        const char* reason;
        // Last and defaulted, so just the single-server row has to name it.
        bool twoServers = true;
    };
    const std::vector<Case> cases = {
        // Before the first walk the servers decide.
        {"start: nothing tried yet", [](Site&) {}, TrayState::Warning, "로그인된 서버 없음"},
        {"start: logins under way",
         [](Site& s) {
             // Neither connecting nor connected counts as a login. With no failure recorded yet
             // this stays a warning.
             s.st.ServerConnecting(1);
             s.st.ServerConnected(2);
         },
         TrayState::Warning, "로그인된 서버 없음"},
        {"start: both refused",
         [](Site& s) {
             // A recorded refusal is what turns the missing login from a warning into a fault
             // before the first walk.
             s.st.ServerDown(1, QStringLiteral("오류 111"), At(0));
             s.st.ServerDown(2, QStringLiteral("오류 111"), At(0));
         },
         TrayState::Fault, "로그인된 서버 없음"},
        {"start: refused, retrying",
         [](Site& s) {
             s.st.ServerDown(1, QStringLiteral("오류 111"), At(0));
             // The retry does not undo the refusal, so the icon stays at fault instead of
             // flickering with each attempt. Server 2 was never tried in this row.
             s.st.ServerConnecting(1);
         },
         TrayState::Fault, "로그인된 서버 없음"},
        {"start: both logged in", [](Site& s) { s.Login(1), s.Login(2); }, TrayState::Normal, ""},
        {"start: one logged in", [](Site& s) { s.Login(1); }, TrayState::Warning, "서버2 로그인 안 됨"},
        {"single server logged in", [](Site& s) { s.Login(1); }, TrayState::Normal, "", false},

        // After walks.
        {"all sent everywhere",
         [](Site& s) {
             s.Login(1), s.Login(2);
             s.Walk({kBoth, kBoth, kBoth});
         },
         TrayState::Normal, ""},
        {"one station failed",
         [](Site& s) {
             s.Login(1), s.Login(2);
             // Both servers are logged in, so the warning comes from the walk's own counts.
             s.Walk({kBoth, 0, kBoth});
         },
         TrayState::Warning, "관측소 1곳 전송 안 됨"},
        {"a station reached one server of two",
         [](Site& s) {
             s.Login(1), s.Login(2);
             // Station 102 reached server 1 but not server 2. It gets its own wording, apart from
             // a station that reached nobody.
             s.Walk({kBoth, kServer1, kBoth});
         },
         TrayState::Warning, "관측소 1곳 일부 서버만 전송"},
        {"server 2 dropped after a good walk",
         [](Site& s) {
             s.Login(1), s.Login(2);
             s.Walk({kBoth, kBoth, kBoth});
             // The walk itself was complete, so this shows that the present state of the servers
             // is weighed as well as the last walk.
             s.st.ServerDown(2, QStringLiteral("오류 10054"), At(200));
         },
         TrayState::Warning, "서버2 로그인 안 됨"},
        {"a failed walk is forgotten after a good one",
         [](Site& s) {
             s.Login(1), s.Login(2);
             s.Walk({0, 0, 0});
             // The failed walk is now the one before last. It matters just when the latest walk
             // also sent nothing.
             s.Walk({kBoth, kBoth, kBoth});
         },
         TrayState::Normal, ""},
        {"one walk with nothing sent is a warning",
         [](Site& s) {
             s.Login(1), s.Login(2);
             s.Walk({kBoth, kBoth, kBoth});
             // One empty walk after a good one falls short of the two-walk rule, so the reason
             // counts the three stations instead.
             s.Walk({0, 0, 0});
         },
         TrayState::Warning, "관측소 3곳 전송 안 됨"},
        {"two walks with nothing sent",
         [](Site& s) {
             s.Login(1), s.Login(2);
             // Two walks in a row without a single send are a fault even though both servers are
             // logged in.
             s.Walk({0, 0, 0});
             s.Walk({0, 0, 0});
         },
         TrayState::Fault, "최근 두 번의 수집에서 전송 없음"},
        {"two walks over an empty table",
         [](Site& s) {
             s.Login(1), s.Login(2);
             // Both walks send nothing here as well, but there was nothing to send. The two-walk
             // rule therefore cannot go by a sent count of 0 alone; it must also see that the
             // walks had stations.
             s.st.SetStations({});
             s.Walk({});
             s.Walk({});
         },
         TrayState::Normal, ""},
        {"all servers down after a walk, even while reconnecting",
         [](Site& s) {
             s.Login(1), s.Login(2);
             s.Walk({kBoth, kBoth, kBoth});
             // The reason is empty, so no error is on record. Once a walk has been made a missing
             // login is a fault by itself, unlike at the start, and the reconnect below does not
             // soften it.
             s.st.ServerDown(1, QString(), At(200));
             s.st.ServerDown(2, QString(), At(200));
             s.st.ServerConnecting(1);
         },
         TrayState::Fault, "로그인된 서버 없음"},
        {"source unreachable",
         [](Site& s) {
             s.Login(1), s.Login(2);
             s.Walk({kBoth, kBoth, kBoth});
             // An unreachable source outranks a complete walk and two good logins.
             s.st.SourceUnreachable(QStringLiteral("DB 연결 실패"), At(300));
         },
         TrayState::Fault, "수집 원본 연결 안 됨"},
        {"source back with a reading",
         [](Site& s) {
             s.Login(1), s.Login(2);
             // No SourceReachable follows. The readings inside the walk are enough to lift the
             // fault.
             s.st.SourceUnreachable(QStringLiteral("DB 연결 실패"), At(0));
             s.Walk({kBoth, kBoth, kBoth});
         },
         TrayState::Normal, ""},
    };
    for (const Case& c : cases) {
        Site site(c.twoServers);
        c.events(site);
        EXPECT_STREQ(Name(TrayStateOf(site.st)), Name(c.state)) << c.what;
        // The normal rows expect an empty reason; a warning or fault has to name its cause.
        EXPECT_EQ(TrayReason(site.st).toStdString(), c.reason) << c.what;
    }
}

TEST(RelayStatusTest, ToolTipListsConfiguredServersWalkAndSource)
{
    Site site;
    site.Login(1);
    site.st.ServerDown(2, QStringLiteral("오류 111"), QDateTime(QDate(2024, 3, 5), QTime(14, 1, 50)));
    site.st.BeginWalk(At(0));
    // Server 2 is configured but not in the mask, yet the tooltip still counts this station as
    // sent: the walk line says 1/2.
    site.st.RegistrationSent(101, kServer1, QDateTime(QDate(2024, 3, 5), QTime(14, 2, 11)));
    // A failed read registers nothing, so the answer line counts over one station (0/1) while the
    // walk line counts over two.
    site.st.StationReadFailed(102, QStringLiteral("형식 오류"), At(5));
    site.st.EndWalk(QDateTime(QDate(2024, 3, 5), QTime(14, 2, 12)));
    EXPECT_EQ(TrayToolTip(site.st), QStringLiteral("Norva_Dudazur\n"
                                                   "서버1: 로그인됨 (마지막 등록 14:02:11)\n"
                                                   "서버2: 연결 안 됨 - 오류 111 (14:01:50)\n"
                                                   "관측소 1/2 전송 (마지막 수집 14:02:12)\n"
                                                   "관측소 0/1 응답 확인"));
    // Comes after the walk has ended. Answers belong to the registration and not to the walk, so
    // the answer line moves to 1/1 while the walk line stays as it was.
    site.st.StationAnswered(101, 1, QDateTime(QDate(2024, 3, 5), QTime(14, 2, 13)));

    // Taking server 2 out of the configuration removes its line, error included.
    site.st.SetServerConfigured(2, false);
    // The first tooltip had no source line; one is added when the source is down, with the reason
    // and the time.
    site.st.SourceUnreachable(QStringLiteral("수집 실패"), QDateTime(QDate(2024, 3, 5), QTime(14, 3, 0)));
    EXPECT_EQ(TrayToolTip(site.st), QStringLiteral("Norva_Dudazur\n"
                                                   "서버1: 로그인됨 (마지막 등록 14:02:11)\n"
                                                   "관측소 1/2 전송 (마지막 수집 14:02:12)\n"
                                                   "관측소 1/1 응답 확인 (마지막 응답 14:02:13)\n"
                                                   "수집 원본: 연결 안 됨 - 수집 실패 (14:03:00)"));
}

// What the servers said to a station's last registration, apart from their sockets taking
// it, and how many stations had every answer.
TEST(RelayStatusTest, AnswersToTheLastRegistrationPerStation)
{
    const unsigned kBoth = kServer1 | kServer2;
    struct Case {
        const char* what;
        std::function<void(RelayStatus&)> events;  // about station 101
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {"nothing registered yet", [](RelayStatus&) {}, "", ""},
        {"taken by both sockets, no answer yet",
         [&](RelayStatus& s) { s.RegistrationSent(101, kBoth, At(1)); }, "서버1, 서버2 응답 대기", "관측소 0/1 응답 확인"},
        {"answered by both",
         [&](RelayStatus& s) {
             s.RegistrationSent(101, kBoth, At(1));
             // The answers arrive in reverse order. The text still lists server 1 first, and the
             // time shown is that of the later answer, At(3).
             s.StationAnswered(101, 2, At(2));
             s.StationAnswered(101, 1, At(3));
         },
         "서버1, 서버2 응답 확인", "관측소 1/1 응답 확인 (마지막 응답 14:00:03)"},
        {"one answered, the other still to",
         [&](RelayStatus& s) {
             s.RegistrationSent(101, kBoth, At(1));
             // A station counts as confirmed once all the servers it was sent to have answered,
             // hence 0/1, though the time of this first answer is shown already.
             s.StationAnswered(101, 1, At(2));
         },
         "서버1 응답 확인, 서버2 응답 대기", "관측소 0/1 응답 확인 (마지막 응답 14:00:02)"},
        {"one refused it, the other's connection ended first",
         [&](RelayStatus& s) {
             s.RegistrationSent(101, kBoth, At(1));
             // A refusal is not a confirmation: the count stays at 0 and no answer time appears.
             s.StationRefused(101, 1);
             s.StationUnanswered(101, 2);
         },
         "서버1 거부, 서버2 응답 없음", "관측소 0/1 응답 확인"},
        {"answered, then the connection ended: still answered",
         [&](RelayStatus& s) {
             s.RegistrationSent(101, kServer1, At(1));
             s.StationAnswered(101, 1, At(2));
             // Marks a server that is still waiting as having given no answer; an answer already
             // received must survive the end of the connection.
             s.StationUnanswered(101, 1);
         },
         "서버1 응답 확인", "관측소 1/1 응답 확인 (마지막 응답 14:00:02)"},
        {"a new registration waits for its own answer; the last answer's time stays",
         [&](RelayStatus& s) {
             s.RegistrationSent(101, kServer1, At(1));
             s.StationAnswered(101, 1, At(2));
             // The new registration puts server 1 back to waiting, so an old answer cannot pass
             // for the new one. The line's last answer time is kept apart from that and remains
             // 14:00:02.
             s.RegistrationSent(101, kServer1, At(10));
         },
         "서버1 응답 대기", "관측소 0/1 응답 확인 (마지막 응답 14:00:02)"},
        {"sent nowhere: nothing to answer",
         [&](RelayStatus& s) {
             s.RegistrationSent(101, kServer1, At(1));
             s.StationAnswered(101, 1, At(2));
             // An empty mask replaces the earlier registration, so no station is left to count and
             // the whole line disappears, its last answer time included.
             s.RegistrationSent(101, 0, At(10));
         },
         "", ""},
        {"an answer from a server the registration did not go to is no answer to it",
         [&](RelayStatus& s) {
             s.RegistrationSent(101, kServer1, At(1));
             // Server 1 is still waiting, so the count does not move, but the stray answer does
             // set the last answer time.
             s.StationAnswered(101, 2, At(2));
         },
         "서버1 응답 대기", "관측소 0/1 응답 확인 (마지막 응답 14:00:02)"},
        {"a station not in the table gets no row for a late answer",
         [&](RelayStatus& s) { s.StationAnswered(999, 1, At(2)); }, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        c.events(site.st);
        const StationStatus* st = site.st.Station(101);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(StationAnswerText(*st).toStdString(), c.text);
        EXPECT_EQ(AnswerLine(site.st).toStdString(), c.line);
        // Checked for each row, though it is the last one that reports an answer for 999; creating
        // a row there would put an unknown station in the list.
        EXPECT_EQ(site.st.Station(999), nullptr);
    }
}

// Each step feeds the rule the state at a second; the column says which balloon shows.
TEST(RelayStatusTest, BalloonAtMostOncePerMinute)
{
    enum Show { None, FaultB, NormalB };
    struct Step {
        int sec;
        TrayState state;
        Show show;
        // Whether a balloon is being held back after the step. Just the steps inside the
        // one-minute limit set it.
        bool pendingAfter = false;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const TrayState N = TrayState::Normal, W = TrayState::Warning, F = TrayState::Fault;
    // The limit runs from the last balloon shown, and exactly 60 s is enough. In the flapping row
    // balloons show at 0, 65 and 125; the fault at 70 is held because 65 + 60 is 125. A held
    // recovery is dropped when the fault returns, and since the user last saw a fault, nothing new
    // is shown.
    const std::vector<Case> cases = {
        {"warnings alone stay quiet", {{0, N, None}, {5, W, None}, {10, N, None}}},
        {"fault then recovery a minute apart", {{0, F, FaultB}, {30, F, None}, {70, N, NormalB}}},
        {"repeated fault reports show one balloon", {{0, F, FaultB}, {1, F, None}, {100, F, None}}},
        {"fault to warning is no recovery yet", {{0, F, FaultB}, {90, W, None}, {100, N, NormalB}}},
        {"recovery within the minute waits, then shows",
         {{0, F, FaultB}, {20, N, None, true}, {40, N, None, true}, {60, N, NormalB}}},
        {"recovery within the minute that faults again is dropped",
         {{0, F, FaultB}, {20, N, None, true}, {30, F, None}, {90, F, None}}},
        {"a new fault after recovery within a minute waits",
         {{0, F, FaultB}, {61, N, NormalB}, {80, F, None, true}, {121, F, FaultB}}},
        {"flapping yields one balloon per minute at most",
         {{0, F, FaultB}, {10, N, None, true}, {20, F, None}, {30, N, None, true}, {65, N, NormalB}, {70, F, None, true},
          {125, F, FaultB}}},
    };
    for (const Case& c : cases) {
        // One rule for all steps of a row, because it has to remember the last balloon and when it
        // was shown; a new one per row keeps the rows apart.
        BalloonRule rule;
        for (const Step& s : c.steps) {
            const auto b = rule.Update(s.state, QStringLiteral("로그인된 서버 없음"), At(s.sec));
            // No value means no balloon. Of the balloons that do come, whatever is not a fault is
            // taken as the recovery.
            const Show got = !b ? None : b->state == TrayState::Fault ? FaultB : NormalB;
            EXPECT_EQ(got, s.show) << c.what << " at " << s.sec << "s";
            EXPECT_EQ(rule.Pending(), s.pendingAfter) << c.what << " at " << s.sec << "s";
            if (b && b->state == TrayState::Fault) {
                EXPECT_EQ(b->title, QStringLiteral("전송 장애"));
                EXPECT_EQ(b->text, QStringLiteral("로그인된 서버 없음"));
            }
            if (rule.Pending()) {
                // A due time at or before the present would make a caller that waits for it fire
                // again at once without getting a balloon.
                EXPECT_GT(rule.DueAt(), At(s.sec));
            }
        }
    }
}

TEST(RelayStatusTest, LinkRevisionMovesOnlyWithWhatTheMetricsFileShowsOfLinksAndSource)
{
    struct Case {
        const char* what;
        std::function<void(RelayStatus&)> events;
        bool moves;
    };
    // The counter follows whether a link is up, not each event. A failed attempt or an error reply
    // on a server that was not connected leaves it alone, and so does a first reading, since a
    // source not yet tried does not count as down. Setting mode true moves nothing because a fresh
    // status already has it.
    const std::vector<Case> cases = {
        {"a connect attempt", [](RelayStatus& s) { s.ServerConnecting(1); }, false},
        {"connected", [](RelayStatus& s) { s.ServerConnected(1); }, true},
        {"logged in", [](RelayStatus& s) { s.ServerLoggedIn(1); }, true},
        {"an attempt that fails", [](RelayStatus& s) { s.ServerDown(1, QStringLiteral("오류 111"), At(0)); }, false},
        {"an error reply", [](RelayStatus& s) { s.ServerError(1, QStringLiteral("비밀번호 불일치"), At(0)); }, false},
        {"a registration", [](RelayStatus& s) { s.RegistrationSent(101, kServer1, At(0)); }, false},
        {"a reading while the source is up", [](RelayStatus& s) { s.StationRead(101, "1", "2", At(0)); }, false},
        {"the source lost", [](RelayStatus& s) { s.SourceUnreachable(QStringLiteral("DB 연결 실패"), At(0)); }, true},
        {"the same mode again", [](RelayStatus& s) { s.SetSourceMode(true); }, false},
        {"the other mode", [](RelayStatus& s) { s.SetSourceMode(false); }, true},
    };
    for (const Case& c : cases) {
        Site site;
        // Read after the site is built, so anything its setup adds to the counter does not matter.
        const std::uint64_t before = site.st.LinkRevision();
        c.events(site.st);
        EXPECT_EQ(site.st.LinkRevision() != before, c.moves) << c.what;
    }
    // Lost and back again is two changes; so is a login taken back by a disconnect.
    Site site;
    const std::uint64_t before = site.st.LinkRevision();
    site.st.SourceUnreachable(QStringLiteral("DB 연결 실패"), At(0));
    site.st.StationRead(101, "1", "2", At(1));
    site.Login(2);
    site.st.ServerDown(2, QString(), At(2));
    // The five are source lost, source back, connected, logged in and disconnected. Login also
    // reports a connect attempt, which adds nothing.
    EXPECT_EQ(site.st.LinkRevision() - before, 5u);
}

TEST(RelayStatusTest, SourceStateAndLine)
{
    struct Case {
        const char* what;
        // Picks how the line names the source: DB when true, 수집기 when false.
        bool database;
        std::function<void(RelayStatus&)> events;
        SourceState state;
        const char* line;
    };
    const QDateTime t1(QDate(2024, 3, 5), QTime(14, 2, 11)), t2(QDate(2024, 3, 5), QTime(14, 3, 0));
    const std::vector<Case> cases = {
        {"nothing tried yet", true, [](RelayStatus&) {}, SourceState::Unknown, "DB: 확인 전"},
        {"database opened", true, [&](RelayStatus& s) { s.SourceReachable(t1); }, SourceState::Up,
         "DB: 연결됨 (마지막 수집 14:02:11)"},
        {"a reading is the source answering", false,
         [&](RelayStatus& s) { s.StationRead(101, "31", "12", t1); }, SourceState::Up, "수집기: 연결됨 (마지막 수집 14:02:11)"},
        {"database lost after a reading", true,
         [&](RelayStatus& s) {
             s.StationRead(101, "31", "12", t1);
             // Once the source is down the line shows the reason and the time of the loss, and no
             // longer the time of the last reading.
             s.SourceUnreachable(QStringLiteral("DB 연결 실패"), t2);
         },
         SourceState::Down, "DB: 연결 안 됨 - DB 연결 실패 (14:03:00)"},
        {"collector back", false,
         [&](RelayStatus& s) {
             s.SourceUnreachable(QStringLiteral("수집기 접속 실패: 연결 거부"), t1);
             // A reading alone brings the source back up, and its own time becomes the one shown.
             s.StationRead(101, "31", "12", t2);
         },
         SourceState::Up, "수집기: 연결됨 (마지막 수집 14:03:00)"},
        {"another mode knows nothing of its source yet", false,
         [&](RelayStatus& s) {
             s.SetSourceMode(true);
             s.SourceUnreachable(QStringLiteral("DB 연결 실패"), t1);
             // Switching the mode throws away what was known, because a database failure says
             // nothing about the collector.
             s.SetSourceMode(false);
         },
         SourceState::Unknown, "수집기: 확인 전"},
        {"a database without its name says what to edit", true,
         [&](RelayStatus& s) {
             // While the database is down the hint takes the place of the whole line, so neither
             // the error nor its time appears.
             s.SetDatabaseHint(QStringLiteral("DB 이름이 설정되지 않음 - 설정 파일을 편집하세요: /x.INI"));
             s.SourceUnreachable(QStringLiteral("DB 연결 실패"), t1);
         },
         SourceState::Down, "DB 이름이 설정되지 않음 - 설정 파일을 편집하세요: /x.INI"},
        {"the collector has no use for the database hint", false,
         [&](RelayStatus& s) { s.SetDatabaseHint(QStringLiteral("DB 이름이 설정되지 않음 - 설정 파일을 편집하세요: /x.INI")); },
         SourceState::Unknown, "수집기: 확인 전"},
    };
    for (const Case& c : cases) {
        RelayStatus s;
        // Set before the events run, since a change of mode afterwards would reset the state they
        // build.
        s.SetSourceMode(c.database);
        c.events(s);
        EXPECT_EQ(s.Source(), c.state) << c.what;
        EXPECT_EQ(SourceLine(s).toStdString(), c.line) << c.what;
        // A source not yet tried counts as fine; just a known failure does not. Otherwise every
        // start would look like an outage.
        EXPECT_EQ(s.SourceOk(), c.state != SourceState::Down) << c.what;
    }
}

// Interval 10 s: a registration is stale after 30 s, or after three walks' length when a
// walk takes longer than the interval.
TEST(RelayStatusTest, StationLooksSkippedReadFailedAndStale)
{
    struct Case {
        const char* what;
        std::function<void(RelayStatus&)> events;
        // The moment at which the row is judged. Staleness depends on this as well as on the
        // recorded times.
        int nowSecs;
        StationLook look;
        const char* outcome;
        const char* reason;
    };
    // The limit is inclusive. With an interval of 10 s a registration made at 0 still looks sent
    // at 30 and turns stale at 31.
    const std::vector<Case> cases = {
        {"never touched", [](RelayStatus&) {}, 0, StationLook::None, "-", ""},
        {"sent, fresh", [](RelayStatus& s) { s.RegistrationSent(101, kServer1, At(0)); }, 30, StationLook::Sent,
         "서버1 전송", ""},
        {"sent, three intervals old", [](RelayStatus& s) { s.RegistrationSent(101, kServer1, At(0)); }, 31,
         StationLook::Stale, "서버1 전송", "오래됨 - 30초 넘게 새 등록 없음"},
        {"a walk longer than the interval stretches the cycle",
         [](RelayStatus& s) {
             s.BeginWalk(At(0));
             s.RegistrationSent(101, kServer1, At(0));
             // The walk took 60 s, more than the 10 s interval, so the limit becomes 3 x 60 = 180
             // s and the station still looks sent at 180.
             s.EndWalk(At(60));
         },
         180, StationLook::Sent, "서버1 전송", ""},
        {"partial turns stale as well", [](RelayStatus& s) { s.SetServerConfigured(2, true), s.RegistrationSent(101, kServer1, At(0)); },
         100, StationLook::Stale, "서버1 전송", "오래됨 - 30초 넘게 새 등록 없음"},
        {"skipped after a good registration",
         [](RelayStatus& s) {
             s.RegistrationSent(101, kServer1, At(0));
             // The skip replaces the good outcome. At 100 s the last registration is well past the
             // limit, but the skip and its reason are shown rather than staleness.
             s.StationSkipped(101, QStringLiteral("DB 연결 실패로 건너뜀"), At(10));
         },
         100, StationLook::Skipped, "건너뜀", "DB 연결 실패로 건너뜀"},
        {"read failed after a good registration",
         [](RelayStatus& s) {
             s.RegistrationSent(101, kServer1, At(0));
             // The outcome text stays short, while the reason puts the same words in front of the
             // driver's message.
             s.StationReadFailed(101, QStringLiteral("Lost connection to server during query"), At(10));
         },
         11, StationLook::ReadFailed, "읽기 실패", "읽기 실패: Lost connection to server during query"},
        {"read, no server to take it", [](RelayStatus& s) { s.RegistrationSent(101, 0, At(0)); }, 100,
         StationLook::NotSent, "전송 안 됨", "로그인된 서버 없음"},
    };
    for (const Case& c : cases) {
        RelayStatus s;
        s.SetInterval(10);
        s.SetStations(Table({{101, "101동"}}));
        c.events(s);
        const StationStatus& row = *s.Station(101);
        const StationLook look = LookOf(row, s, At(c.nowSecs));
        EXPECT_EQ(static_cast<int>(look), static_cast<int>(c.look)) << c.what;
        EXPECT_EQ(StationOutcomeText(row).toStdString(), c.outcome) << c.what;
        // The look is passed in because staleness comes from the clock and is not stored in the
        // row; the outcome text therefore still names the server.
        EXPECT_EQ(StationReasonText(row, look, s).toStdString(), c.reason) << c.what;
    }

    // Without an interval nothing turns stale; with one, the next turn is the oldest
    // registration's that is not stale yet.
    RelayStatus s;
    s.SetStations(Table({{101, "101동"}, {102, "102동"}, {103, "103동"}}));
    s.RegistrationSent(101, kServer1, At(0));
    s.RegistrationSent(102, kServer1, At(20));
    // Station 103 has no registration, so it can never be the next one to turn stale.
    s.StationSkipped(103, QStringLiteral("DB 연결 실패로 건너뜀"), At(5));
    EXPECT_EQ(LookOf(*s.Station(101), s, At(1000)), StationLook::Sent);
    EXPECT_FALSE(NextStaleAt(s, At(1000)).isValid());
    s.SetInterval(10);
    // 101 was registered at 0 and turns at 0 + 30 + 1 = 31; 102, registered at 20, turns at 51.
    // From 31 on 101 is stale already, so the next turn is 51, and from 51 on there is none.
    EXPECT_EQ(NextStaleAt(s, At(25)), At(31));
    EXPECT_EQ(NextStaleAt(s, At(31)), At(51));
    EXPECT_FALSE(NextStaleAt(s, At(51)).isValid());
    s.SetInterval(120);
    // Three intervals of 120 s are 360 s, which the text gives as 6 minutes. The look is handed
    // over directly, so no present time is needed.
    EXPECT_EQ(StationReasonText(*s.Station(101), StationLook::Stale, s), QStringLiteral("오래됨 - 6분 넘게 새 등록 없음"));
}

// Each case is a run of events and the history it leaves, oldest first.
TEST(RelayStatusTest, ChangeHistoryRecordsEachPartyGoingDownAndUpOnce)
{
    struct Case {
        const char* what;
        std::function<void(Site&)> events;
        std::vector<std::string> changes;  // "<secs> <text>", with '*' for a party's first state
    };
    const std::vector<Case> cases = {
        {"connects and logins under way are no change", [](Site& s) {
             s.st.ServerConnecting(1);
             s.st.ServerConnected(1, At(1));
         }, {}},
        {"first login, then a loss and the return",
         [](Site& s) {
             s.st.ServerLoggedIn(1, At(1));
             s.st.ServerDown(1, QStringLiteral("오류 10054"), At(100));
             s.st.ServerConnecting(1);
             // The failed retry neither adds an entry nor rewrites the reason of the loss at 100.
             s.st.ServerDown(1, QStringLiteral("오류 111"), At(110));  // still down: no change
             s.st.ServerLoggedIn(1, At(120));
         },
         {"1* 서버1 로그인됨", "100 서버1 연결 끊김 - 오류 10054", "120 서버1 로그인됨"}},
        {"a server never reached since the start",
         [](Site& s) {
             // A server that was never logged in reads 연결 안 됨 and not 연결 끊김, because no connection
             // was lost. The same failure ten seconds later adds nothing.
             s.st.ServerDown(2, QStringLiteral("오류 111"), At(1));
             s.st.ServerDown(2, QStringLiteral("오류 111"), At(11));
         },
         {"1* 서버2 연결 안 됨 - 오류 111"}},
        {"the server closes after a login: lost without an error",
         [](Site& s) {
             s.st.ServerLoggedIn(2, At(1));
             s.st.ServerDown(2, QString(), At(50));
         },
         {"1* 서버2 로그인됨", "50 서버2 연결 끊김"}},
        {"a connection given up before any login tells nothing", [](Site& s) { s.st.ServerDown(1, QString(), At(5)); },
         {}},
        {"a refused login takes the login back",
         [](Site& s) {
             s.st.ServerLoggedIn(1, At(1));
             // The reply supplies the reason, and together with the step back to connected it
             // leaves one entry, not two.
             s.st.ServerError(1, QStringLiteral("비밀번호 불일치"), At(40));
             s.st.ServerConnected(1, At(40));
         },
         {"1* 서버1 로그인됨", "40 서버1 연결 끊김 - 비밀번호 불일치"}},
        {"the source lost and back, readings in between are no change",
         [](Site& s) {
             // The first reading gives the source its first state, marked with '*'. The second
             // finds it up already and is not recorded.
             s.st.StationRead(101, "1", "2", At(1));
             s.st.StationRead(102, "1", "2", At(2));
             s.st.SourceUnreachable(QStringLiteral("DB 연결 실패"), At(30));
             s.st.SourceUnreachable(QStringLiteral("DB 연결 실패"), At(40));
             s.st.SourceReachable(At(60));
         },
         {"1* DB 연결됨", "30 DB 연결 안 됨 - DB 연결 실패", "60 DB 연결됨"}},
    };
    for (const Case& c : cases) {
        Site site;
        c.events(site);
        std::vector<std::string> got;
        // Entries are expected to be numbered from 1 without gaps. A row without changes leaves
        // this at 0, which ChangeSerial must then report as well.
        std::uint64_t serial = 0;
        for (const StatusChange& ch : site.st.Changes()) {
            EXPECT_EQ(ch.serial, ++serial) << c.what;
            // Puts time, first-state mark and text into one string, so a mismatch prints the whole
            // history in readable form.
            got.push_back(std::to_string(kT0.secsTo(ch.at)) + (ch.first ? "* " : " ") + ch.Text().toStdString());
        }
        EXPECT_EQ(got, c.changes) << c.what;
        EXPECT_EQ(site.st.ChangeSerial(), serial) << c.what;
    }

    // The last 50 are kept; the serial goes on counting.
    Site site;
    // Each round logs in and drops again, which makes two changes: 120 over the 60 rounds.
    for (int i = 0; i < 60; ++i) {
        site.st.ServerLoggedIn(1, At(2 * i));
        site.st.ServerDown(1, QStringLiteral("오류 10054"), At(2 * i + 1));
    }
    ASSERT_EQ(site.st.Changes().size(), RelayStatus::kChangeHistory);
    EXPECT_EQ(site.st.ChangeSerial(), 120u);
    // With 50 of 120 kept, the oldest left is 120 - 50 + 1 = 71. A reader that remembers the last
    // serial it handled can tell from this that entries were dropped.
    EXPECT_EQ(site.st.Changes().front().serial, 71u);
    EXPECT_EQ(site.st.Changes().back().at, At(119));
}

TEST(RelayStatusTest, StateRevisionMovesWithServersAndSourceNotWithStations)
{
    struct Case {
        const char* what;
        std::function<void(RelayStatus&)> events;
        bool moves;
    };
    // Wider than the link revision: a connect attempt, a failed one and an error reply count here
    // too, since they change the state or error that the server lines show.
    const std::vector<Case> cases = {
        {"a connect attempt", [](RelayStatus& s) { s.ServerConnecting(1); }, true},
        {"a login", [](RelayStatus& s) { s.ServerLoggedIn(1, At(0)); }, true},
        {"a loss", [](RelayStatus& s) { s.ServerDown(1, QStringLiteral("오류 111"), At(0)); }, true},
        {"an error reply", [](RelayStatus& s) { s.ServerError(1, QStringLiteral("비밀번호 불일치"), At(0)); }, true},
        {"the source lost", [](RelayStatus& s) { s.SourceUnreachable(QStringLiteral("DB 연결 실패"), At(0)); }, true},
        {"a registration", [](RelayStatus& s) { s.RegistrationSent(101, kServer1, At(0)); }, false},
        {"a skipped station", [](RelayStatus& s) { s.StationSkipped(101, QStringLiteral("건너뜀"), At(0)); }, false},
    };
    for (const Case& c : cases) {
        Site site;
        site.st.StationRead(101, "1", "2", At(0));  // the source is known to answer
        // Taken after the first reading, so that the source becoming known is not mistaken for the
        // effect of the row's own event.
        const std::uint64_t before = site.st.StateRevision();
        c.events(site.st);
        EXPECT_EQ(site.st.StateRevision() != before, c.moves) << c.what;
    }
}

TEST(StatusNotesTest, WhichChangesGiveANote)
{
    // Stands for the program's start, from which the quiet first minute is measured.
    const QDateTime start = At(0);
    struct Case {
        const char* what;
        StatusChange change;
        bool note;
        // The rows that expect no note leave these two out, because the loop moves on before
        // comparing them.
        const char* title = "";
        bool urgent = false;
    };
    // Builds a change directly, without a RelayStatus, so a row can set any combination of flags.
    // Party 1 or 2 is a server, 0 the source.
    auto change = [](int secs, int party, bool up, bool first, const char* headline, const char* detail = "") {
        StatusChange c;
        c.at = At(secs);
        c.party = party;
        c.up = up;
        c.first = first;
        c.headline = QString::fromUtf8(headline);
        c.detail = QString::fromUtf8(detail);
        return c;
    };
    // A loss at 59 s is kept quiet and one at 60 s is told. A return is worded with 다시, so 서버2
    // 로그인됨 becomes 서버2 다시 로그인됨, and is not urgent. A party first seen up gives no note, but one
    // first found down does.
    const std::vector<Case> cases = {
        {"a loss in the start's first minute", change(59, 1, false, false, "서버1 연결 끊김", "오류 10054"), false},
        {"a loss after it", change(60, 1, false, false, "서버1 연결 끊김", "오류 10054"), true, "서버1 연결 끊김", true},
        {"a return", change(300, 2, true, false, "서버2 로그인됨"), true, "서버2 다시 로그인됨", false},
        {"a first login is no news", change(300, 2, true, true, "서버2 로그인됨"), false},
        {"a server first found down", change(300, 2, false, true, "서버2 연결 안 됨", "오류 111"), true,
         "서버2 연결 안 됨", true},
        {"the source lost", change(400, 0, false, false, "DB 연결 안 됨", "DB 연결 실패"), true, "DB 연결 안 됨", true},
        {"the source back", change(500, 0, true, false, "수집기 연결됨"), true, "수집기 다시 연결됨", false},
    };
    for (const Case& c : cases) {
        const auto note = NoteFor(c.change, start);
        // An assert rather than an expect, because the checks below read the note's fields.
        ASSERT_EQ(note.has_value(), c.note) << c.what;
        if (!note)
            continue;
        EXPECT_EQ(note->title.toStdString(), c.title) << c.what;
        EXPECT_EQ(note->urgent, c.urgent) << c.what;
        EXPECT_EQ(note->party, c.change.party) << c.what;
        // The time stands at the end of the body. When there is a detail it comes first and a
        // closing bracket follows the time; without one the body ends with the bare time.
        EXPECT_TRUE(note->body.endsWith(c.change.at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                                        (c.change.detail.isEmpty() ? QString() : QStringLiteral(")"))))
            << c.what << ": " << note->body.toStdString();
        EXPECT_TRUE(note->body.startsWith(c.change.detail)) << c.what;
    }
}

// A service that does not answer sends the notes of the next five minutes to the balloon;
// an answer brings them back to the desktop.
TEST(StatusNotesTest, RouteFallsBackToTheBalloonAndTriesAgain)
{
    using Way = NoteRoute::Way;
    // Starts out towards the desktop and remembers failures between calls, so the steps below
    // build on each other.
    NoteRoute route;
    EXPECT_EQ(route.Next(At(0)), Way::Desktop);
    // The pause counts from the failure: 10 + 300 = 310, so 309 still goes to the balloon and 310
    // tries the desktop again.
    route.Failed(At(10));
    EXPECT_EQ(route.Next(At(10)), Way::Balloon);
    EXPECT_EQ(route.Next(At(309)), Way::Balloon);
    EXPECT_EQ(route.Next(At(310)), Way::Desktop);
    route.Failed(At(310));
    // The answer ends the pause at once. Without it the failure at 310 would keep notes on the
    // balloon until 610, and the check at 311 would fail.
    route.Answered();
    EXPECT_EQ(route.Next(At(311)), Way::Desktop);
}
