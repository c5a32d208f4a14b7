// The window's database source: opening the database at start-up, the station table it
// loads, the read of one station, and how reads behave when the database misbehaves.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/SimProcess.h"
#include "support/Loopback.h"
#include "support/TestDb.h"
#include "support/DbFaultProxy.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

namespace {

// A settings file for database mode with automatic operation off: nothing happens until
// the test presses a button. The interval is long: ticks come from the test.
SiteSettings DbSettings(const DbParams& db, bool debug = false, const QString& serverIp = QStringLiteral("127.0.0.1"))
{
    return {.debugCheck = debug,
            .interval = QStringLiteral("600"),
            .ip = serverIp,
            .mode = 1,
            .stations = {{7, QStringLiteral("설정동")}},
            .db = db};
}

QStringList Stations(TForm1& f)
{
    QStringList out;
    for (const TStationName& s : Probe(f).StName())
        out << QStringLiteral("%1:%2").arg(s.id).arg(s.name);
    return out;
}

// The twelve registration fields, in packet order.
QStringList Fields(TForm1& f)
{
    QStringList out;
    for (const QLineEdit* e : {Probe(f).nArea(), Probe(f).szDataTime(), Probe(f).szMangName(), Probe(f).szDataTerm(), Probe(f).szStationName(), Probe(f).nPm10Value(),
                               Probe(f).nPm25Value(), Probe(f).fCtValue(), Probe(f).fRhValue(), Probe(f).fO3Value(), Probe(f).fNo2Value(), Probe(f).fUvValue()})
        out << Probe(f).Text(e);
    return out;
}

void FillFields(TForm1& f, const QString& text)
{
    for (QLineEdit* e : {Probe(f).nArea(), Probe(f).szDataTime(), Probe(f).szMangName(), Probe(f).szDataTerm(), Probe(f).szStationName(), Probe(f).nPm10Value(),
                         Probe(f).nPm25Value(), Probe(f).fCtValue(), Probe(f).fRhValue(), Probe(f).fO3Value(), Probe(f).fNo2Value(), Probe(f).fUvValue()})
        Probe(f).Type(e, text);
}

QStringList Registered(const QStringList& names)
{
    QStringList out;
    for (const QString& n : names)
        out << QStringLiteral("[서버1] 정보 등록 패킷 전송 완료 : ") + n;
    return out;
}

// The simulator of the tests whose window logs in to a server.
const QString kSimHost = QStringLiteral("127.0.0.51");

QString ConnectedLine(const DbParams& db)
{
    return QStringLiteral("MariaDB 연결 성공 (%1:%2/%3)").arg(db.Host).arg(db.Port).arg(db.Database);
}


// The window in a temp folder plus a fresh database on the shared test server. The
// companion window is "present", so every registration leaves a notice: with no server
// logged in, one "failed" notice per registration.
class DbSourceTest : public TestDbFixture {
protected:
    void TearDown() override
    {
        fx.Destroy();
        TestDbFixture::TearDown();
    }

    TForm1& Start(bool debug = false)
    {
        fx.notifier.windowPresent = true;
        return fx.Create(DbSettings(Db().Params(), debug));
    }

    // Messages logged since `from` (an index into ViewMessages()).
    QStringList MessagesSince(qsizetype from) const { return fx.ViewMessages().mid(from); }
    std::size_t Registrations() const { return fx.notifier.posts.size(); }

    // Presses the read button (it reads the station the last walk ended at, the first
    // before any walk) and returns what it logged.
    QStringList Read(TForm1& f)
    {
        const qsizetype from = fx.ViewMessages().size();
        Probe(f).RunRead();
        // A server's answer to an earlier registration may come while the read waits.
        QStringList lines = MessagesSince(from);
        lines.removeIf([](const QString& l) { return l.contains(QStringLiteral("정보 등록(ADD)")); });
        return lines;
    }

    // A window logged in to `sim` with automatic operation on: each interval tick reloads
    // the table and reads every station in turn, and the read button then stays at the last.
    TForm1& StartServed(SimProcess& sim, bool debug = false)
    {
        fx.notifier.windowPresent = true;
        TForm1& f = fx.Create(DbSettings(Db().Params(), debug, sim.Address()),
                              [&](TForm1Env& env) { env.ServerPort = sim.Port(); });
        f.csConnectBtnClick();
        EXPECT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }, 10000)) << fx.ViewMessages().join('\n').toStdString();
        Probe(f).SetCheck(Probe(f).AutoCheck(), true);
        return f;
    }
    // One interval tick: the walk over the table. Returns what it logged, less the
    // servers' answers, which arrive between stations.
    QStringList Walk(TForm1& f)
    {
        const qsizetype from = fx.ViewMessages().size();
        Probe(f).RunTick();
        QStringList lines = MessagesSince(from);
        lines.removeIf([](const QString& l) { return l.contains(QStringLiteral("정보 등록(ADD)")); });
        return lines;
    }

    FormFixture fx;
};

TEST_F(DbSourceTest, StartUpOpensTheDatabaseAndTakesOnlySixPartRowsAsStationsInRowOrder)
{
    Db().CreateRealTime();
    Db().InsertRealTime("101동", "12/8/21.5/40/0/0");
    Db().InsertRealTime("102동", "1/2/3/4");
    Db().InsertRealTime("103동", "1/2/3/4/5/6/7");
    Db().InsertRealTime("104동", std::nullopt);
    Db().InsertRealTime("105동", "");
    Db().InsertRealTime("106동", "/////");
    Db().InsertRealTime("107동", "5/6/7/8/9/10");

    TForm1& f = Start();

    const QStringList msgs = fx.ViewMessages();
    const qsizetype at = msgs.indexOf(ConnectedLine(Db().Params()));
    ASSERT_GE(at, 0) << msgs.join('\n').toStdString();
    ASSERT_LT(at + 1, msgs.size());
    EXPECT_EQ(msgs[at + 1], QStringLiteral("MariaDB 실시간 관측소 로드 완료: 3개"));
    EXPECT_EQ(Stations(f), (QStringList{"1:101동", "2:106동", "3:107동"}));
    EXPECT_TRUE(Probe(f).FDCon().IsOpen());
    // Database mode never falls back to the settings file's stations.
    EXPECT_TRUE(fx.ViewLinesWith("INI 관측소 로드 완료").isEmpty());
}

TEST_F(DbSourceTest, StartUpWithNoMatchingRowOrNoTableLeavesTheTableEmpty)
{
    {
        SCOPED_TRACE("no six-part row");
        Db().CreateRealTime();
        Db().InsertRealTime("101동", "1/2/3/4");
        TForm1& f = Start();
        EXPECT_EQ(fx.ViewMessages().filter("MariaDB").last(), QStringLiteral("MariaDB 실시간 관측소 로드 완료: 0개"));
        EXPECT_TRUE(Probe(f).StName().empty());
        fx.Destroy();
    }
    {
        SCOPED_TRACE("no table");
        Db().Exec("DROP TABLE real_time");
        TForm1& f = Start();
        const QStringList msgs = fx.ViewMessages();
        const qsizetype at = msgs.indexOf(ConnectedLine(Db().Params()));
        ASSERT_GE(at, 0);
        ASSERT_LT(at + 1, msgs.size());
        EXPECT_TRUE(msgs[at + 1].startsWith("DB 관측소 로드 실패: ")) << msgs[at + 1].toStdString();
        EXPECT_TRUE(msgs[at + 1].contains("real_time")) << msgs[at + 1].toStdString();
        EXPECT_TRUE(Probe(f).StName().empty());
        EXPECT_TRUE(Probe(f).FDCon().IsOpen());
    }
}

TEST_F(DbSourceTest, WrongPasswordLogsTheClientsMessageWithoutThePasswordAndEveryReadRetries)
{
    Db().CreateRealTime();
    Db().InsertRealTime("101동", "12/8/21.5/40/0/0");
    DbParams p = Db().Params();
    p.Password = QStringLiteral("Wrong-Secret-4711");
    fx.notifier.windowPresent = true;
    TForm1& f = fx.Create(DbSettings(p));

    const QStringList failures = fx.ViewMessages().filter("MariaDB 연결 실패: ");
    ASSERT_EQ(failures.size(), 1) << fx.ViewMessages().join('\n').toStdString();
    EXPECT_TRUE(failures[0].startsWith("MariaDB 연결 실패: Access denied")) << failures[0].toStdString();
    EXPECT_TRUE(fx.ViewLinesWith("MariaDB 연결 성공").isEmpty());
    EXPECT_TRUE(Probe(f).StName().empty());
    EXPECT_FALSE(Probe(f).FDCon().IsOpen());

    // Stations left from before: the operator loads the settings file's stations in MODBUS
    // mode and switches back to the database, which still refuses the login. Every read then
    // tries to connect once, and only that is logged.
    Probe(f).ChooseCollectMode(1);
    Probe(f).ChooseCollectMode(0);
    ASSERT_EQ(Stations(f), QStringList{"7:설정동"});
    for (int i = 0; i < 3; ++i) {
        const QStringList logged = Read(f);
        ASSERT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
        EXPECT_TRUE(logged[0].startsWith("MariaDB 연결 실패: ")) << logged[0].toStdString();
    }
    EXPECT_EQ(Registrations(), 0u);
    EXPECT_TRUE(fx.ViewLinesWith("Wrong-Secret-4711").isEmpty());
}

TEST_F(DbSourceTest, ReadFillsTheFieldsFromTheRowOrRegistersNothingWhenItHasTooFewParts)
{
    Db().CreateRealTime();
    Db().InsertRealTime("101동", "12/8/21.5/40/0/0");
    TForm1& f = Start();
    ASSERT_EQ(Stations(f), QStringList{"1:101동"});

    struct Case {
        std::optional<QString> data;
        bool registers;
        QString pm10, pm25, ct, rh;
    };
    const QString none;
    const Case cases[] = {
        {"12/8/21.5/40/0/0", true, "12", "8", "21.5", "40"},
        {"12/8//40/0/0", true, "12", "8", "", "40"},
        {"7/3/-1.5/99", true, "7", "3", "-1.5", "99"},  // four parts are enough to read
        {"/ 5/x/", true, "", " 5", "x", ""},            // parts go through unchanged
        {"12/8/21.5/40/" + QString(200, 'x') + "/0", true, "12", "8", "21.5", "40"},  // a long text
        {"12/8/21.5", false, none, none, none, none},
        {"", false, none, none, none, none},
        {std::nullopt, false, none, none, none, none},
    };
    int second = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.value_or("NULL").toStdString());
        Db().Exec(QStringLiteral("UPDATE real_time SET SensorData = %1")
                      .arg(c.data ? testdb::Literal(*c.data) : QStringLiteral("NULL")));
        fx.clock.Set(QDateTime(QDate(2027, 3, 4), QTime(5, 6, second++)));
        FillFields(f, "old");
        const std::size_t before = Registrations();

        const QStringList logged = Read(f);

        if (c.registers) {
            EXPECT_EQ(Fields(f), (QStringList{"1", QStringLiteral("2027-03-04 05:06:%1").arg(second - 1, 2, 10, QChar('0')),
                                              "old", "old", "101동", c.pm10, c.pm25, c.ct, c.rh, "old", "old", "old"}));
            EXPECT_EQ(Registrations(), before + 1);
            // Without debug logging a read logs nothing of its own.
            EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
        } else {
            // The previous station's values must never go out under this station's number.
            EXPECT_EQ(Fields(f), QStringList(12, "old"));
            EXPECT_EQ(Registrations(), before);
            EXPECT_EQ(logged, QStringList{"DB 데이터 형식 오류 [101동]: " + c.data.value_or(QString())});
        }
    }
}

TEST_F(DbSourceTest, MissingRowIsLoggedAndNothingIsRegistered)
{
    Db().CreateRealTime();
    Db().InsertRealTime("101동", "12/8/21.5/40/0/0");
    TForm1& f = Start();
    Db().Exec("DELETE FROM real_time");
    FillFields(f, "old");

    EXPECT_EQ(Read(f), QStringList{"DB 데이터 없음 [101동]"});
    EXPECT_EQ(Fields(f), QStringList(12, "old"));
    EXPECT_EQ(Registrations(), 0u);
}

TEST_F(DbSourceTest, TwoRowsWithOneNameBothReadTheFirstRow)
{
    Db().CreateRealTime();
    Db().InsertRealTime("201동", "1/11/1.5/10/0/0");
    Db().InsertRealTime("201동", "2/22/2.5/20/0/0");
    SimProcess sim(kSimHost, 15010, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    TForm1& f = StartServed(sim);
    ASSERT_EQ(Stations(f), (QStringList{"1:201동", "2:201동"}));

    // Every load says which name is shared, so the operator knows why a reading repeats.
    EXPECT_EQ(Walk(f), QStringList({QStringLiteral("MariaDB 실시간 관측소 로드 완료: 2개"),
                                    QStringLiteral("관측소 이름 중복: [201동] 2개")}) +
                           Registered({"201동", "201동"}));

    ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds(sim).size() == 2; }))
        << sim.Output().toStdString();
    const QList<QJsonObject> adds = Adds(sim);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(adds[i].value("nArea").toInt(), i + 1);
        EXPECT_EQ(adds[i].value("nPm10Value").toInt(), 1);
        EXPECT_EQ(adds[i].value("nPm25Value").toInt(), 11);
    }
    EXPECT_EQ(Probe(f).Text(Probe(f).nArea()), "2");
    EXPECT_EQ(Probe(f).Text(Probe(f).nPm10Value()), "1");
    EXPECT_EQ(Registrations(), 2u);
}

// Names the database takes for one (its collation ignores case and trailing blanks; NULL
// and the empty name both read as the empty name) are named once per group; names that
// differ for it are not named at all.
TEST_F(DbSourceTest, NamesTheDatabaseTakesForOneAreNamedOnEveryLoad)
{
    Db().CreateRealTime();
    Db().Exec(QStringLiteral("ALTER TABLE real_time MODIFY BlinkerName VARCHAR(100) NULL"));
    for (const char* name : {"a동", "A동", "202동", "202동 ", "203동", "204동", ""})
        Db().InsertRealTime(QString::fromUtf8(name), "1/2/3/4/5/6");
    Db().Exec(QStringLiteral("INSERT INTO real_time (BlinkerName, SensorData) VALUES (NULL, '1/2/3/4/5/6')"));
    Db().InsertRealTime("204동", "1/2/3");  // not a station row: 204동 is not shared

    TForm1& f = Start();

    const QStringList lines = fx.ViewMessages().filter(QStringLiteral("관측소 이름 중복"));
    ASSERT_EQ(lines.size(), 1) << fx.ViewMessages().join('\n').toStdString();
    ASSERT_TRUE(lines[0].startsWith(QStringLiteral("관측소 이름 중복: "))) << lines[0].toStdString();
    // Which spelling of a group the database shows is its own choice.
    QStringList groups = lines[0].mid(QStringLiteral("관측소 이름 중복: ").size()).split(QStringLiteral(", "));
    for (QString& g : groups)
        g = g.toLower().replace(QStringLiteral(" ]"), QStringLiteral("]"));
    groups.sort();
    QStringList expected{"[] 2개", "[202동] 2개", "[a동] 2개"};
    expected.sort();
    EXPECT_EQ(groups, expected) << lines[0].toStdString();
    const qsizetype load = fx.ViewMessages().indexOf(QStringLiteral("MariaDB 실시간 관측소 로드 완료: 8개"));
    ASSERT_GE(load, 0);
    EXPECT_EQ(fx.ViewMessages().indexOf(lines[0]), load + 1) << "right after the load";

    // A table without shared names: no line.
    Db().Exec(QStringLiteral("DELETE FROM real_time WHERE BINARY BlinkerName IN ('A동', '202동 ') OR BlinkerName IS NULL"));
    f.ClrBtnClick();
    Probe(f).LoadStationFromDB();
    EXPECT_EQ(fx.ViewMessages(), QStringList{QStringLiteral("MariaDB 실시간 관측소 로드 완료: 5개")});
}

TEST_F(DbSourceTest, NamesWithQuotesBackslashesAndWideCharactersAreMatchedExactly)
{
    // Near-misses of each other: a name that lost its quote, its backslash or its
    // four-byte character on the way would read another row.
    const QStringList names{QStringLiteral("동\"1\\"), QStringLiteral("동\"1"),  QStringLiteral("동1\\"),
                            QStringLiteral("동'1\\"),  QStringLiteral("😀동"),   QStringLiteral("?동"),
                            QStringLiteral("동\\\"1"), QStringLiteral("동%_1")};
    Db().CreateRealTime();
    for (int i = 0; i < names.size(); ++i)
        Db().InsertRealTime(names[i], QStringLiteral("%1/0/0/0/0/0").arg(i + 1));
    Db().InsertRealTime(QStringLiteral("동x1"), QStringLiteral("99/0/0/0/0/0"));  // would match a LIKE
    SimProcess sim(kSimHost, 15010, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    TForm1& f = StartServed(sim, /*debug=*/true);
    ASSERT_EQ(Probe(f).StName().size(), static_cast<std::size_t>(names.size() + 1));
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(Probe(f).StName()[static_cast<std::size_t>(i)].name, names[i]);

    // Debug logging shows the row each station's read found.
    const QStringList rows = Walk(f).filter(QStringLiteral("RCV DB Dust ["));
    ASSERT_EQ(rows.size(), names.size() + 1) << rows.join('\n').toStdString();
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(rows[i], "RCV DB Dust [" + names[i] + "]: " + QString::number(i + 1) + "/0/0/0/0/0");
    ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds(sim).size() == names.size() + 1; }))
        << sim.Output().toStdString();
    const QList<QJsonObject> adds = Adds(sim);
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(adds[i].value("nPm10Value").toInt(), i + 1) << names[i].toStdString();
}

TEST_F(DbSourceTest, DebugLoggingShowsTheRawReadingBeforeTheRegistration)
{
    Db().CreateRealTime();
    Db().InsertRealTime("101동", "12/8/21.5/40/0/0");
    TForm1& f = Start(/*debug=*/true);

    const QStringList logged = Read(f);
    ASSERT_FALSE(logged.isEmpty());
    EXPECT_EQ(logged[0], QStringLiteral("RCV DB Dust [101동]: 12/8/21.5/40/0/0"));
    EXPECT_EQ(Registrations(), 1u);
}

TEST_F(DbSourceTest, ReadOutsideTheTableDoesNothing)
{
    {
        SCOPED_TRACE("no station at all");
        Db().CreateRealTime();
        Db().InsertRealTime("101동", "1/2/3/4");  // too few parts to be a station
        TForm1& f = Start(/*debug=*/true);
        ASSERT_TRUE(Probe(f).StName().empty());
        FillFields(f, "old");
        EXPECT_TRUE(Read(f).isEmpty());
        EXPECT_EQ(Fields(f), QStringList(12, "old"));
        EXPECT_EQ(Registrations(), 0u);
        fx.Destroy();
        fx.notifier.posts.clear();
        Db().Exec("DELETE FROM real_time");
    }
    {
        // A walk ends at the third station; then the table shrinks to one.
        SCOPED_TRACE("the table shrank after a walk");
        for (const char* name : {"101동", "102동", "103동"})
            Db().InsertRealTime(QString::fromUtf8(name), "1/2/3/4/5/6");
        SimProcess sim(kSimHost, 15010, {QStringLiteral("--quiet")});
        ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
        TForm1& f = StartServed(sim, /*debug=*/true);
        Walk(f);
        ASSERT_EQ(Probe(f).AddCount(), 2);
        Db().Exec("DELETE FROM real_time WHERE BlinkerName <> " + testdb::Literal("101동"));
        Probe(f).LoadStationFromDB();
        ASSERT_EQ(Stations(f), QStringList{"1:101동"});
        FillFields(f, "old");
        const std::size_t before = Registrations();

        EXPECT_TRUE(Read(f).isEmpty());
        EXPECT_EQ(Fields(f), QStringList(12, "old"));
        EXPECT_EQ(Registrations(), before);
    }
}

TEST_F(DbSourceTest, MissingTableOrColumnFailsTheReadButKeepsTheConnection)
{
    Db().CreateRealTime();
    Db().InsertRealTime("101동", "12/8/21.5/40/0/0");
    TForm1& f = Start();
    ASSERT_EQ(Probe(f).StName().size(), 1u);

    struct Case {
        QString breakIt, mendIt, named;
    };
    const Case cases[] = {
        {"RENAME TABLE real_time TO real_time_off", "RENAME TABLE real_time_off TO real_time", "real_time"},
        {"ALTER TABLE real_time CHANGE SensorData SensorText VARCHAR(255) NULL",
         "ALTER TABLE real_time CHANGE SensorText SensorData VARCHAR(255) NULL", "SensorData"},
        {"ALTER TABLE real_time CHANGE BlinkerName StationText VARCHAR(100) NOT NULL",
         "ALTER TABLE real_time CHANGE StationText BlinkerName VARCHAR(100) NOT NULL", "BlinkerName"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.breakIt.toStdString());
        Db().Exec(c.breakIt);
        const std::size_t before = Registrations();

        QStringList logged = Read(f);
        ASSERT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
        EXPECT_TRUE(logged[0].startsWith("미세먼지 수집 실패 [101동]: ")) << logged[0].toStdString();
        EXPECT_TRUE(logged[0].contains(c.named)) << logged[0].toStdString();
        EXPECT_TRUE(Probe(f).FDCon().IsOpen());
        EXPECT_EQ(Registrations(), before);

        // Mended: the same connection reads again, with no reconnect.
        Db().Exec(c.mendIt);
        logged = Read(f);
        EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
        EXPECT_EQ(Registrations(), before + 1);
    }
    EXPECT_EQ(fx.ViewLinesWith("MariaDB 연결 성공").size(), 1);
}

TEST_F(DbSourceTest, ConnectionKilledByTheServerIsReopenedByTheNextReadWhichSeesTheNewTable)
{
    Db().CreateRealTime();
    for (const char* name : {"101동", "102동", "103동"})
        Db().InsertRealTime(QString::fromUtf8(name), "1/2/3/4/5/6");
    SimProcess sim(kSimHost, 15010, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    TForm1& f = StartServed(sim);
    ASSERT_EQ(Probe(f).StName().size(), 3u);
    // A walk leaves the read button at the third station.
    Walk(f);
    ASSERT_EQ(Probe(f).AddCount(), 2);
    ASSERT_EQ(Registrations(), 3u);
    const QString windowConnection = QStringLiteral("SELECT ID FROM information_schema.PROCESSLIST "
                                                    "WHERE DB = %1 AND ID <> CONNECTION_ID()")
                                         .arg(testdb::Literal(Db().Name()));
    const DbResult ids = Db().Exec(windowConnection);
    ASSERT_EQ(ids.RecordCount(), 1);
    Db().Exec("KILL CONNECTION " + QString::number(ids.Text(0, "ID").toLongLong()));
    ASSERT_TRUE(WaitUntil([&] { return Db().Exec(windowConnection).IsEmpty(); }));

    QStringList logged = Read(f);
    ASSERT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
    EXPECT_TRUE(logged[0].startsWith("미세먼지 수집 실패 [103동]: ")) << logged[0].toStdString();
    EXPECT_FALSE(Probe(f).FDCon().IsOpen());

    // The reconnect reloads a table that no longer reaches the third station: that read
    // ends quietly.
    Db().Exec("DELETE FROM real_time WHERE BlinkerName <> " + testdb::Literal("101동"));
    logged = Read(f);
    EXPECT_EQ(logged, (QStringList{ConnectedLine(Db().Params()), "MariaDB 실시간 관측소 로드 완료: 1개"}));
    EXPECT_EQ(Stations(f), QStringList{"1:101동"});
    EXPECT_EQ(Registrations(), 3u);
    EXPECT_EQ(Walk(f), QStringList{QStringLiteral("MariaDB 실시간 관측소 로드 완료: 1개")} + Registered({"101동"}));
    EXPECT_EQ(Registrations(), 4u);
}

TEST_F(DbSourceTest, FailedReloadKeepsTheOldTableWhole)
{
    Db().CreateRealTime();
    for (const char* name : {"101동", "102동", "103동"})
        Db().InsertRealTime(QString::fromUtf8(name), "1/2/3/4/5/6");
    TForm1& f = Start();
    const QStringList old{"1:101동", "2:102동", "3:103동"};
    ASSERT_EQ(Stations(f), old);

    {
        SCOPED_TRACE("the query fails");
        Db().Exec("RENAME TABLE real_time TO real_time_off");
        const qsizetype from = fx.ViewMessages().size();
        Probe(f).LoadStationFromDB();
        const QStringList logged = MessagesSince(from);
        ASSERT_EQ(logged.size(), 1);
        EXPECT_TRUE(logged[0].startsWith("DB 관측소 로드 실패: ")) << logged[0].toStdString();
        EXPECT_EQ(Stations(f), old);
        Db().Exec("RENAME TABLE real_time_off TO real_time");
    }
    {
        // More rows than before and a walk that fails at the first name: a table resized
        // to the new count would show entries that no row stands behind.
        SCOPED_TRACE("the walk fails");
        Db().InsertRealTime("104동", "1/2/3/4/5/6");
        Db().InsertRealTime("105동", "1/2/3/4/5/6");
        Db().Exec("ALTER TABLE real_time CHANGE BlinkerName StationText VARCHAR(100) NOT NULL");
        const qsizetype from = fx.ViewMessages().size();
        Probe(f).LoadStationFromDB();
        const QStringList logged = MessagesSince(from);
        ASSERT_EQ(logged.size(), 1);
        EXPECT_TRUE(logged[0].startsWith("DB 관측소 로드 실패: ")) << logged[0].toStdString();
        EXPECT_TRUE(logged[0].contains("BlinkerName")) << logged[0].toStdString();
        EXPECT_EQ(Stations(f), old);
    }
    {
        SCOPED_TRACE("mended");
        Db().Exec("ALTER TABLE real_time CHANGE StationText BlinkerName VARCHAR(100) NOT NULL");
        Probe(f).LoadStationFromDB();
        EXPECT_EQ(fx.ViewMessages().last(), QStringLiteral("MariaDB 실시간 관측소 로드 완료: 5개"));
        EXPECT_EQ(Stations(f), (QStringList{"1:101동", "2:102동", "3:103동", "4:104동", "5:105동"}));
    }
}

TEST_F(DbSourceTest, DestroyingTheWindowClosesItsDatabaseConnection)
{
    Db().CreateRealTime();
    Db().InsertRealTime("101동", "12/8/21.5/40/0/0");
    Start();
    // Connections of the server that use this test's database, the admin one aside.
    const QString count = QStringLiteral("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST "
                                         "WHERE DB = %1 AND ID <> CONNECTION_ID()")
                              .arg(testdb::Literal(Db().Name()));
    auto others = [&] { return Db().Exec(count).Text(0, "n").toInt(); };
    ASSERT_EQ(others(), 1);

    fx.Destroy();
    EXPECT_TRUE(WaitUntil([&] { return others() == 0; }, 10000));
}

// Unreachable databases: nothing listening, and a peer that takes the connection and never
// says a word. Each must end in a logged failure (the client gives up by itself).
TEST(DbSourceUnreachableTest, ConnectFailuresAreLoggedAndLeaveTheTableEmpty)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.0.54")), 0));

    struct Case {
        QString what, host;
        quint16 port;
    };
    const Case cases[] = {
        {"nothing listening", "127.0.0.53", ClosedPort("127.0.0.53")},
        {"silent peer", "127.0.0.54", silent.serverPort()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what.toStdString());
        ASSERT_NE(c.port, 0);
        FormFixture fx;
        DbParams p;
        p.Host = c.host;
        p.Port = c.port;
        p.User = "root";
        p.Password = "pw";
        p.Database = "dust";
        TForm1& f = fx.Create(DbSettings(p));

        const QStringList failures = fx.ViewMessages().filter("MariaDB 연결 실패: ");
        ASSERT_EQ(failures.size(), 1) << fx.ViewMessages().join('\n').toStdString();
        EXPECT_GT(failures[0].size(), QStringLiteral("MariaDB 연결 실패: ").size());
        EXPECT_TRUE(Probe(f).StName().empty());
        EXPECT_FALSE(Probe(f).FDCon().IsOpen());
    }
}

// Faults of the server itself, on a private server that the tests may stop and start.
class DbServerFaultTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testdb::ServerParams())
            return;  // each test skips or fails on its own
        server_ = new TestDbServer;
        try {
            server_->Start();
            // Double quotes then quote names, not texts: a station query with texts in
            // double quotes would fail here.
            TestDatabase probe(server_->Params());
            probe.Exec("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',ANSI_QUOTES')");
        } catch (const std::exception& e) {
            startError_ = new std::string(e.what());
        }
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        delete startError_;
        startError_ = nullptr;
    }
    void SetUp() override
    {
        DUDAZUR_REQUIRE_TEST_DB();
        ASSERT_EQ(startError_, nullptr) << *startError_;
        db_.emplace(server_->Params());
        db_->CreateRealTime();
        db_->InsertRealTime("101동", "12/8/21.5/40/0/0");
        db_->InsertRealTime("102동", "13/9/22.5/41/0/0");
    }
    void TearDown() override
    {
        if (server_)
            server_->Thaw();  // a failed test must not leave it hung for the next
        fx.Destroy();
        if (server_ && !server_->IsRunning())
            server_->Resume();
        db_.reset();
    }

    TForm1& Start()
    {
        fx.notifier.windowPresent = true;
        return fx.Create(DbSettings(db_->Params()));
    }
    // Presses the read button: it reads the first station.
    QStringList Read(TForm1& f)
    {
        const qsizetype from = fx.ViewMessages().size();
        Probe(f).RunRead();
        return fx.ViewMessages().mid(from);
    }

    static inline TestDbServer* server_ = nullptr;
    static inline std::string* startError_ = nullptr;
    std::optional<TestDatabase> db_;
    FormFixture fx;
};

TEST_F(DbServerFaultTest, StationQueryWorksUnderAnsiQuotes)
{
    TForm1& f = Start();
    EXPECT_TRUE(fx.ViewLinesWith("DB 관측소 로드 실패").isEmpty()) << fx.ViewMessages().join('\n').toStdString();
    EXPECT_EQ(Stations(f), (QStringList{"1:101동", "2:102동"}));
    EXPECT_TRUE(Read(f).isEmpty());
    EXPECT_EQ(Probe(f).Text(Probe(f).nPm10Value()), "12");
}

TEST_F(DbServerFaultTest, ServerStoppedWhileRunningFailsReadsUntilItIsBackThenReconnects)
{
    TForm1& f = Start();
    ASSERT_TRUE(Probe(f).FDCon().IsOpen());
    server_->Halt();

    // The first read finds the connection dead; later ones try to reconnect. Either way one
    // line per read and no registration.
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        const QStringList logged = Read(f);
        ASSERT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
        const QString name = Probe(f).StName()[0].name;
        EXPECT_TRUE(logged[0].startsWith("미세먼지 수집 실패 [" + name + "]: ") ||
                    logged[0].startsWith("MariaDB 연결 실패: "))
            << logged[0].toStdString();
    }
    EXPECT_FALSE(Probe(f).FDCon().IsOpen());
    EXPECT_TRUE(fx.notifier.posts.empty());

    server_->Resume();
    // The same window: the next read opens a new connection, reloads and registers.
    const QStringList logged = Read(f);
    EXPECT_EQ(logged, (QStringList{ConnectedLine(db_->Params()), "MariaDB 실시간 관측소 로드 완료: 2개"}));
    EXPECT_EQ(Probe(f).Text(Probe(f).nArea()), "1");
    EXPECT_EQ(Probe(f).Text(Probe(f).nPm10Value()), "12");
    EXPECT_EQ(fx.notifier.posts.size(), 1u);
}

// Reads carried to a home-network server that took the relay's login.
TEST_F(DbSourceTest, ReadReachesTheServerAsOneRegistrationWithTheRowsValues)
{
    Db().CreateRealTime();
    Db().InsertRealTime("101동", "12/8/21.5/40/0/0");
    Db().InsertRealTime("102동", "33/17/-3.5/55.5/1/1");
    SimProcess sim(kSimHost);
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    TForm1& f = StartServed(sim);
    ASSERT_EQ(Probe(f).StName().size(), 2u);
    const int before = static_cast<int>(sim.Requests().size());

    Probe(f).RunTick();
    ASSERT_TRUE(sim.WaitForRequests(before + 2)) << sim.Output().toStdString();
    SpinFor(200);  // nothing else may follow

    const QList<QJsonObject> requests = sim.Requests().mid(before);
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].value("type").toString(), "MSG_ADD");
    EXPECT_EQ(requests[1].value("type").toString(), "MSG_ADD");
    const QJsonObject fields = requests[1].value("fields").toObject();
    EXPECT_EQ(fields.value("nArea").toInt(), 2);
    EXPECT_EQ(fields.value("szStationName").toString(), "102동");
    EXPECT_EQ(fields.value("szDataTime").toString(), "2026-12-15 13:00:00");
    EXPECT_EQ(fields.value("nPm10Value").toInt(), 33);
    EXPECT_EQ(fields.value("nPm25Value").toInt(), 17);
    EXPECT_DOUBLE_EQ(fields.value("fCtValue").toDouble(), -3.5);
    EXPECT_DOUBLE_EQ(fields.value("fRhValue").toDouble(), 55.5);
}

// The fault tests below log in to a simulator of their own, on 127.0.0.191 and .192.
QList<QJsonObject> AddsSince(const SimProcess& sim, qsizetype from)
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : sim.Requests().mid(from))
        if (r.value("type").toString() == QLatin1String("MSG_ADD"))
            out << r;
    return out;
}

TEST_F(DbServerFaultTest, DatabaseDownAtStartIsOpenedByTheFirstTickAfterItIsUp)
{
    SimProcess sim(QStringLiteral("127.0.0.191"));
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    server_->Halt();
    fx.notifier.windowPresent = true;
    TForm1& f = fx.Create(DbSettings(db_->Params(), false, sim.Address()));
    EXPECT_EQ(fx.ViewLinesWith("MariaDB 연결 실패: ").size(), 1);
    EXPECT_TRUE(Probe(f).StName().empty());
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }, 10000)) << fx.ViewMessages().join('\n').toStdString();
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);

    // Each tick while it is down tries once more.
    Probe(f).RunTick();
    EXPECT_EQ(fx.ViewLinesWith("MariaDB 연결 실패: ").size(), 2);

    server_->Resume();
    const qsizetype from = sim.Requests().size();
    Probe(f).RunTick();
    EXPECT_EQ(fx.ViewLinesWith(ConnectedLine(db_->Params())).size(), 1) << fx.ViewMessages().join('\n').toStdString();
    EXPECT_EQ(Stations(f), (QStringList{"1:101동", "2:102동"}));
    ASSERT_TRUE(sim.WaitForRequests(static_cast<int>(from) + 2)) << sim.Output().toStdString();
    EXPECT_EQ(AddsSince(sim, from).size(), 2);
}

TEST_F(DbServerFaultTest, HungDatabasePassesOverTheRestOfTheTickWithOneLineAndRecoversAfterThaw)
{
    for (int i = 3; i <= 6; ++i)
        db_->InsertRealTime(QStringLiteral("10%1동").arg(i), "12/8/21.5/40/0/0");
    SimProcess sim(QStringLiteral("127.0.0.192"));
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    fx.notifier.windowPresent = true;
    TForm1& f = fx.Create(DbSettings(db_->Params(), false, sim.Address()));
    ASSERT_EQ(Probe(f).StName().size(), 6u);
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }, 10000)) << fx.ViewMessages().join('\n').toStdString();
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);

    server_->Freeze();
    qsizetype from = sim.Requests().size();
    Probe(f).RunTick(300000);
    const QStringList skips = fx.ViewLinesWith("DB 연결 실패로 남은 관측소 ");
    ASSERT_EQ(skips.size(), 1) << fx.ViewMessages().join('\n').toStdString();
    EXPECT_TRUE(skips[0].endsWith("개 건너뜀")) << skips[0].toStdString();
    EXPECT_TRUE(AddsSince(sim, from).isEmpty());

    server_->Thaw();
    from = sim.Requests().size();
    Probe(f).RunTick();
    ASSERT_TRUE(sim.WaitForRequests(static_cast<int>(from) + 6)) << fx.ViewMessages().join('\n').toStdString();
    EXPECT_EQ(AddsSince(sim, from).size(), 6);
    EXPECT_EQ(fx.ViewLinesWith("DB 연결 실패로 남은 관측소 ").size(), 1);
}

// A database that misbehaves at some point of the conversation: the walk waits on it,
// never the window; the read ends with its line after the time-out (shortened here), and
// once the fault clears by itself the next tick reads every station once. A stop at the
// fault point abandons the read at once and closes its connection.
TEST_F(DbSourceTest, EachWayTheDatabaseBreaksEndsTheTickAndTheNextTickReadsEveryStationOnce)
{
    using Fault = DbFaultProxy::Fault;
    struct Case {
        const char* what;
        Fault fault;
        bool newConnection;  // the fault is met by a new connection (the old one is dropped)
        bool registers;      // the faulty read still succeeds
    };
    const Case cases[] = {
        {"closes mid-handshake", Fault::CloseInHandshake, true, false},
        {"answers the greeting, then hangs", Fault::HangAfterGreeting, true, false},
        {"hangs between prepare and execute", Fault::HangOnExecute, false, false},
        {"returns the row byte by byte", Fault::TrickleResult, false, true},
        {"resets", Fault::ResetOnExecute, false, false},
    };
    Db().CreateRealTime();
    Db().InsertRealTime("101동", "12/8/21.5/40/0/0");
    Db().InsertRealTime("102동", "13/9/22.5/41/0/0");
    SimProcess sim(QStringLiteral("127.0.0.55"), 15010, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    DbFaultProxy proxy;
    ASSERT_TRUE(proxy.Listen(QStringLiteral("127.0.0.56"), Db().Params().Host, static_cast<quint16>(Db().Params().Port)));
    DbParams viaProxy = Db().Params();
    viaProxy.Host = QStringLiteral("127.0.0.56");
    viaProxy.Port = proxy.Port();

    auto makeWindow = [&](FormFixture& w) -> TForm1& {
        w.notifier.windowPresent = true;
        TForm1& f = w.Create(DbSettings(viaProxy, false, sim.Address()), [&](TForm1Env& env) {
            env.ServerPort = sim.Port();
            env.DbConnectTimeoutSec = 2;
            env.DbReadTimeoutSec = 2;
        });
        f.csConnectBtnClick();
        EXPECT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }, 10000)) << w.ViewMessages().join('\n').toStdString();
        Probe(f).SetCheck(Probe(f).AutoCheck(), true);
        return f;
    };
    auto breakIt = [&](const Case& c) {
        proxy.SetFault(c.fault);
        if (c.newConnection)
            proxy.DropAll();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            FormFixture w;
            proxy.SetFault(Fault::None);
            TForm1& f = makeWindow(w);
            ASSERT_EQ(Probe(f).StName().size(), 2u);
            breakIt(c);
            qsizetype adds = Adds(sim).size();
            qsizetype from = w.ViewMessages().size();
            // The window answers while the walk waits.
            int turns = 0;
            QTimer probe;
            QObject::connect(&probe, &QTimer::timeout, [&] { ++turns; });
            probe.start(10);
            Probe(f).RunTick();
            probe.stop();
            EXPECT_FALSE(Probe(f).Walking());
            EXPECT_TRUE(proxy.FaultReached());
            const QStringList during = w.ViewMessages().mid(from);
            if (c.registers) {
                EXPECT_EQ(during.filter(QStringLiteral("정보 등록 패킷 전송 완료")).size(), 2) << during.join('\n').toStdString();
            } else {
                if (c.fault == Fault::HangAfterGreeting || c.fault == Fault::HangOnExecute) {
                    EXPECT_GT(turns, 20) << "the event loop ran during the wait";
                }
                EXPECT_TRUE(during.filter(QStringLiteral("정보 등록 패킷 전송 완료")).isEmpty()) << during.join('\n').toStdString();
                const QStringList failures = during.filter(QRegularExpression(
                    QStringLiteral("^(MariaDB 연결 실패: |미세먼지 수집 실패 \\[|DB 관측소 로드 실패: )")));
                EXPECT_FALSE(failures.isEmpty()) << during.join('\n').toStdString();
            }
            // The fault clears by itself: the next tick reads each station once.
            proxy.SetFault(Fault::None);
            SpinFor(300);
            adds = Adds(sim).size();
            from = w.ViewMessages().size();
            Probe(f).RunTick();
            EXPECT_EQ(w.ViewMessages().mid(from).filter(QStringLiteral("정보 등록 패킷 전송 완료")).size(), 2)
                << w.ViewMessages().mid(from).join('\n').toStdString();
            ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds(sim).size() >= adds + 2; }));
            SpinFor(200);
            EXPECT_EQ(Adds(sim).size(), adds + 2) << "no station twice";
        }
        for (const bool question : {false, true}) {
            // A stop at the fault point, by the exit button (as SIGTERM) or by the close
            // question answered "아니오": nothing waits, the connection is closed at once.
            SCOPED_TRACE(question ? "stopped by the close question" : "stopped by the exit button");
            FormFixture w;
            proxy.SetFault(Fault::None);
            TForm1& f = makeWindow(w);
            breakIt(c);
            const qsizetype adds = Adds(sim).size();
            f.tmrUpIntervalTimer();
            ASSERT_TRUE(WaitUntil([&] { return proxy.FaultReached(); }, 10000));
            if (question) {
                QTimer::singleShot(0, [] {
                    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                        box->button(QMessageBox::No)->click();
                });
                f.close();  // the question's own loop runs until it is answered
                ASSERT_TRUE(WaitUntil([&] { return Probe(f).ExitOk(); }, 5000));
            } else {
                f.ExitBtnClick();
            }
            EXPECT_FALSE(Probe(f).Walking());
            EXPECT_FALSE(Probe(f).Reading());
            EXPECT_FALSE(Probe(f).DatabaseBusy());
            EXPECT_TRUE(WaitUntil([&] { return proxy.OpenClients() == 0; }, 1000)) << "the connection was closed";
            SpinFor(300);
            EXPECT_LE(Adds(sim).size(), adds + (c.registers ? 2 : 0));
        }
    }
}

} // namespace
