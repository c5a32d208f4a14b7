#include "platform/AsyncDbClient.h"

#include "platform/DbCommon.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// A name with several addresses: the next one is started when the logins under way have
// not finished within this (RFC 8305's connection attempt delay).
constexpr int kNextAttemptMs = 2000;
// A healthy database answers a query within a millisecond or so: that answer is waited
// for on the spot, at most this long, which saves the event loop a turn per query (a wake-up
// that costs more than the wait). One that takes longer is waited for on the event loop.
constexpr int kQuickAnswerMs = 2;
// An operation that is abandoned is finished by telling the library its time is up; it
// then fails at the next wait. A few rounds are always enough (one per wait it was in).
constexpr int kAbandonRounds = 16;

// Server errors are numbered below 2000, the client library's own from 2000 on: a login
// the server turned down says more than a refused second address.
bool FromServer(unsigned int code)
{
    return code > 0 && code < 2000;
}

} // namespace

// One connection handle and the library call it is in. The call is resumed with the
// events it waited for, from its socket's notifiers or its time limit.
struct DbHandle {
    MYSQL* m = nullptr;
    int fd = -1;
    QSocketNotifier* readable = nullptr;
    QSocketNotifier* writable = nullptr;
    QTimer* limit = nullptr;              // the library's time-out of the wait
    int waiting = 0;                      // MYSQL_WAIT_* of the call under way, 0 when none
    std::function<int(int events)> cont;  // resumes the call; returns what it waits for next
    std::function<void()> finished;       // runs once the call has returned
    MYSQL* connectResult = nullptr;
    QString address;                      // the numeric address it connects to
    // What a login reads after its first wait.
    QByteArray host, user, password, database;

    DbHandle() : limit(new QTimer) { limit->setSingleShot(true); }
    ~DbHandle()
    {
        DropNotifiers();
        limit->stop();
        QObject::disconnect(limit, nullptr, nullptr, nullptr);
        limit->deleteLater();  // it may be the sender that got us here
    }

    void DropNotifiers()
    {
        for (QSocketNotifier** n : {&readable, &writable}) {
            if (!*n)
                continue;
            (*n)->setEnabled(false);
            QObject::disconnect(*n, nullptr, nullptr, nullptr);
            (*n)->deleteLater();  // it may be the sender that got us here
            *n = nullptr;
        }
        fd = -1;
    }
};

struct AsyncDbClient::Impl {
    explicit Impl(AsyncDbClient& owner) : q(owner)
    {
        nextAttempt.setSingleShot(true);
        QObject::connect(&nextAttempt, &QTimer::timeout, &q, [this] { StartAttempt(); });
    }

    AsyncDbClient& q;
    std::unique_ptr<DbHandle> conn;
    std::unordered_map<QByteArray, MYSQL_STMT*> prepared;

    // The operation under way.
    Done done;
    quint64 generation = 0;  // changes when an operation is abandoned
    int depth = 0;           // public calls on the stack: results wait for the event loop

    // Opening.
    DbParams params;
    QString host;
    NameLookup lookup;
    NetAddressList addresses;
    size_t nextAddress = 0;
    std::vector<std::unique_ptr<DbHandle>> attempts;
    QTimer nextAttempt;
    QString firstServerError, lastError;

    // Executing: what the library reads while the call goes on.
    QByteArray queryText;
    QByteArray paramValue;
    unsigned long paramLength = 0;
    MYSQL_BIND paramBind{};

    // -- driving the library ------------------------------------------------------------

    std::unique_ptr<DbHandle> NewHandle()
    {
        auto h = std::make_unique<DbHandle>();
        DbHandle* hp = h.get();
        QObject::connect(h->limit, &QTimer::timeout, &q, [this, hp] { OnEvent(*hp, MYSQL_WAIT_TIMEOUT); });
        return h;
    }

    // Hands the call's wish to the event loop, or finishes it when it has returned.
    void Drive(DbHandle& h, int status)
    {
        // A query's answer that is due at once is taken here (never a connect: its waits are
        // the ones a dead address drags out).
        if (status == MYSQL_WAIT_READ || status == (MYSQL_WAIT_READ | MYSQL_WAIT_TIMEOUT)) {
            if (&h == conn.get() && h.cont) {
                pollfd p{static_cast<int>(mysql_get_socket(h.m)), POLLIN, 0};
                if (p.fd >= 0 && ::poll(&p, 1, kQuickAnswerMs) > 0)
                    status = h.cont(MYSQL_WAIT_READ);
            }
        }
        h.waiting = status;
        if (status == 0) {
            h.limit->stop();
            if (h.writable)
                h.writable->setEnabled(false);
            // The library may have closed the socket (a lost connection): never watch a
            // descriptor that is gone. A readable one stays watched while idle: switching
            // it on and off for every query would change the event loop's poll set.
            if (h.fd >= 0 && mysql_get_socket(h.m) != h.fd)
                h.DropNotifiers();
            auto f = std::move(h.finished);
            h.finished = nullptr;
            h.cont = nullptr;
            if (f)
                f();
            return;
        }
        Watch(h);
        if (status & MYSQL_WAIT_TIMEOUT)
            h.limit->start(static_cast<int>(std::min<unsigned int>(mysql_get_timeout_value_ms(h.m), 24u * 3600 * 1000)));
        else
            h.limit->stop();
    }

    void Watch(DbHandle& h)
    {
        const int s = static_cast<int>(mysql_get_socket(h.m));
        if (s != h.fd)
            h.DropNotifiers();
        if (s < 0)
            return;
        if (!h.readable) {
            h.fd = s;
            DbHandle* hp = &h;
            h.readable = new QSocketNotifier(s, QSocketNotifier::Read, &q);
            h.writable = new QSocketNotifier(s, QSocketNotifier::Write, &q);
            h.writable->setEnabled(false);
            QObject::connect(h.readable, &QSocketNotifier::activated, &q, [this, hp] { OnEvent(*hp, MYSQL_WAIT_READ); });
            QObject::connect(h.writable, &QSocketNotifier::activated, &q, [this, hp] { OnEvent(*hp, MYSQL_WAIT_WRITE); });
        }
        const bool wantRead = h.waiting & MYSQL_WAIT_READ;
        if (h.readable->isEnabled() != wantRead)
            h.readable->setEnabled(wantRead);
        const bool wantWrite = h.waiting & (MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
        if (h.writable->isEnabled() != wantWrite)
            h.writable->setEnabled(wantWrite);
    }

    void OnEvent(DbHandle& h, int event)
    {
        if (!h.cont || !(h.waiting & event)) {
            // Readable while idle: the server closed or sent what nobody asked for. The
            // next operation finds out; until then the descriptor is not watched.
            if (event == MYSQL_WAIT_READ && h.readable && !h.cont)
                h.readable->setEnabled(false);
            return;
        }
        h.limit->stop();
        // The library takes a time-out from errno when it builds its message, as a
        // blocking wait would have left it.
        if (event == MYSQL_WAIT_TIMEOUT)
            errno = ETIMEDOUT;
        const int status = h.cont(event);
        Drive(h, status);
    }

    // Starts a library call: `start` runs it, `cont` resumes it, `finished` follows it.
    void Call(DbHandle& h, const std::function<int()>& start, std::function<int(int)> cont, std::function<void()> finished)
    {
        h.cont = std::move(cont);
        h.finished = std::move(finished);
        Drive(h, start());
    }

    // Ends the call under way on `h` without waiting: the library is told its time is up
    // until it returns.
    void Abandon(DbHandle& h)
    {
        h.finished = nullptr;
        for (int i = 0; i < kAbandonRounds && h.waiting != 0 && h.cont; ++i) {
            errno = ETIMEDOUT;
            h.waiting = h.cont(MYSQL_WAIT_TIMEOUT);
        }
        h.waiting = 0;
        h.cont = nullptr;
        h.limit->stop();
    }

    // Closes a handle whose call has returned: COM_QUIT goes into the socket if it takes
    // it at once; nothing is waited for.
    void CloseHandle(std::unique_ptr<DbHandle>& h)
    {
        if (!h)
            return;
        Abandon(*h);
        h->DropNotifiers();
        if (h->m) {
            int status = mysql_close_start(h->m);
            for (int i = 0; i < kAbandonRounds && status != 0; ++i) {
                errno = ETIMEDOUT;
                status = mysql_close_cont(h->m, MYSQL_WAIT_TIMEOUT);
            }
            h->m = nullptr;
        }
        h.reset();
    }

    void DropStatements()
    {
        for (auto& [text, stmt] : prepared)
            CloseStatement(stmt);
        prepared.clear();
    }

    static void CloseStatement(MYSQL_STMT* stmt)
    {
        my_bool r = 0;
        int status = mysql_stmt_close_start(&r, stmt);
        for (int i = 0; i < kAbandonRounds && status != 0; ++i) {
            errno = ETIMEDOUT;
            status = mysql_stmt_close_cont(&r, stmt, MYSQL_WAIT_TIMEOUT);
        }
    }

    void DropStatement(const QByteArray& text)
    {
        const auto it = prepared.find(text);
        if (it == prepared.end())
            return;
        CloseStatement(it->second);
        prepared.erase(it);
    }

    void CloseConnection()
    {
        if (!conn)
            return;
        // Statements first, on a connection whose call has returned.
        Abandon(*conn);
        DropStatements();
        CloseHandle(conn);
    }

    // -- ending an operation ---------------------------------------------------------------

    void Complete(Outcome outcome)
    {
        if (!done)
            return;
        Done d = std::move(done);
        done = nullptr;
        if (depth > 0) {
            // Inside the call that started it: the caller hears of it from the event loop.
            const quint64 gen = generation;
            QMetaObject::invokeMethod(
                &q,
                [this, gen, d = std::move(d), outcome = std::move(outcome)] {
                    if (gen == generation)
                        d(outcome);
                },
                Qt::QueuedConnection);
            return;
        }
        d(outcome);
    }

    void Fail(const QString& message) { Complete(Outcome{message.isNull() ? QStringLiteral("") : message, {}}); }

    // The error of the last call on the connection (or of `stmt`), closing the connection
    // when it means the connection is gone.
    void FailLast(MYSQL_STMT* stmt = nullptr)
    {
        MYSQL* m = conn->m;
        unsigned int code = stmt ? mysql_stmt_errno(stmt) : mysql_errno(m);
        QString message = ClientText(stmt ? mysql_stmt_error(stmt) : mysql_error(m));
        if (code == 0 && stmt) {
            code = mysql_errno(m);
            message = ClientText(mysql_error(m));
        }
        if (message.isEmpty())
            message = QStringLiteral("Database error %1").arg(code);
        if (IsConnectionLost(code))
            CloseConnection();
        Fail(message);
    }

    // Abandons the operation under way: its `done` is never called.
    void AbandonOperation()
    {
        ++generation;
        done = nullptr;
        lookup.Cancel();
        nextAttempt.stop();
        for (auto& a : attempts)
            CloseHandle(a);
        attempts.clear();
        addresses.clear();
        if (conn && conn->cont) {
            // A query cut off half way leaves the connection in no state to go on.
            CloseConnection();
        }
    }

    // -- opening -----------------------------------------------------------------------------

    void Open(const DbParams& p, Done d)
    {
        AbandonOperation();
        CloseConnection();
        done = std::move(d);
        params = p;
        const QString trimmed = p.Host.trimmed();
        host = trimmed.isEmpty() ? QStringLiteral("127.0.0.1") : trimmed;
        firstServerError.clear();
        lastError.clear();
        StartDbLibraryLean();
        NetAddressList literal = LiteralAddresses(host);
        if (!literal.empty()) {
            StartRace(std::move(literal));
            return;
        }
        const quint64 gen = generation;
        lookup.Start(host, [this, gen](const NetAddressList& found) {
            if (gen != generation)
                return;
            if (found.empty()) {
                Fail(QStringLiteral("Unknown server host '%1'").arg(host));
                return;
            }
            StartRace(found);
        });
    }

    void StartRace(NetAddressList found)
    {
        addresses = std::move(found);
        nextAddress = 0;
        StartAttempt();
    }

    // Starts a login at the next address; a login that fails at once goes on to the next.
    void StartAttempt()
    {
        while (nextAddress < addresses.size()) {
            auto h = NewHandle();
            h->address = addresses[nextAddress++].Text();
            h->m = mysql_init(nullptr);
            if (!h->m) {
                lastError = QStringLiteral("Out of memory for the database client");
                continue;
            }
            Configure(h->m);
            DbHandle* hp = h.get();
            attempts.push_back(std::move(h));
            if (nextAddress < addresses.size())
                nextAttempt.start(kNextAttemptMs);
            else
                nextAttempt.stop();
            hp->host = hp->address.toLatin1();
            hp->user = params.User.toUtf8();
            hp->password = params.Password.toUtf8();
            hp->database = params.Database.toUtf8();
            const auto port = static_cast<unsigned int>(params.Port);
            Call(
                *hp,
                [&] {
                    return mysql_real_connect_start(&hp->connectResult, hp->m, hp->host.constData(), hp->user.constData(),
                                                    hp->password.constData(),
                                                    hp->database.isEmpty() ? nullptr : hp->database.constData(), port,
                                                    nullptr, 0);
                },
                [hp](int events) { return mysql_real_connect_cont(&hp->connectResult, hp->m, events); },
                [this, hp] { AttemptFinished(hp); });
            return;
        }
        if (attempts.empty())
            Fail(!firstServerError.isEmpty() ? firstServerError : lastError);
    }

    void Configure(MYSQL* m)
    {
        const QByteArray charset = params.CharacterSet.toUtf8();
        const unsigned int connectTimeout = static_cast<unsigned int>(std::max(0, params.ConnectTimeoutSec));
        const unsigned int readTimeout = static_cast<unsigned int>(std::max(0, params.ReadTimeoutSec));
        const unsigned int writeTimeout = static_cast<unsigned int>(std::max(0, params.WriteTimeoutSec));
        // Reconnecting is ours to do (a new Open), never the library's behind our back.
        const my_bool noReconnect = 0;
        const unsigned int noLocalInfile = 0;
        const unsigned int tcp = MYSQL_PROTOCOL_TCP;
        mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
        mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.constData());
        if (connectTimeout > 0)
            mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
        if (readTimeout > 0)
            mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
        if (writeTimeout > 0)
            mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
        mysql_options(m, MYSQL_OPT_RECONNECT, &noReconnect);
        mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
        mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
    }

    void AttemptFinished(DbHandle* hp)
    {
        const auto it = std::find_if(attempts.begin(), attempts.end(), [&](const auto& a) { return a.get() == hp; });
        if (it == attempts.end())
            return;
        std::unique_ptr<DbHandle> h = std::move(*it);
        attempts.erase(it);
        if (h->connectResult) {
            // The first login to finish wins; the others are dropped.
            nextAttempt.stop();
            for (auto& a : attempts)
                CloseHandle(a);
            attempts.clear();
            addresses.clear();
            conn = std::move(h);
            Complete(Outcome{});
            return;
        }
        const unsigned int code = mysql_errno(h->m);
        QString message = ClientText(mysql_error(h->m));
        if (message.isEmpty())
            message = QStringLiteral("Database error %1").arg(code);
        // The library names the address it was given; the site knows the name it wrote.
        if (h->address != host)
            message.replace(QLatin1Char('\'') + h->address + QLatin1Char('\''), QLatin1Char('\'') + host + QLatin1Char('\''));
        lastError = message;
        if (FromServer(code) && firstServerError.isEmpty())
            firstServerError = message;
        CloseHandle(h);
        // The next address at once; the failure is final only when nothing is left.
        if (nextAddress < addresses.size()) {
            StartAttempt();
            return;
        }
        if (attempts.empty())
            Fail(!firstServerError.isEmpty() ? firstServerError : lastError);
    }

    // -- querying ----------------------------------------------------------------------------

    bool Begin(Done d)
    {
        if (done || (conn && conn->cont)) {
            // One operation at a time: a second one is refused, the first goes on.
            const quint64 gen = generation;
            QMetaObject::invokeMethod(
                &q, [gen, this, d = std::move(d)] {
                    if (gen == generation)
                        d(Outcome{QStringLiteral("Database client is busy"), {}});
                },
                Qt::QueuedConnection);
            return false;
        }
        done = std::move(d);
        if (!conn) {
            Fail(QStringLiteral("Database connection is not open"));
            return false;
        }
        return true;
    }

    void Query(const QByteArray& text)
    {
        queryText = text;
        DbHandle& h = *conn;
        auto rc = std::make_shared<int>(0);
        Call(
            h, [&] { return mysql_real_query_start(rc.get(), h.m, queryText.constData(), static_cast<unsigned long>(queryText.size())); },
            [rc, m = h.m](int events) { return mysql_real_query_cont(rc.get(), m, events); },
            [this, rc] {
                if (*rc != 0) {
                    FailLast();
                    return;
                }
                StoreResult();
            });
    }

    void StoreResult()
    {
        DbHandle& h = *conn;
        auto res = std::make_shared<MYSQL_RES*>(nullptr);
        Call(
            h, [&] { return mysql_store_result_start(res.get(), h.m); },
            [res, m = h.m](int events) { return mysql_store_result_cont(res.get(), m, events); },
            [this, res] {
                Outcome outcome;
                if (!*res) {
                    if (mysql_field_count(conn->m) != 0) {
                        FailLast();
                        return;
                    }
                    Complete(std::move(outcome));  // a statement without a result set
                    return;
                }
                ReadStoredResult(*res, outcome.rows);
                mysql_free_result(*res);
                Complete(std::move(outcome));
            });
    }

    void QueryText(const QByteArray& text, const QString& param)
    {
        paramValue = param.toUtf8();
        if (const auto it = prepared.find(text); it != prepared.end()) {
            Execute(text, it->second);
            return;
        }
        MYSQL_STMT* stmt = mysql_stmt_init(conn->m);
        if (!stmt) {
            FailLast();
            return;
        }
        auto rc = std::make_shared<int>(0);
        auto kept = std::make_shared<QByteArray>(text);
        // The statement is closed with the step that holds it unless it is kept: a prepare
        // that is abandoned leaves nothing behind.
        struct Owner {
            MYSQL_STMT* stmt = nullptr;
            ~Owner()
            {
                if (stmt)
                    CloseStatement(stmt);
            }
        };
        auto owner = std::make_shared<Owner>();
        owner->stmt = stmt;
        Call(
            *conn,
            [&] { return mysql_stmt_prepare_start(rc.get(), stmt, kept->constData(), static_cast<unsigned long>(kept->size())); },
            [rc, stmt](int events) { return mysql_stmt_prepare_cont(rc.get(), stmt, events); },
            [this, rc, stmt, kept, owner] {
                owner->stmt = nullptr;  // from here on, the paths below close or keep it
                if (*rc != 0) {
                    FailStatement(stmt, nullptr);
                    return;
                }
                if (mysql_stmt_param_count(stmt) != 1) {
                    const auto count = mysql_stmt_param_count(stmt);
                    CloseStatement(stmt);
                    Fail(QStringLiteral("The query takes %1 parameters, not one").arg(count));
                    return;
                }
                const my_bool updateMaxLength = 1;
                mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
                prepared.emplace(*kept, stmt);
                Execute(*kept, stmt);
            });
    }

    // A statement that failed is not trusted again: the next call prepares it afresh.
    // `text` is null for one that was never kept.
    void FailStatement(MYSQL_STMT* stmt, const QByteArray* text)
    {
        MYSQL* m = conn->m;
        unsigned int code = mysql_stmt_errno(stmt);
        QString message = ClientText(mysql_stmt_error(stmt));
        if (code == 0) {
            code = mysql_errno(m);
            message = ClientText(mysql_error(m));
        }
        if (message.isEmpty())
            message = QStringLiteral("Database error %1").arg(code);
        if (text)
            DropStatement(*text);
        else
            CloseStatement(stmt);
        if (IsConnectionLost(code))
            CloseConnection();
        Fail(message);
    }

    void Execute(const QByteArray& text, MYSQL_STMT* stmt)
    {
        paramLength = static_cast<unsigned long>(paramValue.size());
        paramBind = MYSQL_BIND{};
        paramBind.buffer_type = MYSQL_TYPE_STRING;
        paramBind.buffer = paramValue.data();
        paramBind.buffer_length = paramLength;
        paramBind.length = &paramLength;
        auto kept = std::make_shared<QByteArray>(text);
        if (mysql_stmt_bind_param(stmt, &paramBind) != 0) {
            FailStatement(stmt, kept.get());
            return;
        }
        auto rc = std::make_shared<int>(0);
        Call(
            *conn, [&] { return mysql_stmt_execute_start(rc.get(), stmt); },
            [rc, stmt](int events) { return mysql_stmt_execute_cont(rc.get(), stmt, events); },
            [this, rc, stmt, kept] {
                if (*rc != 0) {
                    FailStatement(stmt, kept.get());
                    return;
                }
                MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
                if (!meta) {
                    if (mysql_stmt_field_count(stmt) != 0) {
                        FailStatement(stmt, kept.get());
                        return;
                    }
                    Complete(Outcome{});  // a statement without a result set
                    return;
                }
                // Freed with the step that holds it, also when the step is abandoned.
                Store(*kept, stmt, std::shared_ptr<MYSQL_RES>(meta, mysql_free_result));
            });
    }

    void Store(const QByteArray& text, MYSQL_STMT* stmt, std::shared_ptr<MYSQL_RES> meta)
    {
        auto rc = std::make_shared<int>(0);
        auto kept = std::make_shared<QByteArray>(text);
        Call(
            *conn, [&] { return mysql_stmt_store_result_start(rc.get(), stmt); },
            [rc, stmt](int events) { return mysql_stmt_store_result_cont(rc.get(), stmt, events); },
            [this, rc, stmt, meta, kept] {
                Outcome outcome;
                const bool ok = *rc == 0 && ReadStoredStatement(conn->m, stmt, meta.get(), outcome.rows);
                if (!ok) {
                    FailStatement(stmt, kept.get());
                    return;
                }
                // The rows are ours until the next execute.
                mysql_stmt_free_result(stmt);
                Complete(std::move(outcome));
            });
    }
};

AsyncDbClient::AsyncDbClient(QObject* parent) : QObject(parent), d_(std::make_unique<Impl>(*this)) {}

AsyncDbClient::~AsyncDbClient()
{
    d_->AbandonOperation();
    d_->CloseConnection();
}

void AsyncDbClient::Open(const DbParams& params, Done done)
{
    ++d_->depth;
    d_->Open(params, std::move(done));
    --d_->depth;
}

bool AsyncDbClient::IsOpen() const
{
    return d_->conn != nullptr;
}

bool AsyncDbClient::Busy() const
{
    return static_cast<bool>(d_->done);
}

void AsyncDbClient::Close()
{
    d_->AbandonOperation();
    d_->CloseConnection();
}

void AsyncDbClient::Query(const QString& sql, Done done)
{
    ++d_->depth;
    if (d_->Begin(std::move(done)))
        d_->Query(sql.toUtf8());
    --d_->depth;
}

void AsyncDbClient::QueryText(const QString& sql, const QString& param, Done done)
{
    ++d_->depth;
    if (d_->Begin(std::move(done)))
        d_->QueryText(sql.toUtf8(), param);
    --d_->depth;
}
