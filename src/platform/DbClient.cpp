#include "platform/DbClient.h"
#include "platform/DbCommon.h"

#include "platform/Error.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cstdint>
#include <dlfcn.h>
#include <mutex>
#include <unordered_map>
#include <utility>

// Errors after which the handle can no longer be used: the server went away or the link
// broke. The client then closes itself so that the next read opens a new connection.
bool IsConnectionLost(unsigned int code)
{
    switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
        return true;
    default:
        return false;
    }
}

QString ClientText(const char* text)
{
    return QString::fromUtf8(text ? text : "");
}

namespace {

// Prepared statements must be closed on every path, the failing ones included.
struct StmtGuard {
    MYSQL_STMT* stmt;
    ~StmtGuard()
    {
        if (stmt)
            mysql_stmt_close(stmt);
    }
};

struct ResultGuard {
    MYSQL_RES* res;
    ~ResultGuard()
    {
        if (res)
            mysql_free_result(res);
    }
};

// The smallest buffer a column of a prepared result gets; longer values are fetched
// again with a buffer of their own size.
constexpr unsigned long kMinColumnBuffer = 64;

} // namespace

// The client library starts OpenSSL the first time a connection handle is made, with
// everything it could ever need: all error texts, every cipher and digest by name. The
// relay speaks to its database without TLS (OpenSSL only hashes the login), so those
// tables would be a megabyte of memory kept for nothing. Starting OpenSSL ourselves first,
// without them, makes the library's own start a no-op; the system's OpenSSL settings are
// still read. Looked up at run time: a client library built on another TLS library has
// no such function and is left alone.
void StartDbLibraryLean()
{
    static std::once_flag once;
    std::call_once(once, [] {
        using InitSsl = int (*)(std::uint64_t, const void*);
        const auto init = reinterpret_cast<InitSsl>(::dlsym(RTLD_DEFAULT, "OPENSSL_init_ssl"));
        if (!init)
            return;
        // OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
        // OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS, as OpenSSL 1.1
        // and 3 define them.
        constexpr std::uint64_t kLean = 0x00000001ULL | 0x00000010ULL | 0x00000020ULL | 0x00100000ULL;
        init(kLean, nullptr);
    });
}

QString DbResult::Text(int row, const QString& name) const
{
    int column = -1;
    for (int i = 0; i < Columns.size(); ++i) {
        if (Columns[i].compare(name, Qt::CaseInsensitive) == 0) {
            column = i;
            break;
        }
    }
    if (column < 0)
        throw Error(QStringLiteral("Field '%1' not found").arg(name));
    if (row < 0 || row >= RecordCount())
        throw Error(QStringLiteral("Row %1 is out of range (%2 rows)").arg(row).arg(RecordCount()));
    const auto& value = Rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
    return value ? QString::fromUtf8(*value) : QString();
}

struct DbClient::Impl {
    MYSQL* conn = nullptr;
    // Statements prepared on `conn`, by query text: a station read executes the same
    // query once per station, and preparing it each time costs a round trip and the
    // server's parse. They belong to the connection and go with it.
    std::unordered_map<QByteArray, MYSQL_STMT*> prepared;

    void DropStatements()
    {
        for (auto& [text, stmt] : prepared)
            mysql_stmt_close(stmt);
        prepared.clear();
    }

    void DropStatement(const QByteArray& text)
    {
        const auto it = prepared.find(text);
        if (it == prepared.end())
            return;
        mysql_stmt_close(it->second);
        prepared.erase(it);
    }

    void CloseHandle()
    {
        // Statements first: closing one needs the connection it was prepared on.
        DropStatements();
        if (conn) {
            mysql_close(conn);
            conn = nullptr;
        }
    }

    MYSQL* Require()
    {
        if (!conn)
            throw Error(QStringLiteral("Database connection is not open"));
        return conn;
    }

    // Throws the error of the last call on the connection (or of `stmt` when given),
    // closing the connection first when the error means it is gone.
    [[noreturn]] void Fail(MYSQL_STMT* stmt = nullptr)
    {
        unsigned int code = stmt ? mysql_stmt_errno(stmt) : mysql_errno(conn);
        QString message = ClientText(stmt ? mysql_stmt_error(stmt) : mysql_error(conn));
        if (code == 0 && stmt) {
            code = mysql_errno(conn);
            message = ClientText(mysql_error(conn));
        }
        if (message.isEmpty())
            message = QStringLiteral("Database error %1").arg(code);
        if (IsConnectionLost(code))
            CloseHandle();
        throw Error(message);
    }

    // The statement of `text` on this connection, prepared on first use.
    MYSQL_STMT* Prepared(const QByteArray& text)
    {
        if (const auto it = prepared.find(text); it != prepared.end())
            return it->second;
        StmtGuard stmt{mysql_stmt_init(Require())};
        if (!stmt.stmt)
            Fail();
        if (mysql_stmt_prepare(stmt.stmt, text.constData(), static_cast<unsigned long>(text.size())) != 0)
            Fail(stmt.stmt);
        if (mysql_stmt_param_count(stmt.stmt) != 1)
            throw Error(QStringLiteral("The query takes %1 parameters, not one")
                            .arg(mysql_stmt_param_count(stmt.stmt)));
        const my_bool updateMaxLength = 1;
        mysql_stmt_attr_set(stmt.stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
        MYSQL_STMT* kept = std::exchange(stmt.stmt, nullptr);
        prepared.emplace(text, kept);
        return kept;
    }

    DbResult ExecuteText(MYSQL_STMT* stmt, const QString& param);
};

DbClient::DbClient() : d_(std::make_unique<Impl>()) {}

DbClient::~DbClient()
{
    d_->CloseHandle();
}

void DbClient::Open(const DbParams& params)
{
    d_->CloseHandle();

    StartDbLibraryLean();
    MYSQL* conn = mysql_init(nullptr);
    if (!conn)
        throw Error(QStringLiteral("Out of memory for the database client"));

    const QByteArray charset = params.CharacterSet.toUtf8();
    const unsigned int connectTimeout = static_cast<unsigned int>(std::max(0, params.ConnectTimeoutSec));
    const unsigned int readTimeout = static_cast<unsigned int>(std::max(0, params.ReadTimeoutSec));
    const unsigned int writeTimeout = static_cast<unsigned int>(std::max(0, params.WriteTimeoutSec));
    // Reconnecting is ours to do (a new Open), never the library's behind our back: a
    // silent reconnect would hide the lost connection from the caller.
    const my_bool noReconnect = 0;
    const unsigned int noLocalInfile = 0;
    mysql_options(conn, MYSQL_SET_CHARSET_NAME, charset.constData());
    if (connectTimeout > 0)
        mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    if (readTimeout > 0)
        mysql_options(conn, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    if (writeTimeout > 0)
        mysql_options(conn, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
    mysql_options(conn, MYSQL_OPT_RECONNECT, &noReconnect);
    mysql_options(conn, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
    // Always TCP to the given port: for "localhost" (and no host) the client would
    // otherwise take its built-in local socket path and ignore the port, which is not
    // what a settings file that names a port means.
    const unsigned int tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(conn, MYSQL_OPT_PROTOCOL, &tcp);

    const QString hostText = params.Host.trimmed();
    const QByteArray host = hostText.isEmpty() ? QByteArrayLiteral("127.0.0.1") : hostText.toUtf8();
    const QByteArray user = params.User.toUtf8();
    const QByteArray password = params.Password.toUtf8();
    const QByteArray database = params.Database.toUtf8();
    if (!mysql_real_connect(conn, host.constData(), user.constData(), password.constData(),
                            database.isEmpty() ? nullptr : database.constData(),
                            static_cast<unsigned int>(params.Port), nullptr, 0)) {
        QString message = ClientText(mysql_error(conn));
        if (message.isEmpty())
            message = QStringLiteral("Database error %1").arg(mysql_errno(conn));
        mysql_close(conn);
        throw Error(message);
    }
    d_->conn = conn;
}

bool DbClient::IsOpen() const
{
    return d_->conn != nullptr;
}

void DbClient::Close()
{
    d_->CloseHandle();
}

DbResult DbClient::Query(const QString& sql)
{
    MYSQL* conn = d_->Require();
    const QByteArray text = sql.toUtf8();
    if (mysql_real_query(conn, text.constData(), static_cast<unsigned long>(text.size())) != 0)
        d_->Fail();

    DbResult result;
    ResultGuard res{mysql_store_result(conn)};
    if (!res.res) {
        if (mysql_field_count(conn) != 0)
            d_->Fail();
        return result; // a statement without a result set
    }

    ReadStoredResult(res.res, result);
    return result;
}

void ReadStoredResult(MYSQL_RES* res, DbResult& result)
{
    const unsigned int columns = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned int i = 0; i < columns; ++i)
        result.Columns << QString::fromUtf8(fields[i].name, static_cast<qsizetype>(fields[i].name_length));

    result.Rows.reserve(static_cast<size_t>(mysql_num_rows(res)));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        std::vector<std::optional<QByteArray>> values(columns);
        for (unsigned int i = 0; i < columns; ++i) {
            if (row[i])
                values[i] = QByteArray(row[i], static_cast<qsizetype>(lengths[i]));
        }
        result.Rows.push_back(std::move(values));
    }
}

DbResult DbClient::QueryText(const QString& sql, const QString& param)
{
    d_->Require();
    const QByteArray text = sql.toUtf8();
    MYSQL_STMT* stmt = d_->Prepared(text);
    try {
        return d_->ExecuteText(stmt, param);
    } catch (...) {
        // A statement that failed is not trusted again: the next call prepares it afresh
        // (when the connection itself was lost, Fail has already dropped every statement).
        if (d_->conn)
            d_->DropStatement(text);
        throw;
    }
}

DbResult DbClient::Impl::ExecuteText(MYSQL_STMT* stmt, const QString& param)
{
    QByteArray value = param.toUtf8();
    unsigned long valueLength = static_cast<unsigned long>(value.size());
    MYSQL_BIND in{};
    in.buffer_type = MYSQL_TYPE_STRING;
    in.buffer = value.data();
    in.buffer_length = valueLength;
    in.length = &valueLength;
    if (mysql_stmt_bind_param(stmt, &in) != 0)
        Fail(stmt);
    if (mysql_stmt_execute(stmt) != 0)
        Fail(stmt);
    // The rows are ours until the next execute; free them on every way out.
    // A lost connection has closed the statement already (Fail).
    struct FreeResult {
        Impl& impl;
        MYSQL_STMT* stmt;
        ~FreeResult()
        {
            if (impl.conn)
                mysql_stmt_free_result(stmt);
        }
    } freeResult{*this, stmt};

    DbResult result;
    ResultGuard meta{mysql_stmt_result_metadata(stmt)};
    if (!meta.res) {
        if (mysql_stmt_field_count(stmt) != 0)
            Fail(stmt);
        return result; // a statement without a result set
    }

    if (mysql_stmt_store_result(stmt) != 0)
        Fail(stmt);

    if (!ReadStoredStatement(conn, stmt, meta.res, result))
        Fail(stmt);
    return result;
}

bool ReadStoredStatement(MYSQL* conn, MYSQL_STMT* stmt, MYSQL_RES* meta, DbResult& result)
{
    const unsigned int columns = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // A kept statement whose table changed is prepared again by the server, which then
    // sends the new column definitions with the execute; the client library keeps the
    // names from our prepare in the statement but has the new ones in the connection.
    const MYSQL_FIELD* named = (conn->fields && conn->field_count == columns) ? conn->fields : fields;
    for (unsigned int i = 0; i < columns; ++i)
        result.Columns << QString::fromUtf8(named[i].name, static_cast<qsizetype>(named[i].name_length));

    // Every column is read as text, whatever its type; the client converts.
    std::vector<QByteArray> buffers(columns);
    std::vector<unsigned long> lengths(columns, 0);
    std::vector<my_bool> nulls(columns, 0);
    std::vector<my_bool> errors(columns, 0);
    std::vector<MYSQL_BIND> out(columns);
    for (unsigned int i = 0; i < columns; ++i) {
        buffers[i].resize(static_cast<qsizetype>(std::max(kMinColumnBuffer, fields[i].max_length + 1)));
        MYSQL_BIND& b = out[i];
        b = MYSQL_BIND{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = buffers[i].data();
        b.buffer_length = static_cast<unsigned long>(buffers[i].size());
        b.length = &lengths[i];
        b.is_null = &nulls[i];
        b.error = &errors[i];
    }
    if (columns > 0 && mysql_stmt_bind_result(stmt, out.data()) != 0)
        return false;

    result.Rows.reserve(static_cast<size_t>(mysql_stmt_num_rows(stmt)));
    for (;;) {
        const int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA)
            break;
        if (rc == 1)
            return false;
        std::vector<std::optional<QByteArray>> values(columns);
        for (unsigned int i = 0; i < columns; ++i) {
            if (nulls[i])
                continue;
            if (lengths[i] <= out[i].buffer_length) {
                values[i] = QByteArray(buffers[i].constData(), static_cast<qsizetype>(lengths[i]));
                continue;
            }
            // Longer than its buffer: fetch this column again into one of its full size.
            QByteArray whole(static_cast<qsizetype>(lengths[i]), '\0');
            unsigned long wholeLength = 0;
            MYSQL_BIND again{};
            again.buffer_type = MYSQL_TYPE_STRING;
            again.buffer = whole.data();
            again.buffer_length = lengths[i];
            again.length = &wholeLength;
            if (mysql_stmt_fetch_column(stmt, &again, i, 0) != 0)
                return false;
            whole.truncate(static_cast<qsizetype>(std::min(wholeLength, lengths[i])));
            values[i] = std::move(whole);
        }
        result.Rows.push_back(std::move(values));
    }
    return true;
}
