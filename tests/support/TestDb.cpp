#include "support/TestDb.h"

#include "platform/Error.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QThread>

#include <csignal>
#include <cstring>
#include <sys/types.h>

namespace testdb {

std::optional<DbParams> ServerParams()
{
    const QString port = qEnvironmentVariable("DUDAZUR_TEST_DB_PORT");
    if (port.isEmpty())
        return std::nullopt;
    DbParams p;
    p.Host = qEnvironmentVariable("DUDAZUR_TEST_DB_HOST", QStringLiteral("127.0.0.1"));
    p.Port = port.toInt();
    p.User = qEnvironmentVariable("DUDAZUR_TEST_DB_USER", QStringLiteral("root"));
    p.Password = qEnvironmentVariable("DUDAZUR_TEST_DB_PASSWORD");
    return p;
}

bool Required()
{
    return qEnvironmentVariable("DUDAZUR_REQUIRE_DB") == QLatin1String("1");
}

QString MissingMessage()
{
    return QStringLiteral(
        "No test MariaDB: DUDAZUR_TEST_DB_PORT is not set. Run the tests through "
        "scripts/test, or source scripts/lib/testdb.sh and call testdb_start first.");
}

QString Literal(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8.isEmpty())
        return QStringLiteral("''");
    return QStringLiteral("CONVERT(X'%1' USING utf8mb4)").arg(QString::fromLatin1(utf8.toHex()));
}

} // namespace testdb

namespace {

QString UniqueDatabaseName()
{
    static QAtomicInt counter;
    return QStringLiteral("dudazur_t%1_%2_%3")
        .arg(QCoreApplication::applicationPid())
        .arg(counter.fetchAndAddRelaxed(1))
        .arg(QRandomGenerator::global()->generate() % 1000000);
}

DbParams SharedServerOrThrow()
{
    auto p = testdb::ServerParams();
    if (!p)
        throw Error(testdb::MissingMessage());
    return *p;
}

} // namespace

TestDatabase::TestDatabase() : TestDatabase(SharedServerOrThrow()) {}

TestDatabase::TestDatabase(const DbParams& server) : server_(server), name_(UniqueDatabaseName())
{
    server_.Database.clear();
    admin_.Open(server_);
    admin_.Query(QStringLiteral("CREATE DATABASE `%1` DEFAULT CHARACTER SET utf8mb4 "
                                "COLLATE utf8mb4_general_ci")
                     .arg(name_));
    admin_.Query(QStringLiteral("USE `%1`").arg(name_));
}

TestDatabase::~TestDatabase()
{
    // The server may have been halted by the test: drop through a fresh connection when
    // the old one is gone, and never throw from here.
    try {
        if (!admin_.IsOpen())
            admin_.Open(server_);
        admin_.Query(QStringLiteral("DROP DATABASE IF EXISTS `%1`").arg(name_));
    } catch (const std::exception&) {
    }
}

DbParams TestDatabase::Params() const
{
    DbParams p = server_;
    p.Database = name_;
    return p;
}

DbResult TestDatabase::Exec(const QString& sql)
{
    if (!admin_.IsOpen())
        admin_.Open(Params());
    return admin_.Query(sql);
}

void TestDatabase::CreateRealTime()
{
    Exec(QStringLiteral("CREATE TABLE real_time ("
                        " id INT AUTO_INCREMENT PRIMARY KEY,"
                        " BlinkerName VARCHAR(100) NOT NULL,"
                        " SensorData VARCHAR(255) NULL,"
                        " INDEX (BlinkerName)"  // the relay looks each station up by name
                        ") DEFAULT CHARSET=utf8mb4"));
}

void TestDatabase::InsertRealTime(const QString& blinkerName, const std::optional<QString>& sensorData)
{
    Exec(QStringLiteral("INSERT INTO real_time (BlinkerName, SensorData) VALUES (%1, %2)")
             .arg(testdb::Literal(blinkerName),
                  sensorData ? testdb::Literal(*sensorData) : QStringLiteral("NULL")));
}

void TestDbFixture::SetUp()
{
    DUDAZUR_REQUIRE_TEST_DB();
    db_ = std::make_unique<TestDatabase>();
}

void TestDbFixture::TearDown()
{
    db_.reset();
}

TestDbServer::TestDbServer()
{
    password_ = QStringLiteral("pw%1").arg(QRandomGenerator::global()->generate64(), 0, 16);
}

TestDbServer::~TestDbServer()
{
    Thaw();
    if (started_) {
        try {
            RunScript(QStringLiteral("testdb_stop"));
        } catch (const std::exception&) {
        }
    }
}

void TestDbServer::Start()
{
    // Beside the shared server when there is one, so that its testdb_stop also removes this
    // server's folder should the test program be killed (the server dies with it).
    const QString shared = qEnvironmentVariable("DUDAZUR_TEST_DB_DIR");
    if (!shared.isEmpty() && QDir(shared).exists()) {
        dir_ = QStringLiteral("%1/private/%2-%3")
                   .arg(shared)
                   .arg(QCoreApplication::applicationPid())
                   .arg(QRandomGenerator::global()->generate() % 1000000);
    } else {
        if (!tmp_.isValid())
            throw Error(QStringLiteral("Cannot make a temporary folder for the test server"));
        dir_ = tmp_.path() + QStringLiteral("/db");
    }
    // A port the kernel just handed out on loopback is free with near certainty.
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0))
        throw Error(QStringLiteral("Cannot find a free port: %1").arg(probe.errorString()));
    port_ = probe.serverPort();
    probe.close();
    started_ = true;
    RunScript(QStringLiteral("testdb_start"));
    running_ = true;
}

void TestDbServer::Halt()
{
    RunScript(QStringLiteral("testdb_halt"));
    running_ = false;
}

void TestDbServer::Resume()
{
    RunScript(QStringLiteral("testdb_resume"));
    running_ = true;
}

namespace {

// The state letter of /proc/<pid>/task/<tid>/stat follows the parenthesised name.
bool AllThreadsStopped(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList tids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (tids.isEmpty())
        return false;
    for (const QString& tid : tids) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // the thread ended
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0 || close + 2 >= text.size())
            return false;
        const char state = text.at(close + 2);
        if (state != 'T' && state != 't')
            return false;
    }
    return true;
}

} // namespace

void TestDbServer::Freeze()
{
    if (frozenPid_ != 0)
        return;
    QFile pidFile(dir_ + QStringLiteral("/mariadbd.pid"));
    if (!pidFile.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Cannot read the test server's pid: %1").arg(pidFile.errorString()));
    bool ok = false;
    const qint64 pid = QString::fromLatin1(pidFile.readAll()).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0 || ::kill(static_cast<pid_t>(pid), SIGSTOP) != 0)
        throw Error(QStringLiteral("Cannot stop the test server's process"));
    frozenPid_ = pid;
    // kill() returns before the stop has reached every thread: a connection thread already
    // woken may still answer one more query. Frozen means every thread is seen stopped.
    QElapsedTimer waited;
    waited.start();
    while (!AllThreadsStopped(pid)) {
        if (waited.elapsed() > 10000)
            throw Error(QStringLiteral("The test server's process did not stop"));
        QThread::msleep(5);
    }
}

void TestDbServer::Thaw()
{
    if (frozenPid_ == 0)
        return;
    ::kill(static_cast<pid_t>(frozenPid_), SIGCONT);
    frozenPid_ = 0;
}

DbParams TestDbServer::Params() const
{
    DbParams p;
    p.Host = QStringLiteral("127.0.0.1");
    p.Port = port_;
    p.User = QStringLiteral("root");
    p.Password = password_;
    return p;
}

void TestDbServer::RunScript(const QString& function)
{
    if (!shell_)
        StartShell();
    const qsizetype from = shell_->AllLines().size();
    shell_->Process().write(function.toUtf8() + '\n');
    const std::optional<QString> done = shell_->WaitLine(QString::fromLatin1(kDoneLine), 90000);
    const QString output = shell_->AllLines().mid(from).join(QLatin1Char('\n'));
    if (!done) {
        // The server it may have started goes with the shell.
        shell_.reset();
        throw Error(QStringLiteral("%1 did not finish: %2").arg(function, output));
    }
    if (done->mid(qsizetype(std::strlen(kDoneLine))).trimmed() != QLatin1String("0"))
        throw Error(QStringLiteral("%1 failed: %2").arg(function, output));
}

void TestDbServer::StartShell()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The shared server's variables must not leak into this one's script.
    for (const QString& key : env.keys()) {
        if (key.startsWith(QLatin1String("DUDAZUR_TEST_DB_")) || key.startsWith(QLatin1String("TESTDB_")))
            env.remove(key);
    }
    env.insert(QStringLiteral("TESTDB_DIR"), dir_);
    env.insert(QStringLiteral("TESTDB_PORT"), QString::number(port_));
    env.insert(QStringLiteral("TESTDB_PASSWORD"), password_);
    env.insert(QStringLiteral("TESTDB_PDEATHSIG"), QStringLiteral("1"));
    env.insert(QStringLiteral("DUDAZUR_TEST_DB_DIR"), dir_);
    ChildOptions options;
    options.env = env;
    options.channels = QProcess::MergedChannels;
    options.startTimeoutMs = 10000;
    // One shell runs every step, so that the server it starts is its child and dies with
    // it, and it with the test.
    const QString script = QStringLiteral(DUDAZUR_SOURCE_DIR "/scripts/lib/testdb.sh");
    shell_ = std::make_unique<ChildProcess>(
        QStringLiteral("bash"),
        QStringList{QStringLiteral("-c"),
                    QStringLiteral("source \"$0\" || exit 1\n"
                                   "while IFS= read -r step; do \"$step\" </dev/null 2>&1; echo \"%1$?\"; done")
                        .arg(QString::fromLatin1(kDoneLine)),
                    script},
        options);
    if (!shell_->Started()) {
        const QString why = shell_->Process().errorString();
        shell_.reset();
        throw Error(QStringLiteral("Cannot run bash: %1").arg(why));
    }
}
