#pragma once

#include "support/SiteSettings.h"
#include "support/TestDb.h"

#include <QStringList>

#include <algorithm>
#include <optional>
#include <utility>

// The station table the benchmarks walk: names "101동", "102동", ..., readings that differ
// from one station to the next.
inline QString StationName(int i) { return QStringLiteral("%1동").arg(100 + i); }

inline void FillRealTime(TestDatabase& db, int stations)
{
    db.CreateRealTime();
    for (int from = 1; from <= stations; from += 500) {
        QStringList rows;
        for (int i = from; i <= std::min(stations, from + 499); ++i)
            rows << QStringLiteral("(%1, '%2/%3/21.5/40/0/0')")
                        .arg(testdb::Literal(StationName(i)))
                        .arg(20 + i % 50)
                        .arg(10 + i % 30);
        db.Exec(QStringLiteral("INSERT INTO real_time (BlinkerName, SensorData) VALUES ") + rows.join(QLatin1Char(',')));
    }
}

// The settings of the window the benchmarks drive, as on site: log saving and automatic
// operation on, towards the simulator at `simHost`; the interval is long, ticks come from
// the benchmark. The station table is the database's (or the benchmark's own).
inline SiteSettings BenchWindowSite(const QString& simHost, int mode, std::optional<DbParams> db)
{
    return {.saveCheck = true,
            .autoCheck = true,
            .interval = QStringLiteral("600"),
            .ip = simHost,
            .mode = mode,
            .stations = {},
            .db = std::move(db)};
}
