// Passing over the rest of a tick's stations once their common source is unreachable.

#include "collect/WalkSkip.h"
#include "platform/Error.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace {

TEST(WalkSkip, Table)
{
    const struct Case {
        const char* what;
        std::function<void(WalkSkip&)> failures;
        int passedOver;
        bool skipping;
        std::optional<QString> line;
        const char* stationReason = "건너뜀";  // what each station passed over shows
    } cases[] = {
        {"nothing failed", [](WalkSkip&) {}, 0, false, std::nullopt},
        {"database reconnect failed", [](WalkSkip& s) { s.OnDatabaseReconnectFailed(); }, 12, true,
         QStringLiteral("DB 연결 실패로 남은 관측소 12개 건너뜀"), "DB 연결 실패로 건너뜀"},
        {"collector connect refused or timed out",
         [](WalkSkip& s) { EXPECT_TRUE(s.OnCollectorFailure(ConnectError(QStringLiteral("refused")))); }, 3, true,
         QStringLiteral("MODBUS 수집기 연결 실패로 남은 관측소 3개 건너뜀"), "MODBUS 수집기 연결 실패로 건너뜀"},
        {"a read time-out after a good connect stays per station",
         [](WalkSkip& s) { EXPECT_FALSE(s.OnCollectorFailure(Error(QStringLiteral("Read timed out")))); }, 0, false,
         std::nullopt},
        {"any other failure stays per station",
         [](WalkSkip& s) { EXPECT_FALSE(s.OnCollectorFailure(std::runtime_error("x"))); }, 0, false, std::nullopt},
        {"the failing station was the last: no line", [](WalkSkip& s) { s.OnDatabaseReconnectFailed(); }, 0, true,
         std::nullopt, "DB 연결 실패로 건너뜀"},
        {"the first reason is the one told",
         [](WalkSkip& s) {
             s.OnCollectorConnectFailed();
             s.OnDatabaseReconnectFailed();
         },
         1, true, QStringLiteral("MODBUS 수집기 연결 실패로 남은 관측소 1개 건너뜀"), "MODBUS 수집기 연결 실패로 건너뜀"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WalkSkip skip;
        c.failures(skip);
        EXPECT_EQ(skip.Skipping(), c.skipping);
        for (int i = 0; i < c.passedOver; ++i)
            skip.PassOver();
        EXPECT_EQ(skip.Skipped(), c.passedOver);
        EXPECT_EQ(skip.Line(), c.line);
        EXPECT_EQ(skip.StationReason().toStdString(), c.stationReason);
    }
}

} // namespace
