// The installer's check: the result of each part, the verdict lines, the summary table and
// the exit code.

#include "check/CheckRules.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

using End = ConnectProbe::End;

TEST(CheckRules, ConnectResults)
{
    struct Case {
        ConnectProbe probe;
        const char* result;
        bool ok;
    } const cases[] = {
        {{End::Connected}, "정상", true},
        {{End::Failed, 111}, "연결 거부 (111)", false},
        {{End::Failed, 110}, "시간 초과 (110)", false},
        {{End::Failed, 113}, "호스트에 도달할 수 없음 (113)", false},
        {{End::Failed, 101}, "네트워크에 도달할 수 없음 (101)", false},
        {{End::Failed, 11001}, "주소를 찾을 수 없음 (11001)", false},
        {{End::Failed, 97}, "연결 실패 (97)", false},
        {{End::NoAnswer, 0, 8}, "응답 없음 (8초)", false},
        {{End::NoAddress}, "주소가 설정되지 않음", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConnectResult(c.probe), QString::fromUtf8(c.result));
        EXPECT_EQ(ConnectOk(c.probe), c.ok) << c.result;
    }
}

TEST(CheckRules, StationsPart)
{
    struct Case {
        int read, total;
        const char* result;
        bool ok;
    } const cases[] = {
        {3, 3, "정상 (3/3)", true},
        {2, 3, "읽기 실패 1곳 (2/3 읽음)", false},
        {0, 2, "읽기 실패 2곳 (0/2 읽음)", false},
        {0, 0, "관측소 없음", false},
    };
    for (const Case& c : cases) {
        const CheckPart p = StationsPart(c.read, c.total);
        EXPECT_EQ(p.result, QString::fromUtf8(c.result));
        EXPECT_EQ(p.ok, c.ok) << c.result;
        EXPECT_EQ(p.target, QStringLiteral("%1곳").arg(c.total));
    }
}

TEST(CheckRules, VerdictsSummaryAndExitCode)
{
    const std::vector<CheckPart> parts = {
        {"설정 파일", "/etc/norva-dudazur/norva-dudazur.INI", true, "정상"},
        {"DB", "127.0.0.1:3306/dust", true, "정상"},
        {"서버1", "10.0.0.5:15010", true, "정상"},
        {"서버2", "10.0.0.6:15010", false, "연결 거부 (111)"},
    };
    EXPECT_EQ(VerdictLine(parts[1]), QStringLiteral("DB: 정상"));
    EXPECT_EQ(VerdictLine(parts[3]), QStringLiteral("서버2: 연결 거부 (111)"));
    EXPECT_EQ(CheckExitCode(parts), 1);
    EXPECT_EQ(OverallLine(parts), QStringLiteral("결과: 문제 1건 - 서버2"));
    std::vector<CheckPart> good(parts.begin(), parts.end() - 1);
    EXPECT_EQ(CheckExitCode(good), 0);
    EXPECT_EQ(OverallLine(good), QStringLiteral("결과: 모두 정상"));

    // Every row starts its columns at the same terminal column, Korean names included.
    const QStringList rows = SummaryTable(parts).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 5);
    EXPECT_TRUE(rows[0].startsWith(QStringLiteral("항목")));
    const auto columnOf = [](const QString& row, const QString& cell) {
        return DisplayWidth(row.left(row.indexOf(cell)));
    };
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const QString& row = rows[int(k) + 1];
        EXPECT_EQ(columnOf(row, parts[k].target), columnOf(rows[0], QStringLiteral("대상"))) << row.toStdString();
        EXPECT_EQ(columnOf(row, parts[k].result), columnOf(rows[0], QStringLiteral("결과"))) << row.toStdString();
    }
}

TEST(CheckRules, DisplayWidthAndStationLines)
{
    EXPECT_EQ(DisplayWidth(QStringLiteral("DB")), 2);
    EXPECT_EQ(DisplayWidth(QStringLiteral("서버1")), 5);
    EXPECT_EQ(DisplayWidth(QStringLiteral("202동 PM2.5")), 11);

    struct Case {
        StationReadingText s;
        const char* line;
    } const cases[] = {
        {{1, "202동", true, "12", "8", "21.5", "40", {}}, "  1 202동: PM10 12, PM2.5 8, 온도 21.5, 습도 40"},
        {{3, "301동", true, "30", "17", "", "", {}}, "  3 301동: PM10 30, PM2.5 17"},  // the collector's
        {{2, "205동", false, {}, {}, {}, {}, "DB 데이터 없음"}, "  2 205동: 읽기 실패 - DB 데이터 없음"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StationLine(c.s), QString::fromUtf8(c.line));
}

} // namespace
