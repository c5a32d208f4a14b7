#pragma once

#include <QString>
#include <stdexcept>

// The one exception type of the relay. Operations that expect failure (a connect, a
// database access, a read of a reading) catch it at their own boundary and log Message().
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString Message() const { return QString::fromUtf8(what()); }
};

// A failure to reach a peer at all (refused, timed out, no route, an address that cannot
// be used), as opposed to one that answered badly or not at all after a good connect.
class ConnectError : public Error {
public:
    using Error::Error;
};

// Message of any exception, for the lines that log "...: " + message.
inline QString ExceptionMessage(const std::exception& e) { return QString::fromUtf8(e.what()); }
