// The relay program and its installer's check against sites that are not (or not yet)
// right: a settings file the relay may not read, a database that is down or never answers,
// a server that takes the connection and says nothing. The programs run as real processes;
// where permissions matter, as an unprivileged user.

#include "support/RelayProgram.h"
#include "support/SimProcess.h"
#include "support/TestDb.h"
#include "support/ChildProcess.h"

#include "config/SetupNotice.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// This test's own loopback addresses.
const QString kSimAddress = QStringLiteral("127.0.32.161");
const QString kSilentServerAddress = QStringLiteral("127.0.32.162");
const QString kRefusingServerAddress = QStringLiteral("127.0.32.163");

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Everything below `folder`, with each entry's inode, mode, size and change time: a
// write of any kind (a replaced file, a temporary file, a chmod) changes it.
QStringList Snapshot(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        out << QStringLiteral("%1 %2 %3 %4 %5.%6")
                   .arg(QDir(folder).relativeFilePath(path))
                   .arg(st.st_ino)
                   .arg(st.st_mode, 0, 8)
                   .arg(st.st_size)
                   .arg(st.st_mtim.tv_sec)
                   .arg(st.st_mtim.tv_nsec);
    }
    out.sort();
    return out;
}

// The relay installed as the system service has it: the executable in a folder it may not
// write, the settings in the configuration folder, the logs in the state folder. Run as root,
// the programs run as "nobody" (root reads any file, which would prove nothing).
class SiteSetupProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path();
        // Unprivileged runs must reach the folders below.
        ASSERT_EQ(::chmod(QFile::encodeName(root_).constData(), 0755), 0);
        for (const char* sub : {"bin", "etc", "state", "rt"})
            ASSERT_TRUE(QDir().mkpath(root_ + "/" + sub));
        exe_ = root_ + "/bin/norva-dudazur";
        ASSERT_TRUE(QFile::copy(QStringLiteral(DUDAZUR_BINARY_DIR "/norva-dudazur"), exe_));
        settings_ = root_ + "/etc/norva-dudazur.INI";
        env_ = QProcessEnvironment::systemEnvironment();
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                              "NOTIFY_SOCKET", "WATCHDOG_USEC", "JOURNAL_STREAM", "INVOCATION_ID"})
            env_.remove(v);
        env_.insert("HOME", root_ + "/home");
        env_.insert("XDG_RUNTIME_DIR", root_ + "/rt");
        env_.insert("CONFIGURATION_DIRECTORY", root_ + "/etc");
        env_.insert("STATE_DIRECTORY", root_ + "/state");
        ASSERT_EQ(::chmod(QFile::encodeName(root_ + "/rt").constData(), 0700), 0);
        asRoot_ = ::geteuid() == 0;
        if (asRoot_) {
            const passwd* pw = ::getpwnam("nobody");
            ASSERT_NE(pw, nullptr);
            nobody_ = pw->pw_uid;
            nogroup_ = pw->pw_gid;
            setpriv_ = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            ASSERT_FALSE(setpriv_.isEmpty()) << "setpriv (util-linux) runs the relay as an ordinary user";
            for (const char* sub : {"state", "rt"})
                ASSERT_EQ(::chown(QFile::encodeName(root_ + "/" + sub).constData(), nobody_, nogroup_), 0);
        }
    }

    // The relay, or the check, as the unprivileged user.
    std::unique_ptr<ChildProcess> Run(const QStringList& args)
    {
        if (!asRoot_)
            return std::make_unique<ChildProcess>(exe_, args, env_);
        return std::make_unique<ChildProcess>(
            setpriv_, QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--pdeathsig=keep", "--", exe_} + args, env_);
    }

    void Own(const QString& path, mode_t mode, bool byNobody)
    {
        if (asRoot_ && byNobody) {
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), nobody_, nogroup_), 0);
        }
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }

    QTemporaryDir dir_;
    QString root_, exe_, settings_, setpriv_;
    QProcessEnvironment env_;
    bool asRoot_ = false;
    uid_t nobody_ = 0;
    gid_t nogroup_ = 0;
};

TEST_F(SiteSetupProcessTest, UnreadableSettingsEndTheHeadlessRelayAndTheCheckWithExitCode78)
{
    // Were the relay to run on defaults, the installation's defaults file would send it to
    // this simulator.
    SimProcess sim(kSimAddress);
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    ASSERT_TRUE(WriteAll(root_ + "/bin/norva-dudazur.defaults.INI",
                         QStringLiteral("[IP]\nIP=%1\n[Login]\nPW=0A0B\n").arg(kSimAddress).toUtf8()));
    const QByteArray site =
        SiteSettings{.autoCheck = true, .interval = "1", .ip = kSimAddress, .stations = {{1, "202동"}}}.Bytes();

    struct Case {
        const char* what;
        bool folder;     // a folder named like the file
        mode_t mode;
        bool byNobody;   // owned by the user the relay runs as
        const char* reason;
    } const cases[] = {
        {"mode 0000, the relay's own file", false, 0000, true, "Permission denied"},
        {"root's file, 0600", false, 0600, false, "Permission denied"},
        {"a folder in the file's place", true, 0755, false, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!asRoot_ && !c.byNobody && !c.folder)
            continue;  // only root can make a file another user's
        QDir(settings_).removeRecursively();
        QFile::remove(settings_);
        if (c.folder) {
            ASSERT_TRUE(QDir().mkpath(settings_));
        } else {
            ASSERT_TRUE(WriteAll(settings_, site));
        }
        Own(settings_, c.mode, c.byNobody);
        const QStringList before = Snapshot(root_ + "/etc") + Snapshot(root_ + "/state");
        const QString line = SettingsUnreadableText(settings_, QString::fromUtf8(c.reason));

        auto relay = Run({});
        ASSERT_TRUE(relay->Started());
        EXPECT_EQ(relay->WaitExit(15000), std::optional<int>(kExitSettingsUnreadable));
        const QString err = QString::fromUtf8(relay->Process().readAllStandardError());
        EXPECT_TRUE(err.contains(line)) << err.toStdString();

        auto check = Run({"--check"});
        ASSERT_TRUE(check->Started());
        EXPECT_EQ(check->WaitExit(15000), std::optional<int>(kExitSettingsUnreadable));
        const QStringList out = check->AllLines();
        EXPECT_TRUE(out.contains(line)) << out.join('\n').toStdString();
        EXPECT_TRUE(out.contains("설정 파일: " + settings_));

        EXPECT_EQ(Snapshot(root_ + "/etc") + Snapshot(root_ + "/state"), before)
            << "the file untouched, nothing written beside it, no log folder";
        if (!c.folder) {
            EXPECT_EQ(ReadAll(settings_), site);
        }
    }
    QThread::msleep(500);
    EXPECT_TRUE(sim.Records().isEmpty()) << "no connection was tried";
}

TEST_F(SiteSetupProcessTest, CheckWithoutASettingsFileSaysSoAndCreatesNothing)
{
    const QStringList before = Snapshot(root_);
    auto check = Run({"--check"});
    ASSERT_TRUE(check->Started());
    EXPECT_EQ(check->WaitExit(15000), std::optional<int>(kExitSettingsUnreadable));
    const QStringList out = check->AllLines();
    ASSERT_FALSE(out.isEmpty());
    EXPECT_EQ(out.first(), "설정 파일: " + settings_);
    EXPECT_TRUE(out.join('\n').contains("설정 파일 없음: " + settings_)) << out.join('\n').toStdString();
    EXPECT_EQ(Snapshot(root_), before);
}

// The check against a database site: the test database, the simulator as server 1 and a
// second server per case.
class SiteCheckProcessTest : public SiteSetupProcessTest {
protected:
    void SetUp() override
    {
        SiteSetupProcessTest::SetUp();
        if (HasFatalFailure())
            return;
        DUDAZUR_REQUIRE_TEST_DB();
    }

    // Settings naming the database and both servers; readable by the user the check runs as.
    void WriteSite(const DbParams& db, const QString& server2)
    {
        const SiteSettings site{
            .autoCheck = true, .ip = kSimAddress, .ip2 = server2, .mode = 1, .stations = {}, .db = db};
        ASSERT_TRUE(site.Write(settings_));
        Own(settings_, 0644, false);
    }

    struct Result {
        std::optional<int> exit;
        QStringList out;
        qint64 ms = 0;
    };
    Result Check()
    {
        QElapsedTimer t;
        t.start();
        auto check = Run({"--check"});
        Result r;
        if (!check->Started())
            return r;
        r.exit = check->WaitExit(60000);
        r.ms = t.elapsed();
        r.out = check->AllLines();
        return r;
    }
};

TEST_F(SiteCheckProcessTest, EveryPartWorkingGivesEveryReadingAndExitZeroSendingNothing)
{
    TestDatabase db;
    db.CreateRealTime();
    db.InsertRealTime("202동", QStringLiteral("12/8/21.5/40/0/0"));
    db.InsertRealTime("205동", QStringLiteral("30/17/19.0/55/0/0"));
    SimProcess sim(kSimAddress);
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    SimProcess sim2(kRefusingServerAddress);  // here a working second server
    ASSERT_TRUE(sim2.Start()) << sim2.Output().toStdString();
    WriteSite(db.Params(), kRefusingServerAddress);
    const QStringList before = Snapshot(root_);

    const Result r = Check();
    const QString all = r.out.join('\n');
    EXPECT_EQ(r.exit, std::optional<int>(0)) << all.toStdString();
    for (const char* line : {"  1 202동: PM10 12, PM2.5 8, 온도 21.5, 습도 40",
                             "  2 205동: PM10 30, PM2.5 17, 온도 19.0, 습도 55", "DB: 정상", "관측소: 정상 (2/2)",
                             "서버1: 정상", "서버2: 정상", "결과: 모두 정상"})
        EXPECT_TRUE(r.out.contains(QString::fromUtf8(line))) << line << "\n" << all.toStdString();
    EXPECT_EQ(Snapshot(root_), before) << "no settings file written, no log, no lock";

    // Each simulator saw a connection come and go, and not one byte of a packet.
    for (SimProcess* s : {&sim, &sim2}) {
        EXPECT_TRUE(s->WaitForRecords(
            [](const QList<QJsonObject>& rs) {
                return std::any_of(rs.begin(), rs.end(), [](const QJsonObject& o) { return o["event"] == "disconnect"; });
            },
            5000));
        EXPECT_TRUE(s->Requests().isEmpty());
    }
}

TEST_F(SiteCheckProcessTest, PartsThatFailAreNamedAndTheCheckEndsInTime)
{
    // A server that takes the connection and never says anything, and one that refuses.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(kSilentServerAddress), 15010));
    SimProcess sim(kSimAddress);
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();

    struct Case {
        const char* what;
        void (*fault)(TestDbServer&);
        QString server2;
        QStringList lines;  // each must be printed
    } const cases[] = {
        {"database stopped, second server refuses", [](TestDbServer& s) { s.Halt(); }, kRefusingServerAddress,
         {"서버1: 정상", "서버2: 연결 거부 (111)", "관측소: 읽지 못함 (DB 실패)"}},
        {"database never answers, second server silent", [](TestDbServer& s) { s.Freeze(); }, kSilentServerAddress,
         {"서버1: 정상", "서버2: 정상"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDbServer server;
        server.Start();
        TestDatabase db(server.Params());
        db.CreateRealTime();
        db.InsertRealTime("202동", QStringLiteral("12/8/21.5/40/0/0"));
        WriteSite(db.Params(), c.server2);
        c.fault(server);

        const Result r = Check();
        const QString all = r.out.join('\n');
        EXPECT_EQ(r.exit, std::optional<int>(1)) << all.toStdString();
        EXPECT_LT(r.ms, 30000);
        const auto dbLine = std::find_if(r.out.begin(), r.out.end(), [](const QString& l) {
            return l.startsWith(QStringLiteral("DB: ")) && l != QStringLiteral("DB: 정상");
        });
        EXPECT_NE(dbLine, r.out.end()) << "a line names the database\n" << all.toStdString();
        for (const QString& line : c.lines)
            EXPECT_TRUE(r.out.contains(line)) << line.toStdString() << "\n" << all.toStdString();
        EXPECT_TRUE(all.contains("결과: 문제 ")) << all.toStdString();
        if (server.IsRunning())
            server.Thaw();
    }
    EXPECT_TRUE(sim.Requests().isEmpty());
}

} // namespace
