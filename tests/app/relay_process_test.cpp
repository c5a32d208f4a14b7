// The relay as a real process: one instance per user, a second start brings the running
// relay's window back and ends with 0, and SIGTERM ends it cleanly with its end line.

#include "support/HourFiles.h"
#include "support/RelayProgram.h"
#include "support/SimProcess.h"
#include "support/TestDb.h"
#include "support/XvfbServer.h"

#include "config/IniFile.h"
#include "config/Settings.h"
#include "platform/CompanionNotifier.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>

#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

#include <random>

namespace {

// The relay copied into a temp folder of its own, so its settings file and log folders
// are the test's; its single-instance lock lives in a runtime folder of the test's.
class RelayProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        exe_ = dir_.path() + "/norva-dudazur";
        const auto env = PrepareRelayFolder(dir_.path(), SiteSettings{.stations = {{1, "202동"}}});
        ASSERT_TRUE(env);
        env_ = *env;
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        env_.remove("DISPLAY");
    }

    std::unique_ptr<ChildProcess> StartRelay() { return std::make_unique<ChildProcess>(exe_, QStringList{}, env_); }

    // The text of every hour file, in name order.
    QByteArray HourFiles() const { return ReadHourFiles(dir_.path()); }
    bool WaitForLog(const QByteArray& needle, int ms = 15000) const { return WaitForHourFiles(dir_.path(), needle, ms); }

    QString SettingsPath() const { return dir_.path() + "/norva-dudazur.INI"; }

    QTemporaryDir dir_;
    QString exe_;
    QProcessEnvironment env_;
};

TEST_F(RelayProcessTest, SigtermEndsTheRelayWithItsEndLineAndExitCodeZero)
{
    auto relay = StartRelay();
    ASSERT_TRUE(relay->Started());
    ASSERT_TRUE(WaitForLog("Program START : "));
    relay->Signal(SIGTERM);
    ASSERT_EQ(relay->WaitExit(10000), std::optional<int>(0));

    const QByteArray log = HourFiles();
    const QList<QByteArray> lines = log.split('\n');
    ASSERT_GE(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith("] Make New File\r"));
    EXPECT_TRUE(lines[1].startsWith("Program START : "));
    EXPECT_TRUE(log.contains("\r\nProgram END : "));
    EXPECT_TRUE(log.endsWith("\r\n"));
    EXPECT_FALSE(log.contains(QByteArray("\n").prepend('x'))) << "every line ends in CR LF";
    for (int i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(lines[i].endsWith('\r')) << lines[i].constData();
}

TEST_F(RelayProcessTest, HeadlessRunCopiesEveryLineToStderrAndAtSigtermTheFileHoldsThemAllBeforeTheEndLine)
{
    // Log saving on, and automatic operation towards a server and a database that are not
    // there: lines every second. On an address of this test's own, so that no peer of a
    // test running beside it (the collector on 127.0.0.1:502) is reached.
    const SiteSettings site{.saveCheck = true,
                            .autoCheck = true,
                            .interval = "1",
                            .ip = "127.0.0.175",
                            .mode = 1,
                            .stations = {{1, "202동"}},
                            .db = DbParams{"127.0.0.175", 9, "relay", "pw", "site"}};
    ASSERT_TRUE(site.Write(SettingsPath()));
    auto relay = StartRelay();
    ASSERT_TRUE(relay->Started());
    ASSERT_TRUE(WaitForLog("Program START : "));
    QThread::msleep(3000);
    relay->Signal(SIGTERM);
    ASSERT_EQ(relay->WaitExit(10000), std::optional<int>(0));

    QStringList echoed;
    for (const QByteArray& l : relay->Process().readAllStandardError().split('\n'))
        if (l.startsWith("[20"))
            echoed << QString::fromUtf8(l);
    const QStringList file = QString::fromUtf8(HourFiles()).split(QStringLiteral("\r\n"));
    const qsizetype start = file.indexOf(QRegularExpression("Program START : .*"));
    const qsizetype end = file.indexOf(QRegularExpression("Program END : .*"));
    ASSERT_TRUE(start >= 0 && end > start) << HourFiles().toStdString();
    const QStringList logged = file.mid(start + 1, end - start - 1);
    ASSERT_GE(logged.size(), 4) << HourFiles().toStdString();
    EXPECT_EQ(logged, echoed.mid(0, logged.size()));
    // Only the disconnect of a connect still under way comes after the end line.
    for (const QString& after : echoed.mid(logged.size()))
        EXPECT_TRUE(after.contains("연결 해제")) << after.toStdString();
}

// A server whose answers come a byte at a time (tests/support/link_script_peer.py): the
// relay program puts the login answer together and logs in.
TEST_F(RelayProcessTest, LoginAnswerThatComesAByteAtATimeLogsIn)
{
    ChildProcess peer(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral(DUDAZUR_SOURCE_DIR "/tests/support/link_script_peer.py"), "--mode", "bytewise",
                       "--listen", "127.0.0.177"});
    ASSERT_EQ(peer.WaitLine("ready"), QStringLiteral("ready"));
    ASSERT_TRUE(SiteSettings({.saveCheck = true, .autoCheck = true, .ip = "127.0.0.177", .stations = {}})
                    .Write(SettingsPath()));
    auto relay = StartRelay();
    ASSERT_TRUE(relay->Started());
    EXPECT_TRUE(WaitForLog(QStringLiteral("[서버1] 로그인(BIND) 성공").toUtf8())) << HourFiles().toStdString();
    relay->Signal(SIGTERM);
    ASSERT_EQ(relay->WaitExit(10000), std::optional<int>(0));
}

TEST_F(RelayProcessTest, SecondStartEndsAtOnceAndTheFirstKeepsRunning)
{
    auto first = StartRelay();
    ASSERT_TRUE(WaitForLog("Program START : "));
    auto second = StartRelay();
    EXPECT_EQ(second->WaitExit(10000), std::optional<int>(0));
    EXPECT_EQ(HourFiles().count("Program START : "), 1) << "the second start created no window";
    EXPECT_EQ(first->Process().state(), QProcess::Running);

    first->Signal(SIGTERM);
    EXPECT_EQ(first->WaitExit(10000), std::optional<int>(0));

    // Once the first has ended, a new start is the first again.
    auto third = StartRelay();
    EXPECT_TRUE(WaitForLog("Program START : ", 15000));
    QDeadlineTimer deadline(15000);
    while (HourFiles().count("Program START : ") < 2 && !deadline.hasExpired())
        QThread::msleep(50);
    EXPECT_EQ(HourFiles().count("Program START : "), 2);
    third->Signal(SIGTERM);
    EXPECT_EQ(third->WaitExit(10000), std::optional<int>(0));
}

// The first start writes the new settings file; a kill at any moment of it leaves either
// no file (the next start makes it) or the whole one, never a part of one that every later
// start would take as the site's settings.
TEST(RelayFirstStart, KillDuringTheFirstStartLeavesNoSettingsFileOrTheWholeOne)
{
    const QByteArray defaults = "[Login]\r\nPW=0A0B\r\n[IP]\r\nIP=127.0.0.176\r\n[DB]\r\nPW=x\r\n";
    QTemporaryDir reference;
    const QString referencePath = reference.filePath("norva-dudazur.INI");
    {
        IniFile ini(referencePath);
        WriteNewSettingsFile(ini, DeploymentDefaults{"0A0B", "127.0.0.176", "x"});
    }
    QFile referenceFile(referencePath);
    ASSERT_TRUE(referenceFile.open(QIODevice::ReadOnly));
    const QByteArray whole = referenceFile.readAll();

    std::mt19937 rng(31);
    int withFile = 0, without = 0;
    for (int round = 0; round < 40; ++round) {
        QTemporaryDir dir;
        const auto env = PrepareRelayFolder(dir.path(), SiteSettings{});  // removed below: a first start
        ASSERT_TRUE(env);
        ASSERT_TRUE(QFile::remove(dir.filePath("norva-dudazur.INI")));
        QFile d(dir.filePath("norva-dudazur.defaults.INI"));
        ASSERT_TRUE(d.open(QIODevice::WriteOnly));
        d.write(defaults);
        d.close();
        QProcessEnvironment e = *env;
        e.insert("QT_QPA_PLATFORM", "offscreen");
        e.remove("DISPLAY");

        ChildProcess relay(dir.filePath("norva-dudazur"), {}, e);
        ASSERT_TRUE(relay.Started());
        QThread::usleep(std::uniform_int_distribution<int>(0, 350000)(rng));
        relay.Signal(SIGKILL);
        relay.WaitExit(5000);

        QFile settings(dir.filePath("norva-dudazur.INI"));
        if (!settings.exists()) {
            ++without;
            continue;
        }
        ++withFile;
        ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
        EXPECT_EQ(settings.readAll(), whole) << "round " << round;
    }
    // Both outcomes came up, so the kills did fall around the write.
    EXPECT_GT(withFile, 0);
    EXPECT_GT(without, 0);
}

// Map state of the window with this exact title on the display, or -1 when there is none.
int MapState(const QString& display, const QString& title)
{
    qputenv("DISPLAY", display.toUtf8());
    auto finder = MakeX11CompanionNotifier();
    const std::uint32_t win = finder->FindWindow(title);
    if (!win)
        return -1;
    xcb_connection_t* c = xcb_connect(display.toUtf8().constData(), nullptr);
    int state = -1;
    if (!xcb_connection_has_error(c)) {
        if (auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, win), nullptr)) {
            state = a->map_state;
            free(a);
        }
    }
    xcb_disconnect(c);
    return state;
}

TEST_F(RelayProcessTest, SecondStartBringsTheRunningRelaysWindowBack)
{
    XvfbServer x;
    ASSERT_TRUE(x.Ready()) << "Xvfb is needed (Debian package xvfb)";
    QProcessEnvironment xenv = env_;
    xenv.insert("DISPLAY", x.Display());
    xenv.insert("QT_QPA_PLATFORM", "xcb");
    // A window manager honours the minimised state, so a hidden window really is unmapped.
    ChildProcess wm(QStandardPaths::findExecutable("openbox"), {"--sm-disable"}, xenv);
    ASSERT_TRUE(wm.Started());
    // A tray takes the window at the start; without one (no trayer) the window stays shown
    // from the start, and the second start finds it there.
    const QString trayer = QStandardPaths::findExecutable("trayer");
    std::unique_ptr<ChildProcess> tray;
    if (!trayer.isEmpty()) {
        tray = std::make_unique<ChildProcess>(trayer, QStringList{"--edge", "bottom"}, xenv);
        ASSERT_TRUE(tray->Started());
        QThread::msleep(1000);  // its tray selection is taken before the relay looks for it
    }
    env_ = xenv;

    auto first = StartRelay();
    ASSERT_TRUE(WaitForLog("Program START : "));
    const QString title = QStringLiteral("노르바vo미세먼지");
    if (tray) {
        QDeadlineTimer settle(10000);
        while (MapState(x.Display(), title) == XCB_MAP_STATE_VIEWABLE && !settle.hasExpired())
            QThread::msleep(100);
        EXPECT_NE(MapState(x.Display(), title), XCB_MAP_STATE_VIEWABLE) << "starts in the tray";
    }

    auto second = StartRelay();
    EXPECT_EQ(second->WaitExit(10000), std::optional<int>(0));
    QDeadlineTimer deadline(10000);
    while (MapState(x.Display(), title) != XCB_MAP_STATE_VIEWABLE && !deadline.hasExpired())
        QThread::msleep(100);
    EXPECT_EQ(MapState(x.Display(), title), XCB_MAP_STATE_VIEWABLE);

    first->Signal(SIGTERM);
    EXPECT_EQ(first->WaitExit(10000), std::optional<int>(0));
    qunsetenv("DISPLAY");
}

// ---- stop requests while the relay is busy ----

class RelayStopTest : public RelayProcessTest {
protected:
    void WriteSettings(const SiteSettings& settings) { ASSERT_TRUE(settings.Write(SettingsPath())); }
    // The hour files' lines (without CR LF), the empty one after the last CR LF left out.
    QList<QByteArray> Lines() const
    {
        QList<QByteArray> lines = HourFiles().split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        for (QByteArray& l : lines)
            l.chop(l.endsWith('\r') ? 1 : 0);
        return lines;
    }
};

TEST_F(RelayStopTest, SigtermMidWalkEndsAfterTheCurrentStationWithTheEndLineLastAndExitZero)
{
    DUDAZUR_REQUIRE_TEST_DB();
    constexpr int kStations = 60;
    TestDatabase db;
    db.CreateRealTime();
    for (int i = 1; i <= kStations; ++i)
        db.InsertRealTime(QStringLiteral("%1동").arg(100 + i), QStringLiteral("%1/%2/21.5/40/0/0").arg(20 + i).arg(10 + i));
    SimProcess sim(QStringLiteral("127.0.0.173"), 15010, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    WriteSettings(SiteSettings::DatabaseSite(db.Params(), sim.Address()));

    auto relay = StartRelay();
    ASSERT_TRUE(relay->Started());
    const QByteArray sent = QStringLiteral("정보 등록 패킷 전송 완료").toUtf8();
    QDeadlineTimer deadline(30000);
    while (HourFiles().count(sent) < 5 && !deadline.hasExpired())
        QThread::msleep(20);
    ASSERT_GE(HourFiles().count(sent), 5) << HourFiles().toStdString();
    relay->Signal(SIGTERM);
    ASSERT_EQ(relay->WaitExit(15000), std::optional<int>(0));

    const QList<QByteArray> lines = Lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().startsWith("Program END : ")) << lines.last().toStdString();
    const int completed = HourFiles().count(sent);
    EXPECT_LT(completed, kStations) << "the walk ended after the station under way";
    // Every registration sent is in the file before the end line, and nothing came after it.
    // The relay is gone, so what it sent is all on its way; the simulator may still be
    // reading it on a loaded machine.
    sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds(sim).size() >= completed; }, 15000);
    EXPECT_EQ(Adds(sim).size(), completed);
}

TEST_F(RelayStopTest, SigtermDuringAHangingDatabaseConnectAtStartGivesTheEndLineAndExitZero)
{
    // A database server that takes the connection and never says a word.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.0.174")), 0));
    DbParams db;
    db.Host = QStringLiteral("127.0.0.174");
    db.Port = silent.serverPort();
    db.User = QStringLiteral("relay");
    db.Password = QStringLiteral("pw");
    db.Database = QStringLiteral("site");
    WriteSettings(SiteSettings::DatabaseSite(db, QStringLiteral("127.0.0.175")));

    auto relay = StartRelay();
    ASSERT_TRUE(relay->Started());
    ASSERT_TRUE(silent.waitForNewConnection(15000)) << "the relay connects to the database at start";
    relay->Signal(SIGTERM);
    ASSERT_EQ(relay->WaitExit(30000), std::optional<int>(0));
    EXPECT_TRUE(HourFiles().contains("\r\nProgram END : ")) << HourFiles().toStdString();
}

// A database that takes every connection and never answers: the relay waits on it on the
// event loop, so the keep-alive keeps its period and a stop ends the relay at once, in the
// middle of a connect.
TEST_F(RelayStopTest, ADatabaseThatNeverAnswersNeitherDelaysTheKeepAliveNorASigterm)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.0.176")), 0));
    silent.pauseAccepting();  // connections wait in the kernel; nobody answers
    SimProcess sim(QStringLiteral("127.0.0.177"), 15010, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    DbParams db;
    db.Host = QStringLiteral("127.0.0.176");
    db.Port = silent.serverPort();
    db.User = QStringLiteral("relay");
    db.Password = QStringLiteral("pw");
    db.Database = QStringLiteral("site");
    WriteSettings(SiteSettings::DatabaseSite(db, sim.Address()));

    auto relay = StartRelay();
    ASSERT_TRUE(relay->Started());
    auto times = [&](const char* type) {
        QList<QDateTime> out;
        for (const QJsonObject& r : sim.Requests())
            if (r.value("type").toString() == QLatin1String(type))
                out << QDateTime::fromString(r.value("time").toString(), Qt::ISODateWithMs);
        return out;
    };
    ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return !times("MSG_BIND").isEmpty(); }, 15000))
        << sim.Output().toStdString();
    ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return !times("MSG_ALIVE").isEmpty(); }, 40000));
    const double gapS = times("MSG_BIND").first().msecsTo(times("MSG_ALIVE").first()) / 1000.0;
    EXPECT_LE(gapS, 30.6) << "the keep-alive kept its period";
    EXPECT_GE(HourFiles().count(QStringLiteral("MariaDB 연결 실패: ").toUtf8()), 3) << HourFiles().toStdString();

    QElapsedTimer t;
    t.start();
    relay->Signal(SIGTERM);
    ASSERT_EQ(relay->WaitExit(10000), std::optional<int>(0));
    // A client that waited on the database would hold the stop for its 5 s connect
    // time-out; the bound tells that apart and leaves room for a loaded machine.
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_TRUE(HourFiles().contains("\r\nProgram END : ")) << HourFiles().toStdString();
}

} // namespace
