// The hour-file writer: when lines reach the file and which file, whole lines only, the
// failure episode with its bounded buffer, file modes, retention of day folders, and the
// rule for copying log lines to stderr.

#include "log/Clock.h"
#include "log/HourLogWriter.h"
#include "support/ManualClock.h"
#include "log/LogEcho.h"
#include "log/LogFile.h"
#include "log/LogRetention.h"
#include "config/IniFile.h"
#include "config/Settings.h"
#include "support/EventLoop.h"
#include "support/TinyFs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QDateTime At(int y, int mo, int d, int h, int mi, int s) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s)); }

void Touch(const QString& path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class LogWriterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // A writer for `folder` (the test's temp folder unless given) whose reports are recorded.
    std::unique_ptr<HourLogWriter> Make(HourLogWriter::Limits limits = {}, QString folder = QString())
    {
        auto w = std::make_unique<HourLogWriter>(folder.isEmpty() ? dir.path() : folder, clock, limits);
        w->OnFailure = [this](const QString& m) { failures << m; };
        w->OnResume = [this](const QString& file, qint64 dropped) { resumes << qMakePair(file, dropped); };
        w->OnFolderRemoved = [this](const QString& f) { removed << f; };
        return w;
    }
    QString File(const QDateTime& t, QString folder = QString()) const
    {
        return LogPathsFor(folder.isEmpty() ? dir.path() : folder, t).FileName;
    }

    QTemporaryDir dir;
    ManualClock clock{At(2026, 12, 15, 13, 0, 0)};
    QStringList failures;
    QList<QPair<QString, qint64>> resumes;
    QStringList removed;
};

TEST_F(LogWriterTest, LinesGoOutInOrderAtMostOnceASecondAndTheStartLineLeadsTheLinesBeforeIt)
{
    auto w = Make();
    w->Add("[2026-12-15 13:00:00] loaded", true);  // before the start line: kept, not written
    w->Add("not saved", false);
    EXPECT_FALSE(QFile::exists(File(clock.Now())));

    w->Begin("Program START : 2026-12-15 13:00:00");
    const QByteArray started = "[2026-12-15 13:00:00] Make New File\r\n"
                               "Program START : 2026-12-15 13:00:00\r\n"
                               "[2026-12-15 13:00:00] loaded\r\n";
    EXPECT_EQ(ReadAll(File(clock.Now())), started);

    // Within the second of the last write the lines wait for the timer.
    w->Add("a", true);
    w->Add("b\nc", true);
    EXPECT_EQ(ReadAll(File(clock.Now())), started);
    EXPECT_EQ(w->PendingLines(), 3);
    EXPECT_TRUE(w->TimerActive());

    // A second later the next line takes them all along, with no empty line after them.
    clock.AdvanceSecs(1);
    w->Add("d", true);
    EXPECT_EQ(ReadAll(File(clock.Now())), started + "a\r\nb\r\nc\r\nd\r\n");
    EXPECT_EQ(w->PendingLines(), 0);

    // The block end of a cleared view is the one empty line; the end line follows every
    // line logged before it, and nothing after it is kept.
    w->Add("e", true);
    w->AddBlockEnd();
    w->Add("f", true);
    w->Finish("Program END : 2026-12-15 13:00:01");
    w->Add("after the end", true);
    w->WritePending();
    EXPECT_EQ(ReadAll(File(clock.Now())),
              started + "a\r\nb\r\nc\r\nd\r\ne\r\n\r\nf\r\nProgram END : 2026-12-15 13:00:01\r\n");
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(LogWriterTest, TheTimerWritesTheLinesThatWait)
{
    auto w = Make();
    w->Begin("Program START : x");
    w->Add("waiting", true);
    ASSERT_TRUE(w->TimerActive());
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(File(clock.Now())).endsWith("waiting\r\n"); }));
    EXPECT_FALSE(w->TimerActive());
}

TEST_F(LogWriterTest, EachLineGoesToTheFileOfTheHourItWasLoggedIn)
{
    clock.Set(At(2026, 12, 31, 23, 59, 59));
    auto w = Make();
    w->Begin("Program START : x");
    w->Add("last of the year", true);

    // The first line of the new hour writes the old hour's lines into the old file and
    // makes the new one.
    clock.Set(At(2027, 1, 1, 0, 0, 0));
    w->Add("first of the year", true);
    EXPECT_EQ(ReadAll(File(At(2026, 12, 31, 23, 0, 0))),
              "[2026-12-31 23:59:59] Make New File\r\nProgram START : x\r\nlast of the year\r\n");
    EXPECT_EQ(ReadAll(File(clock.Now())), "[2027-01-01 00:00:00] Make New File\r\nfirst of the year\r\n");
    EXPECT_EQ(w->CurrentPaths().FileName, File(clock.Now()));

    // With saving off the new hour's file is made all the same, holding its first line only.
    clock.Set(At(2027, 1, 1, 1, 0, 5));
    w->Add("not saved", false);
    EXPECT_EQ(ReadAll(File(clock.Now())), "[2027-01-01 01:00:05] Make New File\r\n");
}

TEST_F(LogWriterTest, UnwritableFolderIsReportedOnceLinesWaitBoundedAndTheResumeCountsTheDropped)
{
    auto w = Make({/*lines*/ 5, /*bytes*/ 1 << 20});
    w->Begin("Program START : x");

    // A plain file where the next day's folder must go.
    clock.Set(At(2026, 12, 16, 9, 0, 0));
    const QString blocked = LogPathsFor(dir.path(), clock.Now()).LogPath;
    auto block = [&] {
        QFile plain(blocked);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    };
    block();
    w->Add("not saved", false);  // the new hour's file cannot be made
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures[0].startsWith(File(clock.Now()) + ": ")) << failures[0].toStdString();

    // The file's first line alone does not end the failure: only a real line does.
    ASSERT_TRUE(QFile::remove(blocked));
    w->WritePending();
    EXPECT_EQ(ReadAll(File(clock.Now())), "[2026-12-16 09:00:00] Make New File\r\n");
    EXPECT_TRUE(w->Failing());
    EXPECT_TRUE(resumes.isEmpty());

    ASSERT_TRUE(QDir(blocked).removeRecursively());
    block();
    for (int i = 1; i <= 12; ++i) {
        clock.AdvanceSecs(1);
        w->Add(QStringLiteral("line %1").arg(i), true);  // each one tries the file again
    }
    EXPECT_EQ(failures.size(), 1);
    EXPECT_EQ(w->PendingLines(), 5);

    ASSERT_TRUE(QFile::remove(blocked));
    w->AddBlockEnd();
    clock.AdvanceSecs(1);
    w->Add("line 13", true);
    ASSERT_EQ(resumes.size(), 1);
    EXPECT_EQ(resumes[0].first, File(clock.Now()));
    EXPECT_EQ(resumes[0].second, 8);  // lines 1 to 8 gave way to the newest five
    EXPECT_EQ(ReadAll(File(clock.Now())), "[2026-12-16 09:00:09] Make New File\r\n"
                                          "line 9\r\nline 10\r\nline 11\r\nline 12\r\n\r\nline 13\r\n");
    EXPECT_FALSE(w->Failing());
    EXPECT_EQ(failures.size(), 1);
}

TEST_F(LogWriterTest, FoldersAndFilesAreForOwnerAndGroupWhateverTheUmask)
{
    for (const mode_t mask : {mode_t(0), mode_t(077)}) {
        SCOPED_TRACE(mask);
        const QString folder = dir.filePath(QString::number(mask));
        ASSERT_TRUE(QDir().mkpath(folder));
        const mode_t old = ::umask(mask);
        auto w = Make({}, folder);
        w->Begin("Program START : x");
        ::umask(old);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(w->CurrentPaths().LogPath).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        ASSERT_EQ(::stat(QFile::encodeName(w->CurrentPaths().FileName).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST_F(LogWriterTest, FullDiskLeavesNoTornLineAndTheLinesComeOnceThereIsRoom)
{
    const QString mnt = dir.filePath("tiny");
    ASSERT_TRUE(QDir().mkpath(mnt));
    TinyFs fs(mnt, "64k");
    if (!fs.Mounted())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";

    auto w = Make({}, mnt);
    w->Begin("Program START : x");
    const QString file = File(clock.Now(), mnt);
    Fill(mnt + "/filler");
    const QByteArray before = ReadAll(file);

    // The block is larger than what is left in the file's last page: the write is cut
    // short and taken back.
    QByteArray expected = before;
    for (int i = 1; i <= 300; ++i) {
        const QString line = QStringLiteral("[2026-12-15 13:00:00] reading %1 of a station").arg(i);
        w->Add(line, true);
        expected += line.toUtf8() + "\r\n";
    }
    clock.AdvanceSecs(1);
    w->WritePending();
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures[0].contains(QString::fromLocal8Bit(std::strerror(ENOSPC)))) << failures[0].toStdString();
    EXPECT_EQ(ReadAll(file), before);
    for (int i = 0; i < 3; ++i) {
        clock.AdvanceSecs(1);
        w->Add("[2026-12-15 13:00:01] more", true);
        expected += "[2026-12-15 13:00:01] more\r\n";
    }
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_EQ(failures.size(), 1);

    ASSERT_TRUE(QFile::remove(mnt + "/filler"));
    clock.AdvanceSecs(1);
    w->WritePending();
    EXPECT_EQ(ReadAll(file), expected);
    ASSERT_EQ(resumes.size(), 1);
    EXPECT_EQ(resumes[0].second, 0);

    // A folder that turned read-only: the same episode rules.
    ASSERT_TRUE(fs.Remount(true));
    clock.AdvanceSecs(1);
    w->Add("while read-only", true);
    ASSERT_EQ(failures.size(), 2);
    EXPECT_TRUE(failures[1].contains(QString::fromLocal8Bit(std::strerror(EROFS)))) << failures[1].toStdString();
    ASSERT_TRUE(fs.Remount(false));
    clock.AdvanceSecs(1);
    w->Add("writable again", true);
    EXPECT_EQ(ReadAll(file), expected + "while read-only\r\nwritable again\r\n");
    EXPECT_EQ(resumes.size(), 2);
    w.reset();
}

TEST(LogRetention, OnlyTheRelaysOwnDayFoldersOlderThanTheKeptDaysGo)
{
    const QDate today(2026, 12, 15);
    const QStringList names{
        "Log20260916",     // 90 days before: kept
        "Log20260915",     // 91 days: goes
        "Log20200101",     // goes
        "Log20261215",     // today
        "Log20270101",     // the future
        "Log20260230",     // no such date
        "log20200101", "Log2020010", "Log202001011", "LogX0200101", "Log20200101.bak", "Other",
        "Log２０２００１０１", // digits, but not ASCII ones
    };
    const struct {
        int keepDays;
        QDate anchor;
        QStringList expected;
    } rows[] = {
        {90, QDate(), {"Log20260915", "Log20200101"}},
        {0, QDate(), {}},
        {-1, QDate(), {}},
        {1, QDate(), {"Log20260916", "Log20260915", "Log20200101"}},
        // The newest folder before the start was yesterday: age counts from there.
        {90, QDate(2026, 12, 14), {"Log20200101"}},
        {1, QDate(2026, 12, 14), {"Log20260916", "Log20260915", "Log20200101"}},
        // An anchor after today (folders of an earlier clock set ahead): today decides.
        {90, QDate(2027, 1, 1), {"Log20260915", "Log20200101"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.keepDays);
        SCOPED_TRACE(r.anchor.toString().toStdString());
        EXPECT_EQ(ExpiredLogFolders(names, today, r.keepDays, r.anchor), r.expected);
    }
    // A clock a hundred days ahead: the folders of the days really lived stay.
    EXPECT_EQ(ExpiredLogFolders(names, today.addDays(100), 90, QDate(2026, 12, 14)), QStringList{"Log20200101"});
    EXPECT_EQ(NewestLogDay(names), QDate(2027, 1, 1));
    EXPECT_FALSE(NewestLogDay({"Other", "Log2020"}).isValid());
}

TEST(LogRetention, OnlyTheHourFilesOfTheFoldersOwnDayAreTheRelays)
{
    const QDate day(2020, 1, 1);
    const struct {
        const char* name;
        bool own;
    } rows[] = {
        {"Log(2020010100).LOG", true},  {"Log(2020010123).LOG", true},  {"Log(2020010124).LOG", false},
        {"Log(2020010200).LOG", false}, {"Log(2020010113).log", false}, {"log(2020010113).LOG", false},
        {"Log(202001011).LOG", false},  {"Log(2020010113).LOG.bak", false}, {"Log(20200101ab).LOG", false},
        {"memo.txt", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(IsHourFileOf(QString::fromUtf8(r.name), day), r.own) << r.name;
}

// What retention removes, by the settings file and the clock, in a log folder the relay wrote
// for some months and where the operator keeps a file of his own in one old day folder.
TEST(LogRetention, TableOfSettingsAndClocks)
{
    const QDate today(2026, 12, 15);
    const struct {
        const char* name;
        QByteArray settings;
        int clockAheadDays;
        bool removes;  // the old folders' hour files go
    } rows[] = {
        {"no KeepDays key", "[Check]\nAutoCheck=1\n", 0, false},
        {"KeepDays=0", "[Log]\nKeepDays=0\n", 0, false},
        {"KeepDays=90", "[Log]\nKeepDays=90\n", 0, true},
        {"KeepDays=90, clock 100 days ahead", "[Log]\nKeepDays=90\n", 100, true},
        {"no KeepDays key, clock 100 days ahead", "", 100, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        QTemporaryDir dir;
        const QDir root(dir.path());
        auto day = [&](int daysAgo) { return today.addDays(-daysAgo); };
        auto folder = [&](int daysAgo) { return QStringLiteral("Log") + day(daysAgo).toString("yyyyMMdd"); };
        auto hourFile = [&](int daysAgo, int hour) {
            return folder(daysAgo) + QStringLiteral("/Log(%1%2).LOG").arg(day(daysAgo).toString("yyyyMMdd")).arg(hour, 2, 10, QLatin1Char('0'));
        };
        // Hour files only; hour files and the operator's own; within the limit; yesterday's.
        for (int d : {100, 101, 30, 1})
            ASSERT_TRUE(root.mkpath(folder(d)));
        Touch(root.filePath(hourFile(100, 13)));
        Touch(root.filePath(hourFile(100, 14)));
        Touch(root.filePath(hourFile(101, 9)));
        Touch(root.filePath(folder(101) + "/memo.txt"));
        ASSERT_TRUE(root.mkpath(folder(101) + "/sub"));
        Touch(root.filePath(hourFile(30, 10)));
        Touch(root.filePath(hourFile(1, 23)));

        QTemporaryDir iniDir;
        QFile iniFile(iniDir.filePath("x.INI"));
        ASSERT_TRUE(iniFile.open(QIODevice::WriteOnly));
        iniFile.write(r.settings);
        iniFile.close();
        ManualClock clock(QDateTime(today.addDays(r.clockAheadDays), QTime(13, 0, 0)));
        HourLogWriter w(dir.path(), clock);
        QStringList removed;
        QList<QPair<QString, QStringList>> kept;
        w.OnFolderRemoved = [&](const QString& f) { removed << f; };
        w.OnFolderKept = [&](const QString& f, const QStringList& others) { kept << qMakePair(f, others); };
        w.SetKeepDays(ReadSettings(IniFile(iniFile.fileName()), DeploymentDefaults{}).KeepDays);
        w.Begin("Program START : x");

        EXPECT_EQ(root.exists(folder(100)), !r.removes);
        EXPECT_EQ(QFile::exists(root.filePath(hourFile(101, 9))), !r.removes);
        EXPECT_TRUE(QFile::exists(root.filePath(folder(101) + "/memo.txt")));
        EXPECT_TRUE(root.exists(folder(101) + "/sub"));
        // Within the limit of the days really lived, whatever the clock says.
        EXPECT_TRUE(QFile::exists(root.filePath(hourFile(30, 10))));
        EXPECT_TRUE(QFile::exists(root.filePath(hourFile(1, 23))));
        EXPECT_TRUE(QFile::exists(w.CurrentPaths().FileName));
        if (r.removes) {
            EXPECT_EQ(removed, QStringList{root.filePath(folder(100))});
            ASSERT_EQ(kept.size(), 1);
            EXPECT_EQ(kept[0].first, root.filePath(folder(101)));
            EXPECT_EQ(kept[0].second, (QStringList{"memo.txt", "sub/"}));
        } else {
            EXPECT_TRUE(removed.isEmpty());
            EXPECT_TRUE(kept.isEmpty());
        }
    }
    EXPECT_EQ(KeptNamesText({"a", "b"}), QStringLiteral("a, b"));
    EXPECT_EQ(KeptNamesText({"a", "b", "c"}, 2), QStringLiteral("a, b 외 1개"));
}

TEST_F(LogWriterTest, RetentionRunsOnTheFirstLineOfEachDayAndNeverTouchesWhatIsNotTheRelays)
{
    const QDate today = clock.Now().date();
    const QDir root(dir.path());
    auto day = [&](int daysAgo) { return QStringLiteral("Log") + today.addDays(-daysAgo).toString("yyyyMMdd"); };
    auto hourFile = [&](int daysAgo) {
        return day(daysAgo) + QStringLiteral("/Log(%1).LOG").arg(today.addDays(-daysAgo).toString("yyyyMMdd") + "12");
    };
    for (int d : {0, 85, 100}) {
        ASSERT_TRUE(root.mkpath(day(d)));
        Touch(root.filePath(hourFile(d)));
    }
    // Not the relay's to remove: a file and a link under a day folder's name, other names, a
    // file of another day's name inside an old day folder.
    Touch(root.filePath(day(101)));
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir(elsewhere.path()).mkpath("keep"));
    Touch(elsewhere.filePath("keep/Log(2020010112).LOG"));
    ASSERT_TRUE(QFile::link(elsewhere.filePath("keep"), root.filePath(day(102))));
    ASSERT_TRUE(root.mkpath("Other"));
    Touch(root.filePath("norva-dudazur.INI"));
    ASSERT_TRUE(root.mkpath(day(103)));
    Touch(root.filePath(day(103) + "/Log(2020010112).LOG"));

    auto w = Make();
    w->SetKeepDays(90);
    w->Begin("Program START : x");
    EXPECT_EQ(removed, QStringList{root.filePath(day(100))});
    for (const QString& kept : {hourFile(0), hourFile(85), day(101), day(102), QString("Other"),
                                QString("norva-dudazur.INI"), day(103) + "/Log(2020010112).LOG"})
        EXPECT_TRUE(QFileInfo(root.filePath(kept)).exists() || QFileInfo(root.filePath(kept)).isSymLink())
            << kept.toStdString();
    EXPECT_TRUE(QFile::exists(elsewhere.filePath("keep/Log(2020010112).LOG")));

    // Later the same day nothing more. Days that pass make the 85-day folder old on the first
    // line of the day it passes the limit; a jump of the clock alone does not.
    w->Add("same day", true);
    EXPECT_EQ(removed.size(), 1);
    clock.Set(QDateTime(today.addDays(30), QTime(0, 0, 1)));
    w->Add("a jump ahead", true);
    EXPECT_EQ(removed.size(), 1);
    clock.Set(QDateTime(today, QTime(23, 59, 59)));
    for (int i = 1; i <= 6; ++i) {
        clock.AdvanceSecs(24 * 60 * 60);
        w->Add("a day later", true);
    }
    EXPECT_EQ(removed.size(), 2);
    EXPECT_EQ(removed.last(), root.filePath(day(85)));
    EXPECT_TRUE(QFileInfo(root.filePath(day(102))).isSymLink());
}

TEST(LogEcho, HeadlessOrServiceRunsCopyEveryLineToStderr)
{
    struct Case {
        const char* platform;
        QByteArray invocation, journal;
        bool echo;
    } const cases[] = {
        {"xcb", "", "", false},
        {"wayland", "", "", false},
        {"offscreen", "", "", true},
        {"minimal", "", "", true},
        {"xcb", "3f2a", "", true},
        {"xcb", "", "8:12345", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EchoLogToStderr(QString::fromLatin1(c.platform), c.invocation, c.journal), c.echo) << c.platform;

    EXPECT_EQ(StderrLogLine("[2026-12-15 13:00:00] 서버1 연결"), QByteArray("[2026-12-15 13:00:00] 서버1 연결\n"));
    EXPECT_EQ(StderrLogLine("a\r\nb\nc"), QByteArray("a\\r\\nb\\nc\n"));
    EXPECT_EQ(StderrLogLine("a\nb", 3), QByteArray("<3>a\\nb\n"));
}

// The journal files each line under its priority, so that `journalctl -p err` shows the
// failures and `-p warning` the retries and the stations passed over as well.
TEST(LogEcho, JournalPriorityOfTheRelaysLines)
{
    struct Case {
        const char* line;
        int priority;
    } const cases[] = {
        // Failures of the server links, the database, the readings, the registrations, the
        // log file and the autostart entry.
        {"[2026-12-15 13:00:00] 서버1 Socket Error>> 111", 3},
        {"[2026-12-15 13:00:00] 서버2 소켓 접속 예외: bad address", 3},
        {"[2026-12-15 13:00:00] [서버1] 오류 패킷 발생 >> 비밀번호 불일치", 3},
        {"[2026-12-15 13:00:00] [서버2] 로그인 응답 없음 (30초) - 연결 종료", 3},
        {"[2026-12-15 13:00:00] [서버1] 서버 수신 없음 (1분 30초) - 연결 종료", 3},
        {"[2026-12-15 13:00:00] [서버2] 등록 응답 없음 (10초, 미응답 12건) - 연결 종료", 3},
        {"[2026-12-15 13:00:00] MariaDB 연결 실패: Can't connect to server on '127.0.0.1' (111)", 3},
        {"[2026-12-15 13:00:00] DB 관측소 로드 실패: Table 'dust.real_time' doesn't exist", 3},
        {"[2026-12-15 13:00:00] DB 데이터 없음 [202동]", 3},
        {"[2026-12-15 13:00:00] DB 데이터 형식 오류 [202동]: 1/2", 3},
        {"[2026-12-15 13:00:00] 미세먼지 수집 실패 [202동]: 수집기 접속 실패: Connection refused", 3},
        {"[2026-12-15 13:00:00] 정보 등록 패킷 전송 오류: x", 3},
        {"[2026-12-15 13:00:00] 로그 파일 기록 실패: /var/lib/norva-dudazur: No space left on device", 3},
        {"[2026-12-15 13:00:00] 메트릭 파일 기록 실패: /var/lib/prometheus/node-exporter: Permission denied", 3},
        {"[2026-12-15 13:00:00] 로그인 시 자동 시작 설정 실패: x", 3},
        {"[2026-12-15 13:00:00] 설정 파일을 읽을 수 없음: /etc/norva-dudazur/norva-dudazur.INI (Permission denied)", 3},
        // Settings left empty: the relay goes on and says what to edit.
        {"[2026-12-15 13:00:00] 서버1 주소가 설정되지 않음 - 설정 파일을 편집하세요: /x.INI", 4},
        {"[2026-12-15 13:00:00] DB 이름과 사용자가 설정되지 않음 - 설정 파일을 편집하세요: /x.INI", 4},
        // Retries, stations passed over, readings not sent, no guard.
        {"[2026-12-15 13:00:00] [서버1] 로그인 실패 1회 - 1분 후 재로그인", 4},
        {"[2026-12-15 13:00:00] [서버1] 재로그인 시도 (연속 실패 2회 후)", 4},
        {"[2026-12-15 13:00:00] 서버1 미연결 - 재연결 시도", 4},
        {"[2026-12-15 13:00:00] [서버2] 인증 해제 상태 - 연결 종료", 4},
        {"[2026-12-15 13:00:00] DB 연결 실패로 남은 관측소 12개 건너뜀", 4},
        {"[2026-12-15 13:00:00] MODBUS 수집기 연결 실패로 남은 관측소 3개 건너뜀", 4},
        {"[2026-12-15 13:00:00] BIND 대기 중 (인증 완료된 서버 없음)", 4},
        {"[2026-12-15 13:00:00] 연결된 서버 없음 - 전송 안 함", 4},
        {"[2026-12-15 13:00:00] [서버2] 로그인 안 됨 - 전송 안 함", 4},
        {"[2026-12-15 13:00:00] 중복 실행 방지 꺼짐: no folder", 4},
        {"중복 실행 방지 꺼짐: no folder", 4},
        {"[2026-12-15 13:00:00] 로그 폴더를 열 수 없음: xdg-open 없음", 4},
        {"[2026-12-15 13:00:00] 로그 파일 기록 재개: Log(2026121513).LOG (보관 한도를 넘어 지워진 줄: 7)", 4},
        // A failure line no entry knows yet is not filed among the notices.
        {"[2026-12-15 13:00:00] 새 기능 실패: x", 4},
        // Notices.
        {"[2026-12-15 13:00:00] 로그 파일 기록 재개: Log(2026121513).LOG", 6},
        {"[2026-12-15 13:00:00] 메트릭 파일 기록 재개: /var/lib/prometheus/node-exporter/norva-dudazur.prom", 6},
        {"[2026-12-15 13:00:00] Sys>> cs.Connected - vo 서버1 접속 성공", 6},
        {"[2026-12-15 13:00:00] [서버1] 로그인(BIND) 성공", 6},
        {"[2026-12-15 13:00:00] [서버1] 정보 등록 패킷 전송 완료 : 202동", 6},
        {"[2026-12-15 13:00:00] MariaDB 연결 성공 (127.0.0.1:3306/dust)", 6},
        {"[2026-12-15 13:00:00] 설정 파일: /etc/norva-dudazur/norva-dudazur.INI", 6},
        {"[2026-12-15 13:00:00] 창을 표시할 수 없음 (화면 없음)", 6},
        {"[2026-12-15 13:00:00] [서버1] Send Login : Tx>> 78,56,", 6},
        // A station named like a failure does not make its line one.
        {"[2026-12-15 13:00:00] [서버1] 정보 등록 패킷 전송 완료 : 실패동", 6},
        {"", 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JournalPriority(QString::fromUtf8(c.line)), c.priority) << c.line;
}

TEST(LogEcho, StderrIsTheJournalOnlyWhenItsDeviceAndInodeAreTheOnesNamed)
{
    struct Case {
        QByteArray journalStream;
        dev_t dev;
        ino_t ino;
        bool journal;
    } const cases[] = {
        {"8:12345", 8, 12345, true},
        {"8:12345", 8, 12346, false},  // stderr redirected by whoever started the relay
        {"8:12345", 9, 12345, false},
        {"", 8, 12345, false},
        {"8", 8, 12345, false},
        {":12345", 0, 12345, false},
        {"8:x", 8, 0, false},
        {"18446744073709551615:1", static_cast<dev_t>(-1), 1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StderrIsJournal(c.journalStream, c.dev, c.ino), c.journal) << c.journalStream.constData();
}

} // namespace

// The system clock's local time, looked up once per second, is the local time of every
// instant, also across summer-time changes, a second boundary and a clock set back.
TEST(LocalTimeCache, GivesTheLocalTimeOfEveryInstantAcrossZoneChanges)
{
    const QByteArray oldTz = qgetenv("TZ");
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    const qint64 spring = QDateTime(QDate(2026, 3, 29), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
    const qint64 autumn = QDateTime(QDate(2026, 10, 25), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
    LocalTimeCache cache;
    for (const qint64 change : {spring, autumn}) {
        for (const qint64 delta : {-1500, -1, 0, 1, 999, 1000, -1, 0, -1000, 3600000}) {
            const qint64 ms = change + delta;
            SCOPED_TRACE(ms);
            const QDateTime want = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
            const QDateTime got = cache.At(ms);
            EXPECT_EQ(got.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                      want.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
            EXPECT_EQ(got.toMSecsSinceEpoch(), ms);
            EXPECT_EQ(got.offsetFromUtc(), want.offsetFromUtc());
        }
    }
    // A zone changed while running is seen from the next second on.
    qputenv("TZ", "Asia/Seoul");
    tzset();
    EXPECT_EQ(cache.At(spring + 5000).offsetFromUtc(),
              QDateTime::fromMSecsSinceEpoch(spring + 5000, Qt::LocalTime).offsetFromUtc());
    EXPECT_NE(cache.At(spring + 5000).offsetFromUtc(), 2 * 3600) << "the summer offset of Berlin no longer holds";
    if (hadTz)
        qputenv("TZ", oldTz);
    else
        qunsetenv("TZ");
    tzset();
}
