#pragma once

// Helpers for the window tests of the server link: a scripted in-process server for odd
// byte streams, reply chunks built by hand and the waits that bring a server to the bound
// state.

#include "support/FormFixture.h"
#include "support/SimProcess.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QTcpServer;
class QTcpSocket;

// A little-endian 32-bit word as 4 bytes.
QByteArray Le32(std::uint32_t v);
// The 28-byte request header as the relay writes it: magic, type, body length, 10, 100,
// 1000, 1234.
QByteArray Header(std::uint32_t type, int totalSize);
// A reply chunk of `size` bytes: magic and type as a header would carry them (as far as
// the size allows), the rest zero.
QByteArray Chunk(std::uint32_t type, int size);
// An error reply of `size` bytes whose last four bytes are `code`.
QByteArray ErrorChunk(int size, std::uint32_t code);
// "%0.2X," per byte.
QString Dump(const QByteArray& bytes);

// A scripted server in the test's own process, on a loopback address: it accepts
// connections, keeps what each sends and sends what the test tells it to. Everything runs
// on the test's event loop, so waits must spin it (WaitUntil does).
class LinkPeer : public QObject {
public:
    LinkPeer();
    ~LinkPeer() override;

    bool Listen(const QString& address, quint16 port = 15010);
    void StopListening();

    int Connections() const { return int(conns_.size()); }
    // Bytes received on connection i (the newest when i < 0).
    QByteArray Received(int i = -1) const;
    bool WaitConnections(int n, int timeoutMs = 5000) const;
    bool WaitReceived(int bytes, int timeoutMs = 5000) const;  // on the newest connection

    // On the newest connection: send bytes (one write, flushed), close it orderly, or reset
    // it (SO_LINGER 0, then close: the relay's kernel gets an RST).
    void Send(const QByteArray& bytes);
    void Close();
    void Reset();
    // Called once per connection when its first 132 bytes (the login) have come; without
    // it the peer never answers on its own.
    std::function<void(LinkPeer&, const QByteArray& login)> onLogin;
    // Called for every request that comes whole (28 + its nBodyLen bytes), the first login
    // among them, on any connection; Send answers on the newest.
    std::function<void(LinkPeer&, const QByteArray& request)> onRequest;

private:
    QTcpSocket* Newest() const;
    QTcpServer* server_;
    std::vector<QTcpSocket*> conns_;
    std::vector<QByteArray> received_;
    std::vector<bool> loginSeen_;
    std::vector<qsizetype> framed_;  // per connection: bytes handed to onRequest so far
};

// The message type of a request or reply (bytes 4..7), 0 when it is shorter.
std::uint32_t TypeOf(const QByteArray& packet);

// The simulator on `address`, port 15010, started (a failed start fails the test).
std::unique_ptr<SimProcess> StartSim(const QString& address, const QStringList& args = {});
// The recorded requests of one type ("MSG_ADD", ...), in order.
QList<QJsonObject> RequestsOfType(const SimProcess& sim, const QString& type);
// A decoded field of a recorded request.
QJsonValue Field(const QJsonObject& request, const char* name);

// Presses "1. 소켓 연결" and waits until every configured server is bound.
bool ConnectAndBind(TForm1& f, int timeoutMs = 5000);
// The view's messages (without time prefix) added since `from` lines.
QStringList MessagesSince(const FormFixture& fx, int from);
