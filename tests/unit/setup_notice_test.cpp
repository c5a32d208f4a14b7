// What the relay says about a site it cannot run as set up: the texts, when it ends rather
// than wait for the operator, and how the status views show a setup problem in place of the
// error it causes.

#include "config/SetupNotice.h"
#include "dudazur/RelayStatus.h"

#include <gtest/gtest.h>

namespace {

const QString kPath = QStringLiteral("/etc/norva-dudazur/norva-dudazur.INI");

TEST(SetupNotice, UnreadableSettingsTextAndWhenTheRelayEnds)
{
    EXPECT_EQ(SettingsUnreadableText(kPath, QStringLiteral("Permission denied")),
              QStringLiteral("설정 파일을 읽을 수 없음: /etc/norva-dudazur/norva-dudazur.INI (Permission denied)"));
    struct Case {
        bool noScreen, service, ends;
    } const cases[] = {
        {false, false, false},  // a desktop: the box and the red icon wait for the operator
        {true, false, true},    // headless: nobody would see them
        {false, true, true},    // a user service on a desktop: the unit must show failed
        {true, true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EndsOnSettingsFault(c.noScreen, c.service), c.ends) << c.noScreen << c.service;
    EXPECT_EQ(kExitSettingsUnreadable, 78);
}

TEST(SetupNotice, HintsForSettingsLeftEmpty)
{
    const QString edit = QStringLiteral(" - 설정 파일을 편집하세요: ") + kPath;
    struct Case {
        const char* what;
        QString ip;
        bool database;
        QString dbName, dbUser;
        QString server1, databaseHint;
    } const cases[] = {
        {"all set", "10.0.0.5", true, "dust", "root", {}, {}},
        {"no server address", "", true, "dust", "root", "서버1 주소가 설정되지 않음" + edit, {}},
        {"blanks only", " \t", false, "", "", "서버1 주소가 설정되지 않음" + edit, {}},
        {"no database name", "10.0.0.5", true, "", "root", {}, "DB 이름이 설정되지 않음" + edit},
        {"no database user", "10.0.0.5", true, "dust", " ", {}, "DB 사용자가 설정되지 않음" + edit},
        {"neither", "", true, "", "", "서버1 주소가 설정되지 않음" + edit, "DB 이름과 사용자가 설정되지 않음" + edit},
        {"MODBUS mode needs no database", "10.0.0.5", false, "", "", {}, {}},
    };
    for (const Case& c : cases) {
        const SetupHints h = SetupHintsFor(kPath, c.ip, c.database, c.dbName, c.dbUser);
        EXPECT_EQ(h.server1, c.server1) << c.what;
        EXPECT_EQ(h.database, c.databaseHint) << c.what;
    }
}

TEST(SetupNotice, SecondStartSaysWhetherTheRunningRelayWasReached)
{
    EXPECT_EQ(SecondStartText(true), QStringLiteral("이미 실행 중 - 창을 띄웠습니다"));
    EXPECT_TRUE(SecondStartText(false).startsWith(QStringLiteral("이미 실행 중 - ")));
    EXPECT_NE(SecondStartText(false), SecondStartText(true));
}

TEST(SetupNotice, ViewsShowTheHintInPlaceOfTheErrorItCauses)
{
    const QString hint = QStringLiteral("서버1 주소가 설정되지 않음 - 설정 파일을 편집하세요: ") + kPath;
    const QDateTime t(QDate(2024, 3, 5), QTime(14, 0, 0));
    RelayStatus st;
    st.SetServerHint(1, hint);
    st.ServerDown(1, QStringLiteral("오류 11001"), t);
    EXPECT_EQ(ServerLine(st, 1), QStringLiteral("서버1: 연결 안 됨 - ") + hint);
    EXPECT_FALSE(TrayToolTip(st).contains(QStringLiteral("11001")));
    EXPECT_EQ(TrayStateOf(st), TrayState::Fault);

    // The database's hint replaces the source's error while the relay reads the database.
    const QString dbHint = QStringLiteral("DB 이름이 설정되지 않음 - 설정 파일을 편집하세요: ") + kPath;
    st.SetDatabaseHint(dbHint);
    st.SetSourceMode(true);
    EXPECT_TRUE(TrayToolTip(st).endsWith(QStringLiteral("수집 원본: ") + dbHint)) << "also after a connect that worked";
    st.SourceUnreachable(QStringLiteral("DB 연결 실패"), t);
    EXPECT_TRUE(TrayToolTip(st).endsWith(QStringLiteral("수집 원본: 연결 안 됨 - ") + dbHint));
    // The collector has no use for the database's hint; a mode change starts its source afresh.
    st.SetSourceMode(false);
    EXPECT_FALSE(TrayToolTip(st).contains(dbHint));
    st.SourceUnreachable(QStringLiteral("수집기 접속 실패"), t);
    EXPECT_TRUE(TrayToolTip(st).endsWith(QStringLiteral("수집 원본: 연결 안 됨 - 수집기 접속 실패 (14:00:00)")));
}

TEST(SetupNotice, UnreadableSettingsAreAFaultWhateverElseHolds)
{
    const QString fault = SettingsUnreadableText(kPath, QStringLiteral("Is a directory"));
    RelayStatus st;
    st.SetServerConfigured(2, true);
    st.ServerLoggedIn(1);
    st.ServerLoggedIn(2);
    ASSERT_EQ(TrayStateOf(st), TrayState::Normal);
    st.SetSettingsFault(fault);
    EXPECT_EQ(TrayStateOf(st), TrayState::Fault);
    EXPECT_EQ(TrayReason(st), fault);
    EXPECT_EQ(TrayToolTip(st), QStringLiteral("Norva_Dudazur\n") + fault);
}

} // namespace
