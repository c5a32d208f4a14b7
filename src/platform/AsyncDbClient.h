#pragma once

#include "platform/DbClient.h"
#include "platform/NameLookup.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// The relay's database client: MariaDB Connector/C in its non-blocking mode, driven by
// socket notifiers and timers on the calling thread, so a database that hangs never holds
// up the event loop. Always TCP to Host:Port; a name is resolved on a thread of its own
// ("localhost" too, an empty host is 127.0.0.1) and a name with several addresses is tried
// address after address, the next one started when the attempts under way have not
// connected within 2 s; the first to finish its login wins.
//
// The library's own time-outs (connect, read, write of DbParams) are kept as timers: a
// server that hangs costs at most the connect time-out on open and the read or write
// time-out per wait for it. Messages are the library's own. After a lost-connection error
// the client reports itself closed, so the next read reconnects; other errors leave it
// open.
//
// One operation at a time. Each ends with exactly one call of its `done`, always from the
// event loop (never inside the call that started it), unless Close() or the client's end
// abandons it first: then `done` is never called.
class AsyncDbClient : public QObject {
    Q_OBJECT
public:
    struct Outcome {
        QString error;  // null on success: the library's message otherwise
        DbResult rows;
        bool Ok() const { return error.isNull(); }
    };
    using Done = std::function<void(const Outcome&)>;

    explicit AsyncDbClient(QObject* parent = nullptr);
    ~AsyncDbClient() override;
    AsyncDbClient(const AsyncDbClient&) = delete;
    AsyncDbClient& operator=(const AsyncDbClient&) = delete;

    // Opens a new connection; one that stands (and any operation) is closed first.
    void Open(const DbParams& params, Done done);
    bool IsOpen() const;
    // An operation is under way.
    bool Busy() const;
    // Abandons the operation under way and closes the connection, at once: what the
    // server is owed goes into the socket if it takes it now, and nothing is waited for.
    void Close();
    // A fixed query with no outside values in it.
    void Query(const QString& sql, Done done);
    // A prepared query with one bound text parameter (the one "?" of sql), prepared on its
    // first use on the current connection and executed on every later one; a call that
    // fails drops its statement.
    void QueryText(const QString& sql, const QString& param, Done done);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};
