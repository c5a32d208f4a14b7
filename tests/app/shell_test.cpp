// The window's life and its event log: start and end lines, hour and day files, the lines
// reaching the hour file, the view's clearing and bound, the log switches that last only
// until the end, the close question and the delayed close.

#include "support/FormFixture.h"
#include "support/EventLoop.h"
#include "support/Form1Probe.h"

#include "log/LogFile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace {

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override { fx.WriteSettings(SiteSettings{.stations = {}}); }

    // Answers the next modal box with `button` as soon as it shows.
    static void AnswerNextBox(QMessageBox::StandardButton button)
    {
        QTimer::singleShot(0, [button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            box->button(button)->click();
        });
    }

    FormFixture fx;
};

QDateTime At(int y, int mo, int d, int h, int mi, int s) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s)); }

SiteSettings SavingSettings()
{
    return {.saveCheck = true, .stations = {{1, "202동"}}};
}

TEST_F(ShellTest, StartWritesStartLineIntoNewHourFileAndStartsTheInitTimer)
{
    fx.clock.Set(At(2026, 12, 15, 13, 5, 9));
    TForm1& f = fx.Create();

    const QByteArray file = fx.ReadFile(fx.HourFile(fx.clock.Now()));
    EXPECT_EQ(file, QByteArray("[2026-12-15 13:05:09] Make New File\r\n"
                               "Program START : 2026-12-15 13:05:09\r\n"));
    EXPECT_EQ(Probe(f).LogPath(), fx.Dir() + "/Log20261215");
    EXPECT_EQ(Probe(f).FileName(), fx.Dir() + "/Log20261215/Log(2026121513).LOG");
    EXPECT_TRUE(Probe(f).tmrInit().Enabled());
    EXPECT_EQ(Probe(f).ErrChkText(), QStringLiteral("10,27,00,39,"));
    EXPECT_TRUE(Probe(f).TrayIcon1()->isVisible());
    EXPECT_TRUE(Probe(f).ErrorBoxTexts().isEmpty());
}

TEST_F(ShellTest, EachNewHourAndDayGetsItsOwnFileFromItsFirstLine)
{
    fx.clock.Set(At(2026, 12, 31, 23, 59, 58));
    TForm1& f = fx.Create();

    fx.clock.Set(At(2027, 1, 1, 0, 0, 1));
    f.AddLog(Probe(f).Prefix() + "first of the year");
    // Log saving is off: the new file holds only its first line, the view keeps the line.
    EXPECT_EQ(fx.ReadFile(fx.Dir() + "/Log20270101/Log(2027010100).LOG"),
              QByteArray("[2027-01-01 00:00:01] Make New File\r\n"));
    EXPECT_EQ(fx.ViewMessages().last(), QStringLiteral("first of the year"));

    fx.clock.Set(At(2027, 1, 1, 1, 0, 0));
    f.AddLog(Probe(f).Prefix() + "next hour");
    EXPECT_TRUE(QFile::exists(fx.Dir() + "/Log20270101/Log(2027010101).LOG"));
    // The old hour's file was not touched again.
    EXPECT_EQ(fx.ReadFile(fx.Dir() + "/Log20270101/Log(2027010100).LOG"),
              QByteArray("[2027-01-01 00:00:01] Make New File\r\n"));
}

TEST_F(ShellTest, WithSavingOnLinesReachTheHourFileWithinASecondAndTheViewStillClearsPastAThousand)
{
    fx.WriteSettings(SavingSettings());
    TForm1& f = fx.Create();
    // The lines of the start reach the file after the start line.
    const QByteArray started = fx.ReadFile(fx.HourFile(fx.clock.Now()));
    const QList<QByteArray> startLines = started.split('\n');
    ASSERT_EQ(startLines.size(), 7) << started.toStdString();
    EXPECT_TRUE(startLines[1].startsWith("Program START : "));
    EXPECT_TRUE(startLines[2].contains("환경설정 로드 완료 ("));
    EXPECT_TRUE(startLines[3].contains("설정 파일: "));
    EXPECT_TRUE(startLines[4].contains("로그 폴더: "));
    EXPECT_TRUE(startLines[5].contains("INI 관측소 로드 완료: 1개"));

    f.ClrBtnClick();
    for (int i = 1; i <= 1001; ++i)
        f.AddLog(QStringLiteral("line %1").arg(i));
    ASSERT_EQ(Probe(f).LogLines().size(), 1001);
    EXPECT_EQ(fx.ReadFile(Probe(f).FileName()), started) << "written at most once a second";

    fx.clock.AdvanceSecs(1);
    f.AddLog(QStringLiteral("line 1002"));

    QByteArray expected = started;
    for (int i = 1; i <= 1001; ++i)
        expected += QStringLiteral("line %1\r\n").arg(i).toUtf8();
    expected += "\r\nline 1002\r\n";  // the one empty line where the view was cleared
    EXPECT_EQ(fx.ReadFile(Probe(f).FileName()), expected);
    EXPECT_EQ(Probe(f).LogLines(), QStringList{"line 1002"});

    // The end line follows every line logged before it.
    f.AddLog(QStringLiteral("last"));
    f.FormClose();
    EXPECT_TRUE(fx.ReadFile(Probe(f).FileName()).startsWith(expected + "last\r\nProgram END : "));
}

TEST_F(ShellTest, TickingSavingOnSendsTheViewsLinesAlongAndTheLogSwitchesAreForgottenAtTheNextStart)
{
    TForm1& f = fx.Create();
    f.ClrBtnClick();
    const QByteArray settingsBefore = fx.ReadFile(fx.SettingsPath());
    // A station name or database value holding CR LF must not forge a line of its own.
    for (int i = 0; i < 1100; ++i)
        f.AddLog(QStringLiteral("a\r\nb"));
    EXPECT_EQ(Probe(f).LogLines().size(), 1100);  // saving off: nothing cleared, nothing written
    EXPECT_EQ(Probe(f).LogLines().last(), QStringLiteral("a\\r\\nb"));
    const QByteArray before = fx.ReadFile(Probe(f).FileName());
    EXPECT_FALSE(before.contains("a\\r\\nb"));

    Probe(f).LogCheck()->click();
    fx.clock.AdvanceSecs(1);
    f.AddLog(QStringLiteral("trigger"));
    EXPECT_EQ(Probe(f).LogLines(), QStringList{"trigger"});
    QByteArray moved;
    for (int i = 0; i < 1100; ++i)
        moved += "a\\r\\nb\r\n";
    EXPECT_EQ(fx.ReadFile(Probe(f).FileName()), before + moved + "\r\ntrigger\r\n");

    Probe(f).LogCheck()->click();
    Probe(f).LogCheck()->click();
    Probe(f).DebugCheck()->click();
    EXPECT_TRUE(Probe(f).LogCheck()->isChecked());
    EXPECT_TRUE(Probe(f).DebugCheck()->isChecked());
    EXPECT_EQ(fx.ReadFile(fx.SettingsPath()), settingsBefore) << "the switches are never written";

    // The next start takes both from the file again.
    fx.Destroy();
    TForm1& again = fx.Create();
    EXPECT_FALSE(Probe(again).LogCheck()->isChecked());
    EXPECT_FALSE(Probe(again).DebugCheck()->isChecked());
}

TEST_F(ShellTest, ViewKeepsOnlyTheNewestLinesWhenSavingIsOff)
{
    TForm1& f = fx.Create();
    f.ClrBtnClick();
    for (int i = 1; i <= Probe(f).LogViewBound() + 250; ++i)
        f.AddLog(QStringLiteral("line %1").arg(i));
    const QStringList lines = Probe(f).LogLines();
    ASSERT_EQ(lines.size(), Probe(f).LogViewBound());
    EXPECT_EQ(lines.first(), QStringLiteral("line 251"));
    EXPECT_EQ(lines.last(), QStringLiteral("line %1").arg(Probe(f).LogViewBound() + 250));
}

TEST_F(ShellTest, UnwritableLogFolderNeverStopsLoggingAndIsReportedOncePerEpisode)
{
    fx.WriteSettings(SavingSettings());
    TForm1& f = fx.Create();
    f.ClrBtnClick();

    // A plain file where the next day's folder must go.
    fx.clock.Set(At(2026, 12, 16, 9, 0, 0));
    const QString blocked = LogPathsFor(fx.Dir(), fx.clock.Now()).LogPath;
    {
        QFile plain(blocked);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    f.AddLog(QStringLiteral("kept 1"));
    ASSERT_EQ(fx.ViewLinesWith("로그 파일 기록 실패: ").size(), 1);
    EXPECT_TRUE(fx.ViewLinesWith("로그 파일 기록 실패: ").first().contains(blocked));
    for (int i = 2; i <= 1500; ++i) {
        if (i % 100 == 0)
            fx.clock.AdvanceSecs(1);  // every second the file is tried again
        f.AddLog(QStringLiteral("kept %1").arg(i));
    }
    EXPECT_EQ(Probe(f).ErrorBoxTexts().size(), 1);
    EXPECT_EQ(Probe(f).LogLines().last(), QStringLiteral("kept 1500"));
    EXPECT_LE(Probe(f).LogLines().size(), 1001);  // the view is cleared as ever

    ASSERT_TRUE(QFile::remove(blocked));
    fx.clock.AdvanceSecs(1);
    f.AddLog(QStringLiteral("after"));
    fx.clock.AdvanceSecs(1);
    f.AddLog(QStringLiteral("later"));

    const QByteArray file = fx.ReadFile(LogPathsFor(fx.Dir(), fx.clock.Now()).FileName);
    EXPECT_TRUE(file.startsWith("[2026-12-16 09:00:00] Make New File\r\nkept 1\r\n[2026-12-16 09:00:00] 로그 파일 기록 실패: "))
        << file.left(300).toStdString();
    EXPECT_TRUE(file.contains("\r\nkept 2\r\n"));
    EXPECT_TRUE(file.contains("\r\nkept 1000\r\n\r\nkept 1001\r\n"));  // where the view was cleared
    EXPECT_TRUE(file.contains("\r\nkept 1500\r\nafter\r\n"));
    EXPECT_TRUE(file.endsWith("] 로그 파일 기록 재개: " + fx.HourFile(fx.clock.Now()).toUtf8() + "\r\nlater\r\n"))
        << file.right(300).toStdString();
    EXPECT_EQ(Probe(f).ErrorBoxTexts().size(), 1);
}

TEST_F(ShellTest, LogFileThatCannotBeWrittenAtStartIsReportedAndTheRelayWorksOn)
{
    const QString blocked = LogPathsFor(fx.Dir(), fx.clock.Now()).LogPath;
    {
        QFile plain(blocked);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    fx.WriteSettings(SavingSettings());
    TForm1& f = fx.Create();
    EXPECT_TRUE(Probe(f).tmrInit().Enabled());
    ASSERT_EQ(Probe(f).ErrorBoxTexts().size(), 1);
    EXPECT_TRUE(Probe(f).ErrorBoxTexts()[0].startsWith("로그 파일 기록 실패: " + blocked)) << Probe(f).ErrorBoxTexts()[0].toStdString();
    EXPECT_EQ(fx.ViewLinesWith("로그 파일 기록 실패: ").size(), 1);

    // Once the folder can be made, everything since the start reaches the file.
    ASSERT_TRUE(QFile::remove(blocked));
    fx.clock.AdvanceSecs(1);
    f.AddLog(Probe(f).Prefix() + "after");
    const QList<QByteArray> lines = fx.ReadFile(fx.HourFile(fx.clock.Now())).split('\n');
    ASSERT_EQ(lines.size(), 9) << fx.ReadFile(fx.HourFile(fx.clock.Now())).toStdString();
    EXPECT_TRUE(lines[0].endsWith("] Make New File\r"));
    EXPECT_TRUE(lines[1].startsWith("Program START : "));
    EXPECT_TRUE(lines[2].contains("환경설정 로드 완료 ("));
    EXPECT_TRUE(lines[3].contains("설정 파일: "));
    EXPECT_TRUE(lines[4].contains("로그 폴더: "));
    EXPECT_TRUE(lines[5].contains("INI 관측소 로드 완료: 1개"));
    EXPECT_TRUE(lines[6].contains("] 로그 파일 기록 실패: "));
    EXPECT_TRUE(lines[7].endsWith("] after\r"));
}

TEST_F(ShellTest, CloseQuestionAnswers)
{
    TForm1& f = fx.Create();
    f.showNormal();

    AnswerNextBox(QMessageBox::Cancel);
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(Probe(f).tmrExit().Enabled());

    AnswerNextBox(QMessageBox::Yes);
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(Probe(f).TrayIcon1()->isVisible());
    // Offscreen there is no notification area: the window stays as it is.
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(f.isMinimized());

    AnswerNextBox(QMessageBox::No);
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(Probe(f).tmrExit().Enabled());
    EXPECT_EQ(Probe(f).tmrExit().Tag, 0);
    EXPECT_FALSE(Probe(f).ExitOk());
}

// The window goes into the tray only where there is one: without it, it is shown at the
// start, stays after "예", and the question says so; a tray that goes away while the window
// is in it gives the window back.
TEST_F(ShellTest, WithoutATrayTheWindowStaysAndComesBackWhenTheTrayGoes)
{
    struct Case {
        const char* what;
        bool tray;
        const char* caption;
        const char* firstLine;
    } cases[] = {
        {"tray", true, "트레이로 최소화 할까요?", "\"예(Y)\"를 클릭하면, 프로그램이 트레이로 최소화 됩니다."},
        {"no tray", false, "계속 실행할까요?", "트레이가 없는 화면입니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FormFixture fixture;
        fixture.WriteSettings(SiteSettings{.stations = {}});
        bool tray = c.tray;
        TForm1& f = fixture.Create([&tray](TForm1Env& env) {
            env.TrayAvailable = [&tray] { return tray; };
            env.TrayWatchMs = 100;
        });
        EXPECT_EQ(f.isVisible(), !c.tray) << "at the start";
        EXPECT_FALSE(f.isMinimized());
        f.showNormal();

        QString caption, text;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            caption = box->windowTitle();
            text = box->text();
            box->button(QMessageBox::Yes)->click();
        });
        EXPECT_FALSE(f.close());
        EXPECT_EQ(caption.toStdString(), c.caption);
        EXPECT_EQ(text.split(QStringLiteral("\r\n")).first().toStdString(), c.firstLine);
        EXPECT_TRUE(text.endsWith(QStringLiteral("\"아니오(N)\"를 클릭하면 프로그램이 종료됩니다. ")));
        EXPECT_EQ(f.isVisible(), !c.tray) << "after 예";
        EXPECT_FALSE(f.isMinimized());

        if (c.tray) {
            // The panel that held the tray ends.
            tray = false;
            ASSERT_TRUE(WaitUntil([&] { return f.isVisible(); }, 5000));
            EXPECT_FALSE(f.isMinimized());
            EXPECT_TRUE(fixture.ViewMessages().contains(QStringLiteral("트레이 없음 - 창을 다시 표시함")));
        }
    }
}

TEST_F(ShellTest, DelayedCloseHappensOnTheSixthTick)
{
    TForm1& f = fx.Create();
    f.showNormal();
    for (int tick = 1; tick <= 5; ++tick) {
        f.tmrExitTimer();
        EXPECT_EQ(Probe(f).tmrExit().Tag, tick);
        EXPECT_FALSE(Probe(f).ExitOk());
    }
    f.tmrExitTimer();
    EXPECT_EQ(Probe(f).tmrExit().Tag, 6);
    EXPECT_TRUE(Probe(f).ExitOk());
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(fx.ReadFile(Probe(f).FileName()).contains("Program END : "));

    f.tmrExitTimer();  // any other count does nothing
    EXPECT_EQ(Probe(f).tmrExit().Tag, 6);
}

TEST_F(ShellTest, ExitButtonClosesWithoutQuestionAndWritesEndLine)
{
    TForm1& f = fx.Create();
    f.showNormal();
    fx.clock.AdvanceSecs(5);
    f.ExitBtnClick();
    EXPECT_TRUE(Probe(f).ExitOk());
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(fx.ReadFile(Probe(f).FileName()).endsWith("Program END : 2026-12-15 13:00:05\r\n"));
}

TEST_F(ShellTest, TrayDoubleClickShowsWindowAndHidesIcon)
{
    TForm1& f = fx.Create();
    f.TrayIcon1DblClick();
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(f.isMinimized());
    EXPECT_FALSE(Probe(f).TrayIcon1()->isVisible());
    f.AppEvtMinimize();
    EXPECT_TRUE(Probe(f).TrayIcon1()->isVisible());
    f.RestoreMainWindow();
    f.RestoreMainWindow();  // several restore requests leave the same state
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(Probe(f).TrayIcon1()->isVisible());
}

// Without a screen the window is never shown (nothing would see it, and drawing it costs
// its whole image in memory); a restore request says so in the log.
TEST_F(ShellTest, WithoutAScreenTheWindowIsNeverShown)
{
    TForm1& f = fx.Create([](TForm1Env& env) { env.NoScreen = true; });
    f.AppEvtMinimize();
    f.ShowUnlessInTray();
    EXPECT_FALSE(f.isVisible());
    f.RestoreMainWindow();
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(Probe(f).LogLines().last().endsWith("창을 표시할 수 없음 (화면 없음)"));
}

// The widgets are drawn only while the window is on the screen; what was logged and read
// while it sat in the tray is there as soon as it comes back, and a burst of lines on the
// screen is drawn in a few refreshes, not one per line. A window that is minimised but
// still on the screen (no window manager to take it off) goes on following.
TEST_F(ShellTest, ViewCatchesUpWhenTheWindowComesBackAndDrawsABurstInFewRefreshes)
{
    TForm1& f = fx.Create();
    Form1Probe p(f);
    QPlainTextEdit* memo = p.LogMemo();
    int refreshes = 0;
    QObject::connect(memo, &QPlainTextEdit::textChanged, [&] { ++refreshes; });
    auto shown = [&] { return memo->toPlainText().split(QLatin1Char('\n')); };

    struct Away {
        const char* how;
        std::function<void()> comeBack;
    };
    const std::vector<Away> aways{
        {"tray icon double-click", [&] { f.TrayIcon1DblClick(); }},
        {"restore request", [&] { f.RestoreMainWindow(); }},
    };
    int n = 0;
    for (const Away& a : aways) {
        SCOPED_TRACE(a.how);
        f.hide();  // into the tray, as where there is a notification area
        SpinFor(300);
        const int before = refreshes;
        const QString line = QStringLiteral("while away %1").arg(++n);
        f.AddLog(line);
        p.SetText(p.nPm10Value(), QString::number(n));
        SpinFor(300);
        EXPECT_EQ(refreshes, before) << "nothing is drawn while nobody can see it";
        EXPECT_FALSE(shown().contains(line));

        a.comeBack();
        EXPECT_TRUE(WaitUntil([&] { return shown().contains(line); }, 2000));
        EXPECT_EQ(p.nPm10Value()->text(), QString::number(n));
    }

    f.showMinimized();
    f.AddLog(QStringLiteral("minimised, still on the screen"));
    EXPECT_TRUE(WaitUntil([&] { return shown().contains(QStringLiteral("minimised, still on the screen")); }, 2000));
    f.showNormal();

    // One line per turn of the event loop, as a walk logs: a few refreshes a second.
    SpinFor(300);
    const int before = refreshes;
    QElapsedTimer burst;
    burst.start();
    for (int i = 0; i < 200; ++i) {
        f.AddLog(QStringLiteral("burst %1").arg(i));
        SpinFor(1);
    }
    EXPECT_TRUE(WaitUntil([&] { return shown().last() == QStringLiteral("burst 199"); }, 2000));
    EXPECT_LE(refreshes - before, burst.elapsed() / 100 + 2);
}

TEST_F(ShellTest, ErrorInAHandlerGoesToTheErrorBoxAndTheRelayGoesOn)
{
    TForm1& f = fx.Create();
    Probe(f).Guard([] { throw std::runtime_error("boom"); });
    Probe(f).Guard([] { throw std::runtime_error("again"); });
    EXPECT_EQ(Probe(f).ErrorBoxTexts(), (QStringList{"boom", "again"}));
}

} // namespace
