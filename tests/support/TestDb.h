#pragma once

// Test access to the throwaway MariaDB server that scripts/test starts (scripts/lib/
// testdb.sh). The server is found through the environment:
//
//   DUDAZUR_TEST_DB_HOST, DUDAZUR_TEST_DB_PORT, DUDAZUR_TEST_DB_USER,
//   DUDAZUR_TEST_DB_PASSWORD (and DUDAZUR_TEST_DB_SOCKET, DUDAZUR_TEST_DB_DIR)
//
// Without DUDAZUR_TEST_DB_PORT a database test is skipped, unless DUDAZUR_REQUIRE_DB=1,
// in which case it fails: a run that promised a server must not pass by skipping.
//
// Usage, in a test body or SetUp():
//
//   DUDAZUR_REQUIRE_TEST_DB();
//   TestDatabase db;                       // a fresh database, dropped at the end
//   db.CreateRealTime();
//   db.InsertRealTime("202동", "12/8/21.5/40/0/0");
//   DbClient client; client.Open(db.Params());
//
// or derive the fixture from TestDbFixture, which does the first two lines in SetUp().
//
// Faults: the shared server must never be stopped (other test programs use it at the
// same time). A test that needs a server to go away starts a private one with
// TestDbServer, which runs the same script in a temporary folder on a port of its own:
// Halt() shuts it down (clients see the connection lost), Resume() starts it again with
// the same data and command line.

#include "platform/DbClient.h"
#include "support/ChildProcess.h"

#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace testdb {

// The shared server's parameters (no database selected), or nullopt without one.
std::optional<DbParams> ServerParams();
// True when DUDAZUR_REQUIRE_DB=1: a missing server is then a failure, not a skip.
bool Required();
// The text shown when the server is missing.
QString MissingMessage();
// A string literal of MariaDB SQL holding `text` exactly: a hexadecimal literal read as
// UTF-8, so no quote, backslash or other character of the text can change the statement.
QString Literal(const QString& text);

} // namespace testdb

#define DUDAZUR_REQUIRE_TEST_DB()                                                     \
    do {                                                                              \
        if (!::testdb::ServerParams()) {                                              \
            if (::testdb::Required())                                                 \
                GTEST_FAIL() << ::testdb::MissingMessage().toStdString();             \
            GTEST_SKIP() << ::testdb::MissingMessage().toStdString();                 \
        }                                                                             \
    } while (0)

// A uniquely named database on the shared server, created with utf8mb4 and dropped when
// this object goes. Requires the server (check with DUDAZUR_REQUIRE_TEST_DB first; the
// constructor throws Error otherwise).
class TestDatabase {
public:
    TestDatabase();
    // Same, on another server (e.g. a TestDbServer's Params()).
    explicit TestDatabase(const DbParams& server);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const QString& Name() const { return name_; }
    // Connection settings that select this database.
    DbParams Params() const;
    // The administrative connection (this database selected), for setting up data.
    DbClient& Admin() { return admin_; }
    // Runs a fixed statement on the administrative connection.
    DbResult Exec(const QString& sql);

    // The table of the station readings: an id in insertion order, BlinkerName, and
    // SensorData that may be NULL.
    void CreateRealTime();
    void InsertRealTime(const QString& blinkerName, const std::optional<QString>& sensorData);

private:
    DbParams server_;
    QString name_;
    DbClient admin_;
};

// Fixture: skips (or fails) without a server, else gives each test a fresh database.
class TestDbFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    TestDatabase& Db() { return *db_; }

private:
    std::unique_ptr<TestDatabase> db_;
};

// A private MariaDB server for fault tests (see the top of this file). Start() takes a
// second or two; every call throws Error with the script's output when it fails.
class TestDbServer {
public:
    TestDbServer();
    ~TestDbServer(); // stops the server and removes its folder
    TestDbServer(const TestDbServer&) = delete;
    TestDbServer& operator=(const TestDbServer&) = delete;

    void Start();
    // Shuts the server down (cleanly) and waits until its process is gone.
    void Halt();
    // Starts it again on the same port with the same data.
    void Resume();
    // Stops the server process in its tracks (SIGSTOP): connections stay open and new
    // ones are still taken by the kernel, but nothing is answered, as with a hung server.
    void Freeze();
    // Lets a frozen server go on (SIGCONT).
    void Thaw();
    bool IsRunning() const { return running_; }
    // Settings of the server (no database selected).
    DbParams Params() const;

private:
    // Runs one function of testdb.sh in the shell that owns the server.
    void RunScript(const QString& function);
    void StartShell();
    static constexpr const char* kDoneLine = "testdb-step-done ";
    QTemporaryDir tmp_;
    QString dir_;
    int port_ = 0;
    QString password_;
    bool started_ = false;
    bool running_ = false;
    qint64 frozenPid_ = 0;
    // Destroyed first: a server still running goes with it, before its folder is removed.
    std::unique_ptr<ChildProcess> shell_;
};
