#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QString>

// Blocking TCP client with connect and read time-outs, on POSIX sockets (non-blocking
// connect and poll()). Every failure throws Error with a readable message ("Connection
// refused", "Read timed out", ...); those of Connect() throw ConnectError.
class BlockingTcpClient {
public:
    BlockingTcpClient() = default;
    ~BlockingTcpClient();
    BlockingTcpClient(const BlockingTcpClient&) = delete;
    BlockingTcpClient& operator=(const BlockingTcpClient&) = delete;

    QString Host;
    int Port = 0;
    int ConnectTimeoutMs = 0;  // 0 or less: wait as long as the system does
    int ReadTimeoutMs = -1;    // -1: wait for ever

    // Connects to Host:Port (a literal IPv4 or IPv6 address); fails after the time-out.
    // Throws ConnectError.
    void Connect();
    // Writes the whole buffer (MSG_NOSIGNAL: a broken peer never raises SIGPIPE).
    void Write(const QByteArray& bytes);
    // Reads exactly n bytes; fails when a wait for more bytes passes ReadTimeoutMs or
    // the peer closes first.
    QByteArray ReadExact(int n);
    bool Connected() const { return fd_ >= 0; }
    // Closes the connection; never throws; does nothing when not connected.
    void Disconnect();

private:
    int fd_ = -1;
};
