#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

// Connection settings of DbClient::Open.
struct DbParams {
    QString Host;
    int Port = 3306;
    QString User;
    QString Password;
    QString Database;
    QString CharacterSet = QStringLiteral("utf8mb4");
    int ConnectTimeoutSec = 5;
    int ReadTimeoutSec = 10;
    int WriteTimeoutSec = 10;
};

// A fully fetched result: rows in the order the server returned them.
class DbResult {
public:
    QStringList Columns;
    std::vector<std::vector<std::optional<QByteArray>>> Rows;

    int RecordCount() const { return static_cast<int>(Rows.size()); }
    bool IsEmpty() const { return Rows.empty(); }
    // Column `name` (matched without regard to case) of row `row` as UTF-8 text; NULL reads
    // as the empty text. Throws Error when there is no such column.
    QString Text(int row, const QString& name) const;
};

// Database client on MariaDB Connector/C, always over TCP to Host:Port ("localhost" is
// resolved like any name, an empty host means 127.0.0.1). A server that hangs costs at
// most the connect time-out on open and the read or write time-out per query. Every
// failure throws Error carrying the client's message. After a
// lost-connection error (server gone, lost connection) the client reports itself closed
// so that the next read reconnects; other errors leave it open.
class DbClient {
public:
    DbClient();
    ~DbClient();
    DbClient(const DbClient&) = delete;
    DbClient& operator=(const DbClient&) = delete;

    void Open(const DbParams& params);
    bool IsOpen() const;
    void Close();
    // A fixed query with no outside values in it.
    DbResult Query(const QString& sql);
    // A prepared query with one bound text parameter (the one "?" of sql). The statement is
    // prepared on the first call with this sql on the current connection and executed on
    // every later one; a new connection (Open after Close, or after a lost connection)
    // prepares it again. A call that fails drops its statement.
    DbResult QueryText(const QString& sql, const QString& param);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};
