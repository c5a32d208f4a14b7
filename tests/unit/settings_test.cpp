#include "config/IniFile.h"
#include "config/Settings.h"
#include "config/StationTable.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

namespace {

class SettingsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("norva-dudazur.INI"));
    DeploymentDefaults defaults{QStringLiteral("A1B2C3D4"), QStringLiteral("127.0.0.9"), QStringLiteral("dbsecret")};

    void Write(const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    Settings Read(const QByteArray& bytes)
    {
        Write(bytes);
        return ReadSettings(IniFile(path), defaults);
    }
};

TEST_F(SettingsTest, NewFileHasExactlyTheCreationKeys)
{
    IniFile ini(path);
    ASSERT_FALSE(ini.Exists());
    WriteNewSettingsFile(ini, defaults);

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QStringLiteral("[Check]\r\nDebugCheck=0\r\nSaveCheck=0\r\nAutoCheck=1\r\n"
                                          "[Interval]\r\nInterval=10\r\n"
                                          "[Login]\r\nID=gwuser\r\nPW=A1B2C3D4\r\nID2=\r\nPW2=\r\n"
                                          "[IP]\r\nIP=127.0.0.9\r\nIP2=\r\n"
                                          "[CollectMode]\r\nMode=1\r\n"
                                          "[SYSTEM]\r\nID1=1\r\nStationName1=202동\r\nID2=2\r\nStationName2=205동\r\n"
                                          "[DB]\r\nIP=127.0.0.1\r\nPort=3306\r\nID=root\r\nPW=dbsecret\r\nDataBase=dust\r\n"
                                          "[Log]\r\nKeepDays=90\r\n"
                                          "[Metrics]\r\nTextfileDir=\r\n")
                               .toUtf8());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // What a first start then runs with.
    const Settings s = ReadSettings(ini, defaults);
    EXPECT_FALSE(s.DebugCheck);
    EXPECT_FALSE(s.SaveCheck);
    EXPECT_TRUE(s.AutoCheck);
    EXPECT_EQ(s.Interval, 10);
    EXPECT_EQ(s.LoginId, QStringLiteral("gwuser"));
    EXPECT_EQ(s.LoginPw, QStringLiteral("A1B2C3D4"));
    EXPECT_EQ(s.LoginId2, QStringLiteral("gwuser"));
    EXPECT_EQ(s.LoginPw2, QStringLiteral("A1B2C3D4"));
    EXPECT_EQ(s.ServerIP, QStringLiteral("127.0.0.9"));
    EXPECT_EQ(s.ServerIP2, QString());
    EXPECT_FALSE(s.UseServer2);
    EXPECT_EQ(s.DB_IP, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(s.DB_Port, 3306);
    EXPECT_EQ(s.DB_ID, QStringLiteral("root"));
    EXPECT_EQ(s.DB_PW, QStringLiteral("dbsecret"));
    EXPECT_EQ(s.DB_DB, QStringLiteral("dust"));
    EXPECT_EQ(s.CollectMode, 1);
    EXPECT_EQ(s.KeepDays, 90);
    EXPECT_EQ(s.MetricsDir, QString());
    EXPECT_EQ(SettingsSummary(s), QStringLiteral("환경설정 로드 완료 (서버1: 127.0.0.9 [gwuser], 단일서버)"));

    const StationTable stations = StationsFromIni(ini);
    ASSERT_EQ(stations.size(), 2u);
    EXPECT_EQ(stations[0].id, 1);
    EXPECT_EQ(stations[0].name, QStringLiteral("202동"));
    EXPECT_EQ(stations[1].id, 2);
    EXPECT_EQ(stations[1].name, QStringLiteral("205동"));
}

TEST_F(SettingsTest, EmptyFileGivesReadDefaultsAndLastResorts)
{
    const Settings s = Read("");
    EXPECT_FALSE(s.DebugCheck);
    EXPECT_TRUE(s.AutoCheck);
    EXPECT_EQ(s.Interval, 10);
    EXPECT_EQ(s.LoginId, QStringLiteral("gwuser"));
    EXPECT_EQ(s.LoginPw, QStringLiteral("A1B2C3D4"));
    EXPECT_EQ(s.LoginId2, QStringLiteral("gwuser"));
    EXPECT_EQ(s.LoginPw2, QStringLiteral("A1B2C3D4"));
    EXPECT_EQ(s.ServerIP, QStringLiteral("127.0.0.9"));
    EXPECT_FALSE(s.UseServer2);
    EXPECT_EQ(s.DB_IP, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(s.DB_PW, QStringLiteral("dbsecret"));
    EXPECT_EQ(s.CollectMode, 1);
    EXPECT_TRUE(StationsFromIni(IniFile(path)).empty());
}

TEST_F(SettingsTest, FallbackChains)
{
    using Field = std::function<QString(const Settings&)>;
    const Field loginId = [](const Settings& s) { return s.LoginId; };
    const Field loginPw = [](const Settings& s) { return s.LoginPw; };
    const Field loginId2 = [](const Settings& s) { return s.LoginId2; };
    const Field loginPw2 = [](const Settings& s) { return s.LoginPw2; };
    const Field serverIp = [](const Settings& s) { return s.ServerIP; };
    struct Case {
        QByteArray file;
        Field field;
        QString expected;
    } const cases[] = {
        {"[Login]\nID=\nID1=op1\n", loginId, QStringLiteral("op1")},
        {"[Login]\nID1=op1\n", loginId, QStringLiteral("op1")},
        {"[Login]\nID= \t\nID1=\n", loginId, QStringLiteral("gwuser")},
        {"[Login]\nID=\x01 bob\x1f\nID1=op1\n", loginId, QStringLiteral("bob")},  // control codes trimmed
        {"[Login]\nPW=\nPW1=  \nPASS1=p4\n", loginPw, QStringLiteral("p4")},
        {"[Login]\nPASS=p2\nPW1=p3\n", loginPw, QStringLiteral("p2")},
        {"[Login]\nPW=\nPASS1=\n", loginPw, QStringLiteral("A1B2C3D4")},
        {"[Login]\nPW=\n", loginPw, QStringLiteral("A1B2C3D4")},  // PASS1 missing: its default
        {"[Login]\nID=a\nPW=b\nID2=\nPW2= \n", loginId2, QStringLiteral("a")},
        {"[Login]\nID=a\nPW=b\nID2=\nPW2= \n", loginPw2, QStringLiteral("b")},
        {"[Login]\nID1=c\nPASS1=d\n", loginId2, QStringLiteral("c")},
        {"[Login]\nPW=b\nPW2=\nPASS2=q\n", loginPw2, QStringLiteral("q")},
        {"[Login]\nID2= two \n", loginId2, QStringLiteral("two")},
        {"[IP]\nIP=\nIP1=127.0.0.7\n", serverIp, QStringLiteral("127.0.0.7")},
        {"[IP]\nIP=\x01 127.0.0.8 \n", serverIp, QStringLiteral("127.0.0.8")},
        {"[IP]\nIP1=127.0.0.7\n", serverIp, QStringLiteral("127.0.0.9")},  // IP missing: its default wins
        {"[IP]\nIP=\nIP1=\n", serverIp, QStringLiteral("127.0.0.9")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.field(Read(c.file)), c.expected) << c.file.constData();
}

TEST_F(SettingsTest, SecondServerAndSummary)
{
    struct Case {
        QByteArray file;
        QString ip2;
        bool use;
        QString summary;
    } const cases[] = {
        {"[IP]\nIP=127.0.0.2\nIP2=\"  \"\n", QString(), false,
         QStringLiteral("환경설정 로드 완료 (서버1: 127.0.0.2 [gwuser], 단일서버)")},
        {"[IP]\nIP=127.0.0.2\nIP2=0.0.0.0\n", QStringLiteral("0.0.0.0"), false,
         QStringLiteral("환경설정 로드 완료 (서버1: 127.0.0.2 [gwuser], 단일서버)")},
        {"[IP]\nIP=127.0.0.2\nIP2= 10.0.0.5 \n[Login]\nID=one\nID2=two\n", QStringLiteral("10.0.0.5"), true,
         QStringLiteral("환경설정 로드 완료 (서버1: 127.0.0.2 [one], 서버2: 10.0.0.5 [two])")},
        {"[IP]\nIP=127.0.0.2\nIP2=\t127.0.0.3\x02\n", QStringLiteral("127.0.0.3"), true,
         QStringLiteral("환경설정 로드 완료 (서버1: 127.0.0.2 [gwuser], 서버2: 127.0.0.3 [gwuser])")},
    };
    for (const Case& c : cases) {
        const Settings s = Read(c.file);
        EXPECT_EQ(s.ServerIP2, c.ip2) << c.file.constData();
        EXPECT_EQ(s.UseServer2, c.use) << c.file.constData();
        EXPECT_EQ(SettingsSummary(s), c.summary);
    }
}

TEST_F(SettingsTest, SwitchesIntervalAndMode)
{
    struct Case {
        QByteArray file;
        bool debug, save, autoOn;
        int interval, mode;
    } const cases[] = {
        {"[Check]\nDebugCheck=yes\nSaveCheck=true\nAutoCheck=0\n", false, false, false, 10, 1},
        {"[Check]\nDebugCheck= 1 \nSaveCheck=1\nAutoCheck=2\n", true, true, false, 10, 1},
        {"[Check]\nAutoCheck=\n[Interval]\nInterval=abc\n", false, false, false, 10, 1},
        {"[Interval]\nInterval=0\n[CollectMode]\nMode=0\n", false, false, true, 0, 0},
        {"[Interval]\nInterval=\n[CollectMode]\nMode=2\n", false, false, true, 10, 2},
        {"[Interval]\nInterval=0x1E\n[CollectMode]\nMode=-5\n", false, false, true, 30, -5},
        {"[Interval]\nInterval=15s\n[CollectMode]\nMode=modbus\n", false, false, true, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.constData());
        const Settings s = Read(c.file);
        EXPECT_EQ(s.DebugCheck, c.debug);
        EXPECT_EQ(s.SaveCheck, c.save);
        EXPECT_EQ(s.AutoCheck, c.autoOn);
        EXPECT_EQ(s.Interval, c.interval);
        EXPECT_EQ(s.CollectMode, c.mode);
    }
}

TEST_F(SettingsTest, LogKeepDays)
{
    // A file without the key (every site's file from before it) keeps its logs.
    EXPECT_EQ(Read("[Check]\nAutoCheck=1\n").KeepDays, 0);
    EXPECT_EQ(Read("[Log]\nKeepDays=0\n").KeepDays, 0);
    EXPECT_EQ(Read("[log]\nkeepdays=30\n").KeepDays, 30);
    EXPECT_EQ(Read("[Log]\nKeepDays=\n").KeepDays, 0);
    EXPECT_EQ(Read("[Log]\nKeepDays=a week\n").KeepDays, 0);
}

TEST_F(SettingsTest, MetricsFolderIsOffUnlessNamed)
{
    EXPECT_EQ(Read("[Check]\nAutoCheck=1\n").MetricsDir, QString());
    EXPECT_EQ(Read("[Metrics]\nTextfileDir=\n").MetricsDir, QString());
    EXPECT_EQ(Read("[Metrics]\nTextfileDir=  \t\n").MetricsDir, QString());
    EXPECT_EQ(Read("[metrics]\ntextfiledir= /var/lib/prometheus/node-exporter \n").MetricsDir,
              QStringLiteral("/var/lib/prometheus/node-exporter"));
}

TEST_F(SettingsTest, DatabaseKeysAreTakenAsRead)
{
    const Settings empty = Read("[DB]\nIP=\nPort=\nID=\nPW=\nDataBase=\n");
    EXPECT_EQ(empty.DB_IP, QString());
    EXPECT_EQ(empty.DB_Port, 3306);
    EXPECT_EQ(empty.DB_ID, QString());
    EXPECT_EQ(empty.DB_PW, QString());
    EXPECT_EQ(empty.DB_DB, QString());

    // No control-code trimming and no fallback to the login section here.
    const Settings odd = Read("[Login]\nID=x\n[DB]\nID=\x01root\nPW=p w\nPort=3307\n");
    EXPECT_EQ(odd.DB_ID, QStringLiteral("\x01root"));
    EXPECT_EQ(odd.DB_PW, QStringLiteral("p w"));
    EXPECT_EQ(odd.DB_Port, 3307);
    EXPECT_EQ(odd.DB_IP, QStringLiteral("127.0.0.1"));
}

TEST_F(SettingsTest, DeploymentDefaultsAreReadAndNeverWritten)
{
    const QString file = dir.filePath(QStringLiteral("norva-dudazur.defaults.INI"));
    const DeploymentDefaults none = DeploymentDefaults::Load(file);
    EXPECT_TRUE(none.LoginPw.isEmpty());
    EXPECT_TRUE(none.ServerIP.isEmpty());
    EXPECT_TRUE(none.DbPw.isEmpty());
    EXPECT_FALSE(QFile::exists(file));

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[login]\r\npw = 0A0B0C \r\n[IP]\r\nIP=127.0.0.4\r\n[DB]\r\nID=root\r\n");
    f.close();
    const DeploymentDefaults d = DeploymentDefaults::Load(file);
    EXPECT_EQ(d.LoginPw, QStringLiteral("0A0B0C"));
    EXPECT_EQ(d.ServerIP, QStringLiteral("127.0.0.4"));
    EXPECT_EQ(d.DbPw, QString());
}

// The example of the README is filled in as printed on sites: it must read as it says.
TEST_F(SettingsTest, ReadmeExampleReadsAsItDocuments)
{
    QFile readme(QStringLiteral(DUDAZUR_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const qsizetype section = text.indexOf(QStringLiteral("## Pointing it at a site"));
    ASSERT_GE(section, 0);
    const qsizetype begin = text.indexOf(QStringLiteral("```ini\n"), section);
    ASSERT_GE(begin, 0);
    const qsizetype end = text.indexOf(QStringLiteral("```"), begin + 7);
    ASSERT_GT(end, begin);
    const QString block = text.mid(begin + 7, end - begin - 7);
    Write(block.toUtf8());

    const IniFile ini(path);
    // No comment may trail a value: each is read whole.
    for (const QString& line : block.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('[')) || line.isEmpty())
            continue;
        EXPECT_FALSE(line.contains(QLatin1Char(';'))) << line.toStdString();
    }
    const Settings s = ReadSettings(ini, defaults);
    EXPECT_FALSE(s.DebugCheck);
    EXPECT_TRUE(s.SaveCheck);
    EXPECT_TRUE(s.AutoCheck);
    EXPECT_EQ(s.Interval, 10);
    EXPECT_EQ(s.LoginId, QStringLiteral("gwuser"));
    EXPECT_EQ(s.LoginPw, QStringLiteral("0A0B0C"));
    EXPECT_EQ(s.LoginId2, QStringLiteral("gwuser"));
    EXPECT_EQ(s.LoginPw2, QStringLiteral("0A0B0C"));
    EXPECT_EQ(s.ServerIP, QStringLiteral("192.0.2.10"));
    EXPECT_FALSE(s.UseServer2);
    EXPECT_EQ(SettingsSummary(s), QStringLiteral("환경설정 로드 완료 (서버1: 192.0.2.10 [gwuser], 단일서버)"));
    EXPECT_EQ(s.CollectMode, 1);
    EXPECT_EQ(s.DB_IP, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(s.DB_Port, 3306);
    EXPECT_EQ(s.DB_ID, QStringLiteral("root"));
    EXPECT_EQ(s.DB_PW, QStringLiteral("dbsecret"));
    EXPECT_EQ(s.DB_DB, QStringLiteral("dust"));
    EXPECT_EQ(s.KeepDays, 90);
    EXPECT_EQ(s.MetricsDir, QString());
    const StationTable stations = StationsFromIni(ini);
    ASSERT_EQ(stations.size(), 2u);
    EXPECT_EQ(stations[0].id, 1);
    EXPECT_EQ(stations[0].name, QStringLiteral("202동"));
    EXPECT_EQ(stations[1].id, 2);
    EXPECT_EQ(stations[1].name, QStringLiteral("205동"));
}

TEST(TrimControlTest, TrimsCodesUpToBlankOnly)
{
    EXPECT_EQ(TrimControl(QStringLiteral("\x01\t\r\n a b \x1f\x20")), QStringLiteral("a b"));
    EXPECT_EQ(TrimControl(QStringLiteral("\x7f" "x\u00a0")), QStringLiteral("\x7f" "x\u00a0"));
    EXPECT_EQ(TrimControl(QStringLiteral(" \x01 ")), QString());
}

TEST_F(SettingsTest, StationsFromTheSettingsFile)
{
    using Rows = std::vector<std::pair<int, QString>>;
    struct Case {
        const char* name;
        QByteArray system;
        Rows expected;
    } const cases[] = {
        {"gaps", "ID1=1\nStationName1=a\nID2=2\nStationName2=b\nID5=5\nStationName5=e\n",
         {{1, "a"}, {2, "b"}, {5, "e"}}},
        {"order by key number, not by line", "ID2=20\nStationName2=b\nID1=10\nStationName1=a\n",
         {{10, "a"}, {20, "b"}}},
        {"number 0 and below are kept, -1 is not", "ID1=0\nStationName1=z\nID2=-1\nStationName2=m\nID3=-2\nStationName3=n\n",
         {{0, "z"}, {-2, "n"}}},
        {"number without name, or blank name", "ID3=3\nID4=4\nStationName4= \x01\x1f\n", {}},
        {"name without number, or no number", "StationName4=d\nID5=five\nStationName5=e\n", {}},
        {"keys above 10 ignored", "ID10=10\nStationName10=j\nID11=11\nStationName11=k\n", {{10, "j"}}},
        {"name kept as read, hex number", "ID1=0x10\nStationName1=\x01" "202동\n", {{16, "\x01" "202동"}}},
        {"duplicate ID: first wins", "ID1=7\nid1=8\nStationName1=a\n", {{7, "a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("[Other]\nID1=99\nStationName1=x\n[system]\n" + c.system);
        const StationTable table = StationsFromIni(IniFile(path));
        Rows got;
        for (const TStationName& st : table)
            got.emplace_back(st.id, st.name);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(StationTableRules, ReadableStationIsInsideTheTableAndNumberedAboveZero)
{
    const StationTable table{{1, QStringLiteral("101동")}, {0, QStringLiteral("빈자리")}, {-3, QStringLiteral("음수")},
                             {21846, QStringLiteral("먼동")}};
    const struct {
        std::int64_t index;
        const char* name;  // null: outside the table
        bool readable;
    } rows[] = {{0, "101동", true},   {1, "빈자리", false}, {2, "음수", false}, {3, "먼동", true},
                {4, nullptr, false},  {100, nullptr, false}, {-1, nullptr, false},
                {std::int64_t(1) << 32, nullptr, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.index);
        const TStationName* st = StationAt(table, r.index);
        if (r.name) {
            ASSERT_NE(st, nullptr);
            EXPECT_EQ(st->name, QString::fromUtf8(r.name));
        } else {
            EXPECT_EQ(st, nullptr);
        }
        EXPECT_EQ(IsReadableStation(table, r.index), r.readable);
    }
    EXPECT_EQ(StationAt(StationTable{}, 0), nullptr);
    EXPECT_FALSE(IsReadableStation(StationTable{}, 0));
}

TEST(StationTableRules, SharedNamesLine)
{
    EXPECT_EQ(SharedStationNamesLine({}), QString());
    EXPECT_EQ(SharedStationNamesLine({{QStringLiteral("202동"), 2}, {QString(), 3}}),
              QStringLiteral("관측소 이름 중복: [202동] 2개, [] 3개"));
    EXPECT_EQ(SharedStationNamesLine({{"a", 2}, {"b", 2}, {"c", 4}}, 2), QStringLiteral("관측소 이름 중복: [a] 2개, [b] 2개 외 1개"));
}

} // namespace
