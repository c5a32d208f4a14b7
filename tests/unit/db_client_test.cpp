// DbClient against a real MariaDB server (scripts/lib/testdb.sh) and against loopback
// peers that misbehave.

#include "platform/AsyncDbClient.h"
#include "platform/DbClient.h"
#include "platform/NameLookup.h"
#include "support/EventLoop.h"
#include "platform/Error.h"
#include "support/Loopback.h"
#include "support/TestDb.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace {

const QString kStationQuery = QStringLiteral(
    "SELECT * FROM real_time WHERE LENGTH(sensordata) - LENGTH(REPLACE(sensordata, '/', '')) = 5");
const QString kByNameQuery = QStringLiteral("SELECT * FROM real_time WHERE BlinkerName = ?");

QString ErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& e) {
        return e.Message();
    }
    ADD_FAILURE() << "no Error was thrown";
    return {};
}

QStringList Names(const DbResult& r)
{
    QStringList names;
    for (int i = 0; i < r.RecordCount(); ++i)
        names << r.Text(i, QStringLiteral("BlinkerName"));
    return names;
}

class DbClientTest : public TestDbFixture {};

TEST_F(DbClientTest, OpenCloseAndReopen)
{
    DbClient client;
    EXPECT_FALSE(client.IsOpen());
    client.Open(Db().Params());
    EXPECT_TRUE(client.IsOpen());
    EXPECT_EQ(client.Query(QStringLiteral("SELECT DATABASE() AS db")).Text(0, QStringLiteral("db")), Db().Name());

    // The connection speaks utf8mb4, so every name survives the trip.
    const DbResult cs = client.Query(QStringLiteral("SELECT @@character_set_connection AS cs"));
    EXPECT_EQ(cs.Text(0, QStringLiteral("cs")), QStringLiteral("utf8mb4"));

    client.Close();
    EXPECT_FALSE(client.IsOpen());
    EXPECT_THROW(client.Query(QStringLiteral("SELECT 1")), Error);
    EXPECT_THROW(client.QueryText(kByNameQuery, QStringLiteral("x")), Error);

    client.Open(Db().Params());
    client.Open(Db().Params()); // opening an open client starts a new connection
    EXPECT_TRUE(client.IsOpen());
}

TEST_F(DbClientTest, WrongPasswordOrDatabaseFailsWithTheClientsMessage)
{
    DbClient client;
    DbParams wrongPassword = Db().Params();
    wrongPassword.Password += QStringLiteral("x");
    EXPECT_TRUE(ErrorOf([&] { client.Open(wrongPassword); }).contains(QStringLiteral("Access denied")));
    EXPECT_FALSE(client.IsOpen());

    DbParams noDatabase = Db().Params();
    noDatabase.Database = QStringLiteral("no_such_database_here");
    EXPECT_TRUE(ErrorOf([&] { client.Open(noDatabase); }).contains(QStringLiteral("Unknown database")));
    EXPECT_FALSE(client.IsOpen());
}

TEST_F(DbClientTest, StationQueryTakesOnlySixPartRowsInRowOrder)
{
    Db().CreateRealTime();
    Db().InsertRealTime(QStringLiteral("101동"), QStringLiteral("12/8/21.5/40/0/0"));
    Db().InsertRealTime(QStringLiteral("four"), QStringLiteral("12/8/21.5/40"));
    Db().InsertRealTime(QStringLiteral("102동"), QStringLiteral("1/2/3/4/5/6"));
    Db().InsertRealTime(QStringLiteral("null"), std::nullopt);
    Db().InsertRealTime(QStringLiteral("empty"), QStringLiteral(""));
    Db().InsertRealTime(QStringLiteral("seven"), QStringLiteral("1/2/3/4/5/6/7"));
    Db().InsertRealTime(QStringLiteral("103동"), QStringLiteral("12/8//40/0/0"));

    DbClient client;
    client.Open(Db().Params());
    const DbResult r = client.Query(kStationQuery);
    EXPECT_EQ(r.Columns, (QStringList{"id", "BlinkerName", "SensorData"}));
    EXPECT_EQ(Names(r), (QStringList{"101동", "102동", "103동"}));
    // Columns are found whatever the case of the name asked for.
    EXPECT_EQ(r.Text(2, QStringLiteral("sensordata")), QStringLiteral("12/8//40/0/0"));
    EXPECT_EQ(r.Text(0, QStringLiteral("BLINKERNAME")), QStringLiteral("101동"));
    EXPECT_EQ(ErrorOf([&] { r.Text(0, QStringLiteral("Nope")); }), QStringLiteral("Field 'Nope' not found"));

    Db().Exec(QStringLiteral("DELETE FROM real_time"));
    EXPECT_TRUE(client.Query(kStationQuery).IsEmpty());
}

TEST_F(DbClientTest, BoundNameIsMatchedExactly)
{
    // Each name next to the texts it would turn into if it were pasted into the query
    // or unescaped on the way.
    const QStringList names = {
        QStringLiteral("a\"b"),  QStringLiteral("a\\\"b"), QStringLiteral("c\\d"), QStringLiteral("c\\\\d"),
        QStringLiteral("e'f"),   QStringLiteral("e''f"),   QStringLiteral("한"),   QStringLiteral("한글"),
        QStringLiteral("x' OR '1'='1"), QStringLiteral("관측😀소"), QStringLiteral("50%"), QStringLiteral("5_%"),
    };
    Db().CreateRealTime();
    for (int i = 0; i < names.size(); ++i)
        Db().InsertRealTime(names[i], QString::number(i));

    DbClient client;
    client.Open(Db().Params());
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        const DbResult r = client.QueryText(kByNameQuery, names[i]);
        ASSERT_EQ(r.RecordCount(), 1);
        EXPECT_EQ(r.Text(0, QStringLiteral("BlinkerName")), names[i]);
        EXPECT_EQ(r.Text(0, QStringLiteral("SensorData")), QString::number(i));
    }
    EXPECT_TRUE(client.QueryText(kByNameQuery, QStringLiteral("x")).IsEmpty());
    EXPECT_TRUE(client.QueryText(kByNameQuery, QString()).IsEmpty());
    // The rows are still all there: nothing above ran as SQL.
    EXPECT_EQ(client.Query(QStringLiteral("SELECT * FROM real_time")).RecordCount(), names.size());
}

TEST_F(DbClientTest, NullReadsAsEmptyAndRowsComeInServerOrder)
{
    Db().CreateRealTime();
    Db().InsertRealTime(QStringLiteral("202동"), std::nullopt);
    Db().InsertRealTime(QStringLiteral("202동"), QStringLiteral("1/2/3/4/5/6"));

    DbClient client;
    client.Open(Db().Params());
    for (const DbResult& r : {client.QueryText(kByNameQuery + QStringLiteral(" ORDER BY id"), QStringLiteral("202동")),
                              client.Query(QStringLiteral("SELECT * FROM real_time ORDER BY id"))}) {
        ASSERT_EQ(r.RecordCount(), 2);
        EXPECT_FALSE(r.Rows[0][2].has_value());
        EXPECT_EQ(r.Text(0, QStringLiteral("SensorData")), QString());
        EXPECT_EQ(r.Text(1, QStringLiteral("SensorData")), QStringLiteral("1/2/3/4/5/6"));
    }
}

TEST_F(DbClientTest, PreparedResultsReadEveryTypeAndLengthAsText)
{
    Db().Exec(QStringLiteral("CREATE TABLE t (k VARCHAR(10), n INT, b BIGINT, d DECIMAL(10,3), f DOUBLE,"
                             " at DATETIME, long_text MEDIUMTEXT, e VARCHAR(10))"));
    const QString longText = QStringLiteral("측정/").repeated(3000) + QStringLiteral("끝");
    Db().Exec(QStringLiteral("INSERT INTO t VALUES ('k', -42, -9223372036854775807, 12345.678, 0.5,"
                             " '2024-02-29 23:59:58', %1, '')")
                  .arg(testdb::Literal(longText)));

    DbClient client;
    client.Open(Db().Params());
    const DbResult r = client.QueryText(QStringLiteral("SELECT * FROM t WHERE k = ?"), QStringLiteral("k"));
    ASSERT_EQ(r.RecordCount(), 1);
    EXPECT_EQ(r.Text(0, QStringLiteral("n")), QStringLiteral("-42"));
    EXPECT_EQ(r.Text(0, QStringLiteral("b")), QStringLiteral("-9223372036854775807"));
    EXPECT_EQ(r.Text(0, QStringLiteral("d")), QStringLiteral("12345.678"));
    EXPECT_EQ(r.Text(0, QStringLiteral("f")), QStringLiteral("0.5"));
    EXPECT_EQ(r.Text(0, QStringLiteral("at")), QStringLiteral("2024-02-29 23:59:58"));
    EXPECT_EQ(r.Text(0, QStringLiteral("long_text")), longText);
    // An empty text is a value, not NULL.
    ASSERT_TRUE(r.Rows[0][7].has_value());
    EXPECT_TRUE(r.Rows[0][7]->isEmpty());
}

TEST_F(DbClientTest, RefusedQueriesKeepTheConnectionOpen)
{
    Db().CreateRealTime();
    DbClient client;
    client.Open(Db().Params());

    EXPECT_TRUE(ErrorOf([&] { client.Query(QStringLiteral("SELECT * FROM no_such_table")); })
                    .contains(QStringLiteral("doesn't exist")));
    EXPECT_TRUE(client.IsOpen());
    EXPECT_TRUE(ErrorOf([&] { client.QueryText(QStringLiteral("SELECT * FROM no_such_table WHERE a = ?"), "x"); })
                    .contains(QStringLiteral("doesn't exist")));
    EXPECT_TRUE(client.IsOpen());
    EXPECT_TRUE(ErrorOf([&] { client.QueryText(QStringLiteral("SELECT nope FROM real_time WHERE id = ?"), "1"); })
                    .contains(QStringLiteral("Unknown column")));
    EXPECT_FALSE(ErrorOf([&] { client.Query(QStringLiteral("SELEKT 1")); }).isEmpty());
    EXPECT_FALSE(ErrorOf([&] { client.QueryText(QStringLiteral("SELECT 1"), "x"); }).isEmpty());
    EXPECT_TRUE(client.IsOpen());

    EXPECT_EQ(client.Query(kStationQuery).RecordCount(), 0);
}

// The session's own counters tell how often the server prepared and executed statements.
int SessionCount(DbClient& client, const char* counter)
{
    const DbResult r = client.Query(QStringLiteral("SHOW SESSION STATUS LIKE '%1'").arg(QLatin1String(counter)));
    return r.Text(0, QStringLiteral("Value")).toInt();
}

TEST_F(DbClientTest, ReadingStatementIsPreparedOncePerConnection)
{
    Db().CreateRealTime();
    Db().InsertRealTime(QStringLiteral("101동"), QStringLiteral("1/2/3/4/5/6"));
    Db().InsertRealTime(QStringLiteral("102동"), QStringLiteral("7/8/9/10/11/12"));

    DbClient client;
    client.Open(Db().Params());
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(client.QueryText(kByNameQuery, QStringLiteral("101동")).Text(0, "SensorData"), "1/2/3/4/5/6");
        EXPECT_EQ(client.QueryText(kByNameQuery, QStringLiteral("102동")).Text(0, "SensorData"), "7/8/9/10/11/12");
        EXPECT_TRUE(client.QueryText(kByNameQuery, QStringLiteral("none")).IsEmpty());
    }
    EXPECT_EQ(SessionCount(client, "Com_stmt_prepare"), 1);
    EXPECT_EQ(SessionCount(client, "Com_stmt_execute"), 9);

    // Each execute reads the rows as they are now.
    Db().Exec(QStringLiteral("UPDATE real_time SET SensorData = '9/9/9/9/9/9' WHERE BlinkerName = '101동'"));
    EXPECT_EQ(client.QueryText(kByNameQuery, QStringLiteral("101동")).Text(0, "SensorData"), "9/9/9/9/9/9");

    // A new connection prepares again.
    client.Close();
    client.Open(Db().Params());
    EXPECT_EQ(client.QueryText(kByNameQuery, QStringLiteral("102동")).RecordCount(), 1);
    EXPECT_EQ(SessionCount(client, "Com_stmt_prepare"), 1);

    // A column renamed under the kept statement: the result carries the name it has now.
    Db().Exec(QStringLiteral("ALTER TABLE real_time CHANGE SensorData SensorText VARCHAR(255) NULL"));
    EXPECT_EQ(client.QueryText(kByNameQuery, QStringLiteral("102동")).Columns,
              (QStringList{"id", "BlinkerName", "SensorText"}));
    Db().Exec(QStringLiteral("ALTER TABLE real_time CHANGE SensorText SensorData VARCHAR(255) NULL"));

    // The table is replaced under a kept statement: the read still answers (the server
    // prepares it again by itself) or fails once and is prepared afresh by the next call.
    Db().Exec(QStringLiteral("DROP TABLE real_time"));
    Db().CreateRealTime();
    Db().InsertRealTime(QStringLiteral("102동"), QStringLiteral("5/5/5/5/5/5"));
    try {
        client.QueryText(kByNameQuery, QStringLiteral("102동"));
    } catch (const Error&) {
    }
    EXPECT_TRUE(client.IsOpen());
    EXPECT_EQ(client.QueryText(kByNameQuery, QStringLiteral("102동")).Text(0, "SensorData"), "5/5/5/5/5/5");

    // A statement that fails is dropped: after the table is gone and back, the next call
    // prepares it afresh.
    Db().Exec(QStringLiteral("DROP TABLE real_time"));
    EXPECT_TRUE(ErrorOf([&] { client.QueryText(kByNameQuery, QStringLiteral("102동")); }).contains("doesn't exist"));
    Db().CreateRealTime();
    EXPECT_TRUE(client.QueryText(kByNameQuery, QStringLiteral("102동")).IsEmpty());
}

// The server ends the connection under a kept statement: the read fails, the client
// reports itself closed, and the next connection prepares the statement again.
TEST_F(DbClientTest, KilledConnectionDropsTheKeptStatement)
{
    Db().CreateRealTime();
    Db().InsertRealTime(QStringLiteral("202동"), QStringLiteral("1/2/3/4/5/6"));
    DbClient client;
    client.Open(Db().Params());
    ASSERT_EQ(client.QueryText(kByNameQuery, QStringLiteral("202동")).RecordCount(), 1);
    const QString id = client.Query(QStringLiteral("SELECT CONNECTION_ID() AS id")).Text(0, QStringLiteral("id"));

    Db().Exec(QStringLiteral("KILL CONNECTION %1").arg(id));
    EXPECT_FALSE(ErrorOf([&] { client.QueryText(kByNameQuery, QStringLiteral("202동")); }).isEmpty());
    EXPECT_FALSE(client.IsOpen());

    client.Open(Db().Params());
    EXPECT_EQ(client.QueryText(kByNameQuery, QStringLiteral("202동")).RecordCount(), 1);
    EXPECT_EQ(SessionCount(client, "Com_stmt_prepare"), 1);
}

// The shared server must stay up for the other test programs, so this test stops a
// private one.
TEST(DbClientServerLoss, StoppedServerClosesTheClientAndAReturningOneIsReachedAgain)
{
    DUDAZUR_REQUIRE_TEST_DB();
    TestDbServer server;
    server.Start();
    TestDatabase db(server.Params());
    db.CreateRealTime();
    db.InsertRealTime(QStringLiteral("202동"), QStringLiteral("1/2/3/4/5/6"));

    DbClient client;
    client.Open(db.Params());
    ASSERT_EQ(client.Query(kStationQuery).RecordCount(), 1);

    server.Halt();
    EXPECT_FALSE(ErrorOf([&] { client.Query(kStationQuery); }).isEmpty());
    EXPECT_FALSE(client.IsOpen());
    EXPECT_FALSE(ErrorOf([&] { client.Open(db.Params()); }).isEmpty());
    EXPECT_FALSE(client.IsOpen());

    server.Resume();
    client.Open(db.Params());
    EXPECT_EQ(client.QueryText(kByNameQuery, QStringLiteral("202동")).RecordCount(), 1);

    // The same through a prepared query.
    server.Halt();
    EXPECT_FALSE(ErrorOf([&] { client.QueryText(kByNameQuery, QStringLiteral("202동")); }).isEmpty());
    EXPECT_FALSE(client.IsOpen());
    server.Resume();
    client.Open(db.Params());
    EXPECT_EQ(client.Query(kStationQuery).RecordCount(), 1);
}

// A server that hangs (its process stopped): the kernel still holds the connections and
// takes new ones, but nothing is answered. Every call gives up after its time-out instead
// of blocking for good, and the server is reached again once it goes on.
TEST(DbClientServerHang, FrozenServerFailsEachCallAndIsReachedAgainAfterwards)
{
    DUDAZUR_REQUIRE_TEST_DB();
    TestDbServer server;
    server.Start();
    TestDatabase db(server.Params());
    db.CreateRealTime();
    db.InsertRealTime(QStringLiteral("202동"), QStringLiteral("1/2/3/4/5/6"));
    DbParams p = db.Params();
    p.ConnectTimeoutSec = 2;
    p.ReadTimeoutSec = 2;
    p.WriteTimeoutSec = 2;

    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared);
        DbClient client;
        client.Open(p);
        server.Freeze();
        const QString queryError = ErrorOf([&] {
            if (prepared)
                client.QueryText(kByNameQuery, QStringLiteral("202동"));
            else
                client.Query(kStationQuery);
        });
        EXPECT_FALSE(queryError.isEmpty());
        EXPECT_FALSE(client.IsOpen()) << "a query that timed out leaves a connection of no use";
        EXPECT_FALSE(ErrorOf([&] { client.Open(p); }).isEmpty()) << "the server accepts but never greets";
        EXPECT_FALSE(client.IsOpen());

        server.Thaw();
        client.Open(p);
        EXPECT_EQ(client.QueryText(kByNameQuery, QStringLiteral("202동")).RecordCount(), 1);
    }
}

// A settings file that names "localhost" (or no host at all) and a port means TCP to that
// port: the shared test server listens on TCP and on a socket at a path of its own, so
// only a TCP connection can reach it.
TEST_F(DbClientTest, LocalhostAndAnEmptyHostReachThePortOverTcp)
{
    for (const QString& host : {QStringLiteral("localhost"), QString(), QStringLiteral(" localhost ")}) {
        SCOPED_TRACE(host.toStdString());
        DbParams p = Db().Params();
        p.Host = host;
        DbClient client;
        client.Open(p);
        EXPECT_EQ(client.Query(QStringLiteral("SELECT @@port AS port")).Text(0, QStringLiteral("port")),
                  QString::number(p.Port));
        // A TCP client is known to the server by its address and port, a socket client
        // by the bare name "localhost".
        const QString seenAs = client
                                   .Query(QStringLiteral("SELECT HOST AS h FROM information_schema.PROCESSLIST "
                                                         "WHERE ID = CONNECTION_ID()"))
                                   .Text(0, QStringLiteral("h"));
        EXPECT_TRUE(seenAs.contains(QLatin1Char(':'))) << seenAs.toStdString();
    }
}

// A peer that takes the connection and never sends the server greeting: the client gives
// up after its time-outs instead of blocking for good.
TEST(DbClientPeers, SilentPeerFailsTheOpen)
{
    QTcpServer silent; // never accepts: the kernel completes the handshake, nothing is sent
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    DbParams p;
    p.Host = QStringLiteral("127.0.0.2");
    p.Port = silent.serverPort();
    p.User = QStringLiteral("root");
    p.ConnectTimeoutSec = 1;
    p.ReadTimeoutSec = 1;
    p.WriteTimeoutSec = 1;

    DbClient client;
    EXPECT_FALSE(ErrorOf([&] { client.Open(p); }).isEmpty());
    EXPECT_FALSE(client.IsOpen());
}

TEST(DbClientPeers, NothingListeningFailsTheOpen)
{
    const quint16 port = ClosedPort(QStringLiteral("127.0.0.3"));
    ASSERT_NE(port, 0);
    DbParams p;
    p.Host = QStringLiteral("127.0.0.3");
    p.Port = port;
    p.User = QStringLiteral("root");

    DbClient client;
    EXPECT_TRUE(ErrorOf([&] { client.Open(p); }).contains(QStringLiteral("127.0.0.3")));
    EXPECT_FALSE(client.IsOpen());
}

// The relay's client on the event loop: a query, a prepared query by name, and a name with
// several addresses whose first drops every packet, which is left for the next after 2 s.
AsyncDbClient::Outcome Await(const std::function<void(AsyncDbClient::Done)>& call, int timeoutMs = 30000)
{
    std::optional<AsyncDbClient::Outcome> got;
    call([&](const AsyncDbClient::Outcome& o) { got = o; });
    EXPECT_FALSE(got.has_value()) << "never inside the call";
    EXPECT_TRUE(WaitUntil([&] { return got.has_value(); }, timeoutMs));
    return got.value_or(AsyncDbClient::Outcome{QStringLiteral("no answer"), {}});
}

TEST_F(DbClientTest, AsyncClientQueriesAndLogsInAtTheNextAddressWhenTheFirstIsSilent)
{
    Db().CreateRealTime();
    Db().InsertRealTime("101동", "12/8/21.5/40/0/0");
    Db().InsertRealTime("102동", "1/2/3/4");
    DbParams p = Db().Params();
    const quint16 port = static_cast<quint16>(p.Port);
    SynDropper dead(QStringLiteral("127.0.3.60"), port);
    ASSERT_TRUE(dead.Dropping());
    const QString real = LiteralAddresses(p.Host).empty() ? QStringLiteral("127.0.0.1") : p.Host;
    NameLookup::SetTestHosts({{QStringLiteral("db.relay.test"), {QStringLiteral("127.0.3.60"), real}}});
    p.Host = QStringLiteral("db.relay.test");

    AsyncDbClient client;
    QElapsedTimer t;
    t.start();
    const AsyncDbClient::Outcome opened = Await([&](AsyncDbClient::Done d) { client.Open(p, d); });
    const qint64 ms = t.elapsed();
    NameLookup::SetTestHosts({});
    ASSERT_TRUE(opened.Ok()) << opened.error.toStdString();
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 4500) << "not the connect time-out of the silent address";
    EXPECT_TRUE(client.IsOpen());

    const auto all = Await([&](AsyncDbClient::Done d) { client.Query(kStationQuery, d); });
    ASSERT_TRUE(all.Ok()) << all.error.toStdString();
    EXPECT_EQ(Names(all.rows), QStringList{"101동"});
    for (int i = 0; i < 2; ++i) {  // prepared once, executed twice
        const auto one = Await([&](AsyncDbClient::Done d) { client.QueryText(kByNameQuery, QStringLiteral("102동"), d); });
        ASSERT_TRUE(one.Ok()) << one.error.toStdString();
        EXPECT_EQ(one.rows.Text(0, QStringLiteral("SensorData")), QStringLiteral("1/2/3/4"));
    }
    const auto bad = Await([&](AsyncDbClient::Done d) { client.Query(QStringLiteral("SELECT * FROM missing_table"), d); });
    EXPECT_FALSE(bad.Ok());
    EXPECT_TRUE(bad.error.contains(QStringLiteral("missing_table"))) << bad.error.toStdString();
    EXPECT_TRUE(client.IsOpen()) << "a refused query leaves the connection open";

    // Closing in the middle of a query abandons it: its answer never comes.
    bool answered = false;
    client.QueryText(kByNameQuery, QStringLiteral("101동"), [&](const AsyncDbClient::Outcome&) { answered = true; });
    client.Close();
    SpinFor(300);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(client.IsOpen());
}

} // namespace
