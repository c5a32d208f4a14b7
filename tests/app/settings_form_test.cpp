// The window and its settings file: the first start, loading without side effects, the
// station table from the file, a settings file that cannot be created.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QSystemTrayIcon>
#include <QValidator>

#include <gtest/gtest.h>

namespace {

// Checks how the window takes its settings file at creation and which operator actions change that
// file later. What a test wants read at the start must be in place before Create builds the
// window; afterwards Probe reads the window's inner state, and the fixture gives back the file's
// bytes and the lines in the view. The cases run from a missing file, filled from defaults,
// through odd, empty and unreadable ones to the write-back of single keys. Each test has its own
// FormFixture, so they share no state and can run in any order.
TEST(SettingsForm, FirstStartCreatesTheFileAndShowsItsValues)
{
    FormFixture fx;
    fx.WriteDefaults("[Login]\nPW=0102AB\n[IP]\nIP=127.0.0.77\n[DB]\nPW=dbsecret\n");
    TForm1& f = fx.Create([](TForm1Env& env) {
        // Mode 1 opens the database of the new file (127.0.0.1:3306); nothing listens there
        // in the tests, and the failure line is all that matters here.
        Q_UNUSED(env);
    });

    // The whole file is compared, so key order, CRLF and the empty keys count too. The two
    // passwords and the server address come from the defaults text above, which names nothing
    // else; the other values are filled in by the program.
    const QByteArray expected = "[Check]\r\nDebugCheck=0\r\nSaveCheck=0\r\nAutoCheck=1\r\n"
                                "[Interval]\r\nInterval=10\r\n"
                                "[Login]\r\nID=gwuser\r\nPW=0102AB\r\nID2=\r\nPW2=\r\n"
                                "[IP]\r\nIP=127.0.0.77\r\nIP2=\r\n"
                                "[CollectMode]\r\nMode=1\r\n"
                                "[SYSTEM]\r\nID1=1\r\nStationName1=202동\r\nID2=2\r\nStationName2=205동\r\n"
                                "[DB]\r\nIP=127.0.0.1\r\nPort=3306\r\nID=root\r\nPW=dbsecret\r\nDataBase=dust\r\n"
                                "[Log]\r\nKeepDays=90\r\n"
                                "[Metrics]\r\nTextfileDir=\r\n";
    EXPECT_EQ(fx.ReadFile(fx.SettingsPath()), expected);
    // In Qt's permission flags 0x0070 covers the group and 0x0007 everyone else, so a zero result
    // leaves no read, write or execute right to either.
    EXPECT_EQ(QFile::permissions(fx.SettingsPath()) & 0x0077, 0) << "readable by its owner only";

    EXPECT_FALSE(Probe(f).DebugCheck()->isChecked());
    EXPECT_FALSE(Probe(f).LogCheck()->isChecked());
    EXPECT_TRUE(Probe(f).AutoCheck()->isChecked());
    EXPECT_TRUE(Probe(f).AutoChk());
    EXPECT_EQ(Probe(f).Text(Probe(f).SetInterval()), QStringLiteral("10"));
    // The file holds seconds and the timer milliseconds: 10 becomes 10000. The timer is set but
    // not yet running, even with AutoCheck on.
    EXPECT_EQ(Probe(f).tmrUpInterval().Interval(), 10000);
    EXPECT_FALSE(Probe(f).tmrUpInterval().Enabled());
    // The list position is not the stored number: Mode=1 stands at index 0.
    EXPECT_EQ(Probe(f).cboCollectMode()->currentIndex(), 0);
    EXPECT_EQ(Probe(f).FCollectMode(), 1);
    EXPECT_EQ(Probe(f).LoginId(), QStringLiteral("gwuser"));
    EXPECT_EQ(Probe(f).LoginPw(), QStringLiteral("0102AB"));
    // ID2 is empty in the file, so the second login falls back to the first one's ID.
    EXPECT_EQ(Probe(f).LoginId2(), QStringLiteral("gwuser"));
    EXPECT_EQ(Probe(f).ServerIP(), QStringLiteral("127.0.0.77"));
    EXPECT_FALSE(Probe(f).FUseServer2());
    EXPECT_EQ(Probe(f).DB_PW(), QStringLiteral("dbsecret"));

    const QStringList msgs = fx.ViewMessages();
    ASSERT_FALSE(msgs.isEmpty());
    EXPECT_EQ(msgs.first(), QStringLiteral("환경설정 로드 완료 (서버1: 127.0.0.77 [gwuser], 단일서버)"));
    EXPECT_EQ(fx.ViewLinesWith("MariaDB 연결 실패: ").size(), 1);
}

// The values are picked to need a fallback or trimming, which would show in the file if loading
// saved what it had understood. Filling the widgets must not act like an operator's click either,
// so nothing may connect although AutoCheck=1.
TEST(SettingsForm, LoadingWritesNothingBackConnectsNothingAndRunsNoHandler)
{
    FormFixture fx;
    const QString ini = QStringLiteral("; kept as it is\n[Check]\nDebugCheck=1\nSaveCheck=yes\nAutoCheck=1\n"
                                       "[Interval]\nInterval=abc\n"
                                       "[Login]\nID= \nID1=site\nPW=\nPASS1=C0FFEE\nID2=two\n"
                                       "[IP]\nIP=127.0.0.78\nIP2=  127.0.0.79 \n"
                                       "[CollectMode]\nMode=2\n"
                                       "[SYSTEM]\nID1=3\nStationName1=101동\nID2=0\nStationName2=zero\n"
                                       "ID5=5\nStationName5= 105동 \nID6=6\nID11=11\nStationName11=x\n");
    fx.WriteSettings(ini);
    // Read back from disk rather than taken from the string above, so the later comparison is
    // between bytes of the same file.
    const QByteArray before = fx.ReadFile(fx.SettingsPath());
    TForm1& f = fx.Create();

    EXPECT_EQ(fx.ReadFile(fx.SettingsPath()), before);
    EXPECT_FALSE(Probe(f).cs().Active());
    EXPECT_FALSE(Probe(f).FIsConnecting());
    EXPECT_FALSE(Probe(f).csHome2().Active());
    EXPECT_FALSE(Probe(f).FIsConnecting2());
    // This line appears when an operator changes the mode, so its absence shows that setting the
    // list from Mode=2 did not run that handler.
    EXPECT_TRUE(fx.ViewLinesWith("수집 방식 전환").isEmpty());

    EXPECT_TRUE(Probe(f).DebugCheck()->isChecked());
    // SaveCheck=yes does not count as on, while DebugCheck=1 does.
    EXPECT_FALSE(Probe(f).LogCheck()->isChecked());
    // "abc" is no number, so the box shows 10; the file keeps "abc".
    EXPECT_EQ(Probe(f).Text(Probe(f).SetInterval()), QStringLiteral("10"));
    EXPECT_EQ(Probe(f).FCollectMode(), 2);
    EXPECT_EQ(Probe(f).cboCollectMode()->currentIndex(), 1);
    // ID holds just a blank and counts as empty, so ID1 supplies the login; in the same way the
    // empty PW gives way to PASS1.
    EXPECT_EQ(Probe(f).LoginId(), QStringLiteral("site"));
    EXPECT_EQ(Probe(f).LoginPw(), QStringLiteral("C0FFEE"));
    EXPECT_EQ(Probe(f).LoginId2(), QStringLiteral("two"));
    // There is no PW2 key, so the second server uses the password found for the first, here the
    // one from PASS1.
    EXPECT_EQ(Probe(f).LoginPw2(), QStringLiteral("C0FFEE"));
    EXPECT_TRUE(Probe(f).FUseServer2());
    EXPECT_EQ(Probe(f).ServerIP2(), QStringLiteral("127.0.0.79"));
    EXPECT_EQ(fx.ViewMessages().first(),
              QStringLiteral("환경설정 로드 완료 (서버1: 127.0.0.78 [site], 서버2: 127.0.0.79 [two])"));

    // Stations from the file: gaps kept, 0 kept, an ID without a name skipped, nothing above 10.
    ASSERT_EQ(Probe(f).StName().size(), 3u);
    EXPECT_EQ(Probe(f).StName()[0].id, 3);
    EXPECT_EQ(Probe(f).StName()[1].id, 0);
    // The list is packed: the fifth pair of keys lands at index 2, because 3 and 4 are absent. An
    // index therefore says nothing about the key number.
    EXPECT_EQ(Probe(f).StName()[2].id, 5);
    EXPECT_EQ(Probe(f).StName()[2].name, QStringLiteral("105동"));  // the reader strips blanks around values
    EXPECT_EQ(fx.ViewLinesWith("INI 관측소 로드 완료: 3개").size(), 1);
}

TEST(SettingsForm, SettingsFileThatCannotBeCreatedStopsTheCreationAndShowsTheWindow)
{
    FormFixture fx;
    // The settings path follows ExePath with ".INI" added, so a missing parent folder is enough to
    // make the creation of the file fail.
    TForm1& f = fx.Create([&](TForm1Env& env) { env.ExePath = fx.Dir() + "/no-such-folder/norva-dudazur"; });

    ASSERT_EQ(Probe(f).ErrorBoxTexts().size(), 1);
    EXPECT_TRUE(Probe(f).ErrorBoxTexts().first().contains("no-such-folder/norva-dudazur.INI"));
    EXPECT_FALSE(Probe(f).TrayIcon1()->isVisible());
    EXPECT_TRUE(Probe(f).ErrChkText().isEmpty());
    EXPECT_FALSE(Probe(f).tmrInit().Enabled());
    EXPECT_TRUE(QDir(fx.Dir()).entryList({"Log*"}, QDir::Dirs).isEmpty()) << "no start line";
}

// The number boxes take ASCII digits only, typed or pasted.
TEST(SettingsForm, NumberBoxesTakeAsciiDigitsOnly)
{
    FormFixture fx;
    fx.WriteSettings(SiteSettings{.stations = {{1, "202동"}}});
    TForm1& f = fx.Create();
    const QValidator* v = Probe(f).SetInterval()->validator();
    ASSERT_NE(v, nullptr);
    for (const auto& [text, accepted] : std::initializer_list<std::pair<QString, bool>>{
             {"25", true}, {"", true}, {"2a", false}, {"-1", false}, {" 5", false}, {"２５", false}}) {
        // validate takes its text by non-const reference and may change it, hence the copy.
        // Full-width digits are in the list because Unicode counts them as decimal digits, so a
        // check with QChar::isDigit would let them through.
        QString input = text;
        int pos = 0;
        EXPECT_EQ(v->validate(input, pos) == QValidator::Acceptable, accepted) << text.toStdString();
    }
}

TEST(SettingsForm, OperatorSwitchesWriteTheirKeyBack)
{
    FormFixture fx;
    fx.WriteSettings(SiteSettings{.stations = {{1, "202동"}}});
    TForm1& f = fx.Create();

    // Typing alone is not the whole step: the button click follows, and then 25 seconds must
    // arrive as 25000 ms.
    Probe(f).Type(Probe(f).SetInterval(), QStringLiteral("25"));
    f.SetIntervalBtnClick();
    EXPECT_EQ(Probe(f).tmrUpInterval().Interval(), 25000);

    // Switched on first, so that switching off is a real change whatever the starting state; a
    // check box sends no toggled signal when its state stays the same.
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    Probe(f).SetCheck(Probe(f).AutoCheck(), false);

    // The argument is not the number stored: 1 here ends up as Mode=0 in the file.
    Probe(f).ChooseCollectMode(1);

    const QString text = QString::fromUtf8(fx.ReadFile(fx.SettingsPath()));
    EXPECT_TRUE(text.contains("Interval=25\r\n"));
    EXPECT_TRUE(text.contains("AutoCheck=0\r\n"));
    EXPECT_TRUE(text.contains("Mode=0\r\n"));
    // No switch touched this key, so it must survive the rewriting of the others, Korean letters
    // included.
    EXPECT_TRUE(text.contains("StationName1=202동\r\n"));
    EXPECT_EQ(fx.ViewLinesWith("수집 방식 전환: MODBUS TCP (포트 502)").size(), 1);
}

TEST(SettingsForm, LeftoversOfKilledWritesAreRemovedAtStart)
{
    FormFixture fx;
    fx.WriteSettings(SiteSettings{.stations = {{1, "202동"}}});
    const QString leftover = fx.Dir() + QStringLiteral("/.norva-dudazur.INI.tmp-Ab12Cd");
    QFile f(leftover);
    // Without this the last check could pass just because the leftover was never there.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Login]\nPW=secret\n");
    f.close();
    fx.Create();
    EXPECT_FALSE(QFile::exists(leftover));
}

} // namespace

namespace {

// A settings file that is there but cannot be read is an error, never a start on defaults:
// the creation stops before any connection, the box and the log say why, and the icon
// shows the fault.
TEST(SettingsForm, SettingsFileThatCannotBeReadIsAFaultAndNeverDefaults)
{
    FormFixture fx;
    // A recognisable address in the defaults: had the start fallen back on them, ServerIP would
    // hold it below.
    fx.WriteDefaults("[IP]\nIP=127.0.32.164\n");
    // Reading a folder as a file fails even for root, which taking away the read permission would
    // not achieve.
    ASSERT_TRUE(QDir().mkpath(fx.SettingsPath()));  // a folder in the file's place
    TForm1& f = fx.Create();
    f.ShowUnlessInTray();

    const QString text = QStringLiteral("설정 파일을 읽을 수 없음: %1 (Is a directory)").arg(fx.SettingsPath());
    // Comparing the whole list also proves that there was exactly one box.
    EXPECT_EQ(Probe(f).ErrorBoxTexts(), QStringList{text});
    EXPECT_EQ(fx.ViewLinesWith(text).size(), 1);
    EXPECT_EQ(f.SettingsFault(), text);
    EXPECT_EQ(TrayStateOf(Probe(f).BenchStatus()), TrayState::Fault);
    EXPECT_EQ(TrayToolTip(Probe(f).BenchStatus()), QStringLiteral("Norva_Dudazur\n") + text);
    EXPECT_TRUE(Probe(f).TrayIcon1()->isVisible());
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(Probe(f).tmrInit().Enabled());
    EXPECT_FALSE(Probe(f).FIsConnecting());
    EXPECT_TRUE(Probe(f).ServerIP().isEmpty()) << "nothing taken from the defaults";
    // The folder is still there, so the failed start did not replace it with a fresh settings
    // file.
    EXPECT_TRUE(QFileInfo(fx.SettingsPath()).isDir());
    EXPECT_TRUE(QDir(fx.Dir()).entryList({"Log*"}, QDir::Dirs).isEmpty());
}

TEST(SettingsForm, EmptySettingsSayOnceWhatToEdit)
{
    FormFixture fx;
    // Mode=1 makes the start use the database, so its empty user is noticed along with the empty
    // server address.
    fx.WriteSettings(QStringLiteral("[Check]\nAutoCheck=0\n[IP]\nIP=\n[CollectMode]\nMode=1\n"
                                    "[DB]\nIP=127.0.32.165\nID=\nDataBase=dust\n"));
    TForm1& f = fx.Create();
    const QString edit = QStringLiteral(" - 설정 파일을 편집하세요: ") + fx.SettingsPath();
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("서버1 주소가 설정되지 않음") + edit).size(), 1);
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("DB 사용자가 설정되지 않음") + edit).size(), 1);
    // The server's status carries its own hint alone; the one about the database user is not mixed
    // in.
    EXPECT_EQ(Probe(f).BenchStatus().Server(1).setupHint, QStringLiteral("서버1 주소가 설정되지 않음") + edit);
}

} // namespace
