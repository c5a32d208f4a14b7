// The installer's check run in process: a server that never answers costs its own wait or
// the check's deadline, whichever comes first, and the check still ends with its verdicts.

#include "check/SiteCheck.h"

#include "support/Loopback.h"
#include "support/SiteSettings.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// This test's own loopback addresses.
const QString kDropper = QStringLiteral("127.0.32.171");
const QString kCollector = QStringLiteral("127.0.32.172");

TEST(SiteCheck, AServerThatNeverAnswersIsGivenUpInTime)
{
    SynDropper dropper(kDropper, 15010);
    ASSERT_TRUE(dropper.Dropping());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(SiteSettings({.autoCheck = true, .ip = kDropper, .stations = {{1, "202동"}}})
                    .Write(dir.filePath("norva-dudazur.INI")));

    struct Case {
        const char* what;
        int serverWaitMs, deadlineMs;
        const char* verdict;
        qint64 atLeastMs, atMostMs;
    } const cases[] = {
        {"the server's own wait", 1000, 20000, "서버1: 응답 없음 (1초)", 900, 5000},
        {"the check's deadline", 20000, 2000, "서버1: 응답 없음 (2초)", 1900, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SiteCheckEnv env;
        env.ExePath = dir.filePath("norva-dudazur");
        env.ModbusHost = kCollector;
        env.ModbusPort = ClosedPort(kCollector);
        env.ServerWaitMs = c.serverWaitMs;
        env.DeadlineMs = c.deadlineMs;
        QStringList out;
        QElapsedTimer t;
        t.start();
        const int exit = RunSiteCheck(env, [&](const QString& line) { out << line; });
        const qint64 ms = t.elapsed();
        EXPECT_EQ(exit, 1);
        EXPECT_GE(ms, c.atLeastMs);
        EXPECT_LE(ms, c.atMostMs);
        EXPECT_TRUE(out.contains(QString::fromUtf8(c.verdict))) << out.join('\n').toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("  1 202동: 읽기 실패 - ") +
                                 QStringLiteral("Connect to %1:%2 failed: Connection refused").arg(kCollector).arg(env.ModbusPort)))
            << out.join('\n').toStdString();
    }
}

} // namespace
