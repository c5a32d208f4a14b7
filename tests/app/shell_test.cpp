// The window's life and its event log: start and end lines, hour and day files, the move
// of the view into the hour file, the view's bound, the close question and the delayed close.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"

#include "log/LogFile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override { fx.WriteSettings(FormFixture::QuietSettings()); }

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

TEST_F(ShellTest, ViewMovesToHourFileWhenItHoldsMoreThanAThousandLinesAndSavingIsOn)
{
    TForm1& f = fx.Create();
    f.ClrBtnClick();
    Probe(f).SetCheck(Probe(f).LogCheck(), true);
    for (int i = 1; i <= 1001; ++i)
        f.AddLog(QStringLiteral("line %1").arg(i));
    ASSERT_EQ(Probe(f).LogLines().size(), 1001);
    const QByteArray before = fx.ReadFile(Probe(f).FileName());

    f.AddLog(QStringLiteral("line 1002"));

    QByteArray expected;
    for (int i = 1; i <= 1001; ++i)
        expected += QStringLiteral("line %1\r\n").arg(i).toUtf8();
    expected += "\r\n";
    EXPECT_EQ(fx.ReadFile(Probe(f).FileName()), before + expected);
    EXPECT_EQ(Probe(f).LogLines(), QStringList{"line 1002"});
}

TEST_F(ShellTest, SwitchingSavingOnMovesALongViewAtTheNextLineAndLineBreaksNeverAddLines)
{
    TForm1& f = fx.Create();
    f.ClrBtnClick();
    // A station name or database value holding CR LF must not forge a line of its own.
    for (int i = 0; i < 1100; ++i)
        f.AddLog(QStringLiteral("a\r\nb"));
    EXPECT_EQ(Probe(f).LogLines().size(), 1100);  // saving off: nothing moved
    EXPECT_EQ(Probe(f).LogLines().last(), QStringLiteral("a\\r\\nb"));

    Probe(f).SetCheck(Probe(f).LogCheck(), true);
    f.AddLog(QStringLiteral("trigger"));
    EXPECT_EQ(Probe(f).LogLines(), QStringList{"trigger"});
    EXPECT_TRUE(fx.ReadFile(Probe(f).FileName()).endsWith("a\\r\\nb\r\n\r\n"));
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
    TForm1& f = fx.Create();
    f.ClrBtnClick();
    Probe(f).SetCheck(Probe(f).LogCheck(), true);
    const QString dayFolder = Probe(f).LogPath();

    // A plain file where the next day's folder must go.
    fx.clock.Set(At(2026, 12, 16, 9, 0, 0));
    const QString blocked = LogPathsFor(fx.Dir(), fx.clock.Now()).LogPath;
    {
        QFile plain(blocked);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    for (int i = 1; i <= 1500; ++i)
        f.AddLog(QStringLiteral("kept %1").arg(i));

    EXPECT_EQ(fx.ViewLinesWith("로그 파일 기록 실패: ").size(), 1);
    EXPECT_TRUE(fx.ViewLinesWith("로그 파일 기록 실패: ").first().contains(blocked));
    EXPECT_EQ(Probe(f).ErrorBoxTexts().size(), 1);
    EXPECT_EQ(Probe(f).LogLines().last(), QStringLiteral("kept 1500"));
    EXPECT_GT(Probe(f).LogLines().size(), 1500);  // the block that was to move stayed in the view

    ASSERT_TRUE(QFile::remove(blocked));
    f.AddLog(QStringLiteral("after"));

    const QByteArray file = fx.ReadFile(LogPathsFor(fx.Dir(), fx.clock.Now()).FileName);
    EXPECT_TRUE(file.contains("로그 파일 기록 재개: "));
    EXPECT_TRUE(file.contains("kept 1\r\n"));
    EXPECT_TRUE(file.contains("kept 1500\r\n"));
    EXPECT_EQ(Probe(f).LogLines(), QStringList{"after"});
    EXPECT_EQ(Probe(f).ErrorBoxTexts().size(), 1);
    Q_UNUSED(dayFolder);
}

TEST_F(ShellTest, LogFileFailureAtStartStopsCreationBeforeTheInitTimer)
{
    {
        QFile plain(LogPathsFor(fx.Dir(), fx.clock.Now()).LogPath);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    TForm1& f = fx.Create();
    EXPECT_FALSE(Probe(f).tmrInit().Enabled());
    ASSERT_GE(Probe(f).ErrorBoxTexts().size(), 1);
    EXPECT_TRUE(Probe(f).ErrorBoxTexts().last().contains("Log20261215"));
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
    // Offscreen there is no notification area: the window is minimised instead of hidden.
    EXPECT_TRUE(!f.isVisible() || f.isMinimized());

    AnswerNextBox(QMessageBox::No);
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(Probe(f).tmrExit().Enabled());
    EXPECT_EQ(Probe(f).tmrExit().Tag, 0);
    EXPECT_FALSE(Probe(f).ExitOk());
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

TEST_F(ShellTest, ErrorInAHandlerGoesToTheErrorBoxAndTheRelayGoesOn)
{
    TForm1& f = fx.Create();
    Probe(f).Guard([] { throw std::runtime_error("boom"); });
    Probe(f).Guard([] { throw std::runtime_error("again"); });
    EXPECT_EQ(Probe(f).ErrorBoxTexts(), (QStringList{"boom", "again"}));
}

} // namespace
