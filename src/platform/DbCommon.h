#pragma once

// What the blocking and the non-blocking database clients share: the library's start,
// how its errors read, and how a stored result becomes a DbResult. Platform-internal.

#include "platform/DbClient.h"

#include <mysql.h>

// Starts the client library's TLS without the tables the relay never uses (once).
void StartDbLibraryLean();
// Errors after which the handle can no longer be used: the server went away or the link broke.
bool IsConnectionLost(unsigned int code);
QString ClientText(const char* text);
// Every row of a stored result (mysql_store_result), in order.
void ReadStoredResult(MYSQL_RES* res, DbResult& result);
// Every row of an executed statement whose result is stored (mysql_stmt_store_result),
// each column as text. False when the library fails (the statement's error says why).
bool ReadStoredStatement(MYSQL* conn, MYSQL_STMT* stmt, MYSQL_RES* meta, DbResult& result);
