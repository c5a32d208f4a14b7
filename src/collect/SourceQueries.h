#pragma once

#include <QString>

// The database source's statements, shared by the window's reads and the installer's check.

// Rows whose sensor text has exactly six parts. The literals are in single quotes so the
// query also works under the ANSI_QUOTES server mode.
inline const QString kStationQuery =
    QStringLiteral("SELECT * FROM real_time WHERE LENGTH(sensordata) - LENGTH(REPLACE(sensordata, '/', '')) = 5");
inline const QString kReadingQuery = QStringLiteral("SELECT * FROM real_time WHERE BlinkerName = ?");
// The station rows' names that several of them share, compared by the database itself (its
// collation decides, as it does for the reading query's "="); NULL reads as the empty
// name, as it does in the station table.
inline const QString kSharedNamesQuery = QStringLiteral(
    "SELECT COALESCE(BlinkerName, '') AS name, COUNT(*) AS n FROM real_time"
    " WHERE LENGTH(sensordata) - LENGTH(REPLACE(sensordata, '/', '')) = 5"
    " GROUP BY COALESCE(BlinkerName, '') HAVING COUNT(*) > 1 ORDER BY name");
