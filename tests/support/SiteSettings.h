#pragma once

// A site's settings file as the tests write it: each key a field, written in the order and
// the form of the relay's own file (UTF-8, CR LF). The defaults are a quiet MODBUS site:
// automatic operation off, so nothing connects or collects unless the test asks, one
// server on 127.0.0.1 and the two stations of a new site's file. A test names only what
// it is about:
//
//   SiteSettings{.autoCheck = true, .ip = sim.Address(), .stations = {{1, "101동"}}}
//
// Texts that no site would write (odd keys, blanks, wrong values) are a reader's test and
// stay written out in that test.

#include "platform/DbClient.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

struct SiteSettings {
    // [Check]
    bool debugCheck = false;
    bool saveCheck = false;  // the hour files
    bool autoCheck = false;
    // [Interval], seconds; a text, so that a test can give one the relay must refuse.
    QString interval = QStringLiteral("10");
    // [Login]; server 2's account is written only when set (else it is server 1's).
    QString id = QStringLiteral("gwuser");
    QString pw = QStringLiteral("0A0B");
    QString id2, pw2;
    // [IP]; IP2 written only when set (else one server).
    QString ip = QStringLiteral("127.0.0.1");
    QString ip2;
    // [CollectMode]: 0 the MODBUS collector, 1 the database.
    int mode = 0;
    // [SYSTEM] "ID<i>=<number>", "StationName<i>=<name>", i from 1 in this order.
    std::vector<std::pair<int, QString>> stations{{1, QStringLiteral("202동")}, {2, QStringLiteral("205동")}};
    // [DB], written only when set.
    std::optional<DbParams> db;
    // [Metrics] TextfileDir, written only when set (blanks too).
    std::optional<QString> metricsDir;

    // A site that collects from its database: log saving and automatic operation on, a
    // tick every second, towards the server at `serverIp`; no stations in the file (the
    // database names them).
    static SiteSettings DatabaseSite(const DbParams& database, const QString& serverIp);

    QString Text() const;   // LF line ends
    QByteArray Bytes() const;  // the file's bytes: UTF-8, CR LF
    // Writes the file at `path`; false when it cannot be written whole.
    bool Write(const QString& path) const;
};
