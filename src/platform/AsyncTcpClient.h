#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;
class QTimer;

// TCP client for one short exchange at a time (connect, send, read a fixed number of
// bytes) on the event loop: nothing waits on the calling thread. Failures are reported as
// Error with a readable message ("Connection refused", "Read timed out", ...); those of
// Connect are ConnectError. Host is a literal IPv4 or IPv6 address: no name is ever looked
// up.
//
// A `done` runs exactly once per call, from the event loop or, when the result is there at
// once (a loopback connect, bytes already received), before the call returns; never after
// Disconnect(), which abandons what is under way.
class AsyncTcpClient : public QObject {
    Q_OBJECT
public:
    explicit AsyncTcpClient(QObject* parent = nullptr);
    ~AsyncTcpClient() override;

    QString Host;
    int Port = 0;
    int ConnectTimeoutMs = 0;  // 0 or less: wait as long as the system does
    int ReadTimeoutMs = -1;    // the longest wait for more bytes; -1: for ever

    // Connects to Host:Port; `done` gets nullptr on success.
    void Connect(std::function<void(const Error* failure)> done);
    // Hands the whole buffer to the socket now (MSG_NOSIGNAL); throws Error when it is not
    // taken whole at once, which a short request on a new connection never meets.
    void Write(const QByteArray& bytes);
    // Reads exactly n bytes; fails when a wait for more bytes passes ReadTimeoutMs or the
    // peer closes first.
    void ReadExact(int n, std::function<void(const QByteArray& bytes, const Error* failure)> done);
    // A connection, or an attempt at one, is open.
    bool Connected() const { return fd_ >= 0; }
    // Closes the connection (an orderly close), abandoning what is under way; never throws.
    void Disconnect();

private:
    void Watch(bool read, bool write);
    void OnConnectReady();
    void OnReadable();
    void OnTimeout();
    void FinishConnect(const Error* failure);
    void FinishRead(const Error* failure);

    int fd_ = -1;
    bool connecting_ = false;
    QSocketNotifier* readNotifier_ = nullptr;
    QSocketNotifier* writeNotifier_ = nullptr;
    QTimer* timer_ = nullptr;
    std::function<void(const Error*)> connectDone_;
    std::function<void(const QByteArray&, const Error*)> readDone_;
    QByteArray buffer_;
    int want_ = 0;
    bool quickWaited_ = false;  // the read has had its short wait on the spot
};
