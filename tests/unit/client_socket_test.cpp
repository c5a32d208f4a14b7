#include "platform/ClientSocket.h"
#include "support/EventLoop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

// Every test talks to a server of its own on 127.0.3.x (the loopback block of these tests),
// on one fixed port.

namespace {

constexpr quint16 kPort = 15093;
using Events = std::vector<std::string>;


QByteArray Pattern(qsizetype n, int seed = 0)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xff);
    return b;
}

// Records the events of one socket the way the relay's handlers use it: the error handler
// clears the code and closes, the read handler takes at most 1025 bytes per event.
struct Recorder {
    Events events;
    int depth = 0;
    int takeMax = 1025;
    bool closeOnError = true;
    ErrorEvent lastErrorEvent = ErrorEvent::General;
    QByteArray received;
    std::function<void(CustomWinSocket&)> onRead; // extra step inside the read handler

    struct Enter {
        explicit Enter(Recorder& r) : r(r) { ++r.depth; }
        ~Enter() { --r.depth; }
        Recorder& r;
    };

    void Add(const std::string& what) { events.push_back(depth > 1 ? what + "(nested)" : what); }

    void Attach(ClientSocket& s)
    {
        s.OnConnect = [this](ClientSocket&, CustomWinSocket&) {
            Enter e(*this);
            Add("connect");
        };
        s.OnDisconnect = [this](ClientSocket& cs, CustomWinSocket&) {
            Enter e(*this);
            Add(cs.Active() ? "disconnect(active!)" : "disconnect");
        };
        s.OnError = [this](ClientSocket& cs, CustomWinSocket&, ErrorEvent ev, int& code) {
            Enter e(*this);
            Add("error:" + std::to_string(code));
            lastErrorEvent = ev;
            code = 0;
            if (closeOnError)
                cs.Close();
        };
        s.OnRead = [this](ClientSocket&, CustomWinSocket& c) {
            Enter e(*this);
            const int n = c.ReceiveLength();
            Add("read:" + std::to_string(n));
            QByteArray buf(std::min(n, takeMax), '\0');
            const int got = c.ReceiveBuf(buf.data(), static_cast<int>(buf.size()));
            received.append(buf.left(got));
            if (onRead)
                onRead(c);
        };
    }
};

struct Peer {
    QTcpServer server;
    explicit Peer(const char* address) { listening = server.listen(QHostAddress(QString::fromLatin1(address)), kPort); }
    QTcpSocket* Accept()
    {
        if (!WaitUntil([&] { return server.hasPendingConnections(); }))
            return nullptr;
        return server.nextPendingConnection();
    }
    bool listening = false;
};

void ResetFromServer(QTcpSocket* s)
{
    const linger l{1, 0};
    ::setsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    s->abort();
}

class ClientSocketTest : public ::testing::Test {
protected:
    // Opens a socket to address:kPort and returns the server side once connected.
    QTcpSocket* Connect(Peer& peer, const char* address)
    {
        EXPECT_TRUE(peer.listening) << address;
        sock.Host = QString::fromLatin1(address);
        sock.Port = kPort;
        rec.Attach(sock);
        sock.Open();
        QTcpSocket* server = peer.Accept();
        EXPECT_TRUE(WaitUntil([&] { return !rec.events.empty(); }));
        EXPECT_EQ(rec.events, Events{"connect"});
        return server;
    }

    ClientSocket sock;
    Recorder rec;
};

TEST_F(ClientSocketTest, ConnectReadSendAndServerClose)
{
    Peer peer("127.0.3.1");
    sock.Host = QStringLiteral("127.0.3.1");
    sock.Port = kPort;
    rec.Attach(sock);
    sock.Open();
    EXPECT_FALSE(sock.Active()) << "not active while the attempt is under way";
    EXPECT_TRUE(rec.events.empty()) << "the outcome comes later";
    QTcpSocket* server = peer.Accept();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !rec.events.empty(); }));
    EXPECT_EQ(rec.events, Events{"connect"});
    EXPECT_TRUE(sock.Active());
    EXPECT_TRUE(sock.Socket()->Connected());

    server->write("hello");
    server->flush();
    ASSERT_TRUE(WaitUntil([&] { return rec.received.size() == 5; }));
    EXPECT_EQ(rec.received, "hello");

    EXPECT_EQ(sock.Socket()->SendBuf("ping", 4), 4);
    ASSERT_TRUE(WaitUntil([&] { return server->bytesAvailable() >= 4; }));
    EXPECT_EQ(server->readAll(), "ping");

    // An orderly close by the server is a disconnect, not an error.
    server->disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return rec.events.size() >= 3; }));
    SpinFor(100);
    EXPECT_EQ(rec.events, (Events{"connect", "read:5", "disconnect"}));
    EXPECT_FALSE(sock.Active());
    sock.Close(); // nothing left to close: no event
    EXPECT_EQ(rec.events.size(), 3u);
}

TEST_F(ClientSocketTest, RefusedConnectGivesOneErrorAndANewOpenCanStartAtOnce)
{
    sock.Host = QStringLiteral("127.0.3.2");
    sock.Port = kPort; // nothing listens there yet
    rec.Attach(sock);
    sock.Open();
    ASSERT_TRUE(WaitUntil([&] { return !rec.events.empty(); }));
    SpinFor(200);
    EXPECT_EQ(rec.events, Events{"error:111"}) << "ECONNREFUSED, and no disconnect event";
    EXPECT_EQ(rec.lastErrorEvent, ErrorEvent::Connect);
    EXPECT_FALSE(sock.Active());

    Peer peer("127.0.3.2");
    ASSERT_TRUE(peer.listening);
    sock.Open();
    ASSERT_NE(peer.Accept(), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return rec.events.size() == 2; }));
    EXPECT_EQ(rec.events.back(), "connect");
    EXPECT_TRUE(sock.Active());
}

// Names that Qt turns down before any query leaves the machine (an empty name, a label
// longer than 63 characters): one lookup error, nothing else.
TEST_F(ClientSocketTest, UnresolvableNameGivesOneLookupError)
{
    for (const QString& host : {QString(), QString(64, QLatin1Char('a')) + QStringLiteral(".invalid")}) {
        SCOPED_TRACE(host.toStdString());
        Recorder r;
        ClientSocket s;
        r.Attach(s);
        s.Host = host;
        s.Port = kPort;
        s.Open();
        EXPECT_FALSE(s.Active());
        ASSERT_TRUE(WaitUntil([&] { return !r.events.empty(); }));
        SpinFor(200);
        EXPECT_EQ(r.events, Events{"error:11001"});
        EXPECT_EQ(r.lastErrorEvent, ErrorEvent::Lookup);
        EXPECT_FALSE(s.Active());
    }
}

TEST_F(ClientSocketTest, HostNamesAndIpv6LiteralsConnect)
{
    {
        // "localhost" comes from the hosts file: no query leaves the machine.
        Peer peer("127.0.0.1");
        ASSERT_TRUE(peer.listening);
        ASSERT_NE(Connect(peer, "localhost"), nullptr);
        sock.Close();
        EXPECT_EQ(rec.events, (Events{"connect", "disconnect"}));
    }
    rec.events.clear();
    Peer peer6("::1");
    if (!peer6.listening)
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_NE(Connect(peer6, "::1"), nullptr);
}

TEST_F(ClientSocketTest, CloseRunsTheDisconnectEventOnlyForAConnectedSocket)
{
    Peer peer("127.0.3.3");
    ASSERT_TRUE(peer.listening);
    rec.Attach(sock);
    sock.Port = kPort;

    // Idle: nothing happens; sends are refused without events.
    sock.Close();
    EXPECT_EQ(sock.Socket()->SendBuf("x", 1), -1);
    EXPECT_EQ(sock.Socket()->ReceiveLength(), 0);

    // An attempt under way (connect, and a name lookup) is abandoned silently.
    for (const QString& host : {QStringLiteral("127.0.3.3"), QString(64, QLatin1Char('b'))}) {
        sock.Host = host;
        sock.Open();
        EXPECT_EQ(sock.Socket()->SendBuf("x", 1), -1);
        sock.Close();
        SpinFor(200);
        EXPECT_TRUE(rec.events.empty()) << host.toStdString();
        EXPECT_FALSE(sock.Active());
    }
    while (QTcpSocket* s = peer.server.nextPendingConnection())
        s->deleteLater();

    // Connected: the disconnect event runs before Close returns.
    rec.events.clear();
    QTcpSocket* server = Connect(peer, "127.0.3.3");
    ASSERT_NE(server, nullptr);
    sock.Close();
    EXPECT_EQ(rec.events, (Events{"connect", "disconnect"}));
    EXPECT_FALSE(sock.Active());
    EXPECT_EQ(sock.Socket()->SendBuf("x", 1), -1);
    EXPECT_TRUE(WaitUntil([&] { return server->state() == QAbstractSocket::UnconnectedState; }));
    SpinFor(100);
    EXPECT_EQ(rec.events.size(), 2u);
}

TEST_F(ClientSocketTest, OpenAgainAbandonsAnAttemptSilentlyAndEndsAConnectionWithItsEvent)
{
    Peer peer("127.0.3.4");
    ASSERT_TRUE(peer.listening);
    sock.Host = QStringLiteral("127.0.3.4");
    sock.Port = kPort;
    rec.Attach(sock);
    sock.Open();
    sock.Open();
    ASSERT_TRUE(WaitUntil([&] { return !rec.events.empty(); }));
    SpinFor(200);
    EXPECT_EQ(rec.events, Events{"connect"});

    sock.Open();
    EXPECT_EQ(rec.events, (Events{"connect", "disconnect"})) << "the old connection ends first";
    ASSERT_TRUE(WaitUntil([&] { return rec.events.size() == 3; }));
    EXPECT_EQ(rec.events.back(), "connect");
    EXPECT_TRUE(sock.Active());
}

TEST_F(ClientSocketTest, BytesLeftWaitingComeAsTheNextReadEvent)
{
    Peer peer("127.0.3.5");
    QTcpSocket* server = Connect(peer, "127.0.3.5");
    ASSERT_NE(server, nullptr);
    const QByteArray first = Pattern(1500);
    server->write(first);
    server->flush();
    ASSERT_TRUE(WaitUntil([&] { return rec.received.size() == 1500; }));
    SpinFor(100);
    EXPECT_EQ(rec.events, (Events{"connect", "read:1500", "read:475"}));
    EXPECT_EQ(rec.received, first);

    // More bytes arrive while a read event runs: the 475 left behind come next, on their
    // own or together with what came since.
    rec.events.clear();
    rec.received.clear();
    const QByteArray more = Pattern(100, 3);
    rec.onRead = [&](CustomWinSocket&) {
        if (rec.received.size() == 1025) {
            server->write(more);
            server->flush();
        }
    };
    server->write(first);
    server->flush();
    ASSERT_TRUE(WaitUntil([&] { return rec.received.size() == 1600; }));
    EXPECT_EQ(rec.received, first + more);
    ASSERT_GE(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[0], "read:1500");
    EXPECT_TRUE(rec.events[1] == "read:475" || rec.events[1] == "read:575") << rec.events[1];
}

TEST_F(ClientSocketTest, BytesWaitingWhenTheServerClosesAreReadBeforeTheDisconnect)
{
    Peer peer("127.0.3.10");
    QTcpSocket* server = Connect(peer, "127.0.3.10");
    ASSERT_NE(server, nullptr);
    const QByteArray data = Pattern(3000);
    server->write(data);
    server->flush();
    server->disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return !sock.Active(); }));
    EXPECT_EQ(rec.events, (Events{"connect", "read:3000", "read:1975", "read:950", "disconnect"}));
    EXPECT_EQ(rec.received, data);
}

// A server that does not read for a while: the kernel buffers fill, yet every packet
// arrives whole and in order once it reads again.
TEST_F(ClientSocketTest, LargeSendsArriveWholeAndInOrder)
{
    Peer peer("127.0.3.6");
    QTcpSocket* server = Connect(peer, "127.0.3.6");
    ASSERT_NE(server, nullptr);
    server->setReadBufferSize(16 * 1024);

    std::vector<QByteArray> packets{Pattern(16 * 1024 * 1024, 1), Pattern(140, 2), Pattern(32, 3), Pattern(4 * 1024 * 1024, 4)};
    QByteArray expected;
    for (const QByteArray& p : packets) {
        EXPECT_EQ(sock.Socket()->SendBuf(p.constData(), static_cast<int>(p.size())), p.size());
        expected += p;
    }
    SpinFor(300);
    EXPECT_LT(server->bytesAvailable(), expected.size());
    EXPECT_TRUE(sock.Active());

    server->setReadBufferSize(0);
    QByteArray got;
    ASSERT_TRUE(WaitUntil(
        [&] {
            got += server->readAll();
            return got.size() >= expected.size();
        },
        30000));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(rec.events, Events{"connect"});
}

// The relay's sender logs its own line after SendBuf returns: the error line and the
// disconnect line (from Close inside the error handler) come before it.
TEST_F(ClientSocketTest, SendToAResetServerRunsTheErrorEventInsideTheSend)
{
    Peer peer("127.0.3.7");
    QTcpSocket* server = Connect(peer, "127.0.3.7");
    ASSERT_NE(server, nullptr);
    ResetFromServer(server);
    QThread::msleep(50); // no event processing: the client has not seen the reset yet
    const int sent = sock.Socket()->SendBuf("0123456789", 10);
    rec.events.push_back("sent:" + std::to_string(sent));
    EXPECT_EQ(rec.events, (Events{"connect", "error:104", "disconnect(nested)", "sent:-1"}));
    EXPECT_EQ(rec.lastErrorEvent, ErrorEvent::Send);
    EXPECT_FALSE(sock.Active());
    SpinFor(200);
    EXPECT_EQ(rec.events.size(), 4u);
}

// A reset seen while reading is an error (unlike an orderly close). When the error handler
// does not close, the socket closes itself with the disconnect event.
TEST_F(ClientSocketTest, ResetWhileIdleGivesAnErrorThenTheDisconnect)
{
    for (bool closeOnError : {true, false}) {
        SCOPED_TRACE(closeOnError);
        ClientSocket s;
        Recorder r;
        r.closeOnError = closeOnError;
        Peer peer("127.0.3.8");
        ASSERT_TRUE(peer.listening);
        r.Attach(s);
        s.Host = QStringLiteral("127.0.3.8");
        s.Port = kPort;
        s.Open();
        QTcpSocket* server = peer.Accept();
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return s.Active(); }));
        ResetFromServer(server);
        ASSERT_TRUE(WaitUntil([&] { return !s.Active(); }));
        SpinFor(100);
        EXPECT_EQ(r.events, (Events{"connect", "error:104", closeOnError ? "disconnect(nested)" : "disconnect"}));
        EXPECT_EQ(r.lastErrorEvent, ErrorEvent::Receive);
    }
}

// A read handler that runs a nested event loop (a modal box) is not entered again, and
// nothing else of this socket runs meanwhile; what came is delivered after it returns.
TEST_F(ClientSocketTest, EventsWaitWhileAHandlerRunsANestedLoop)
{
    Peer peer("127.0.3.9");
    QTcpSocket* server = Connect(peer, "127.0.3.9");
    ASSERT_NE(server, nullptr);
    const QByteArray first = Pattern(100);
    const QByteArray later = Pattern(2000, 5);
    size_t eventsDuringLoop = 0;
    bool nested = false;
    rec.onRead = [&](CustomWinSocket&) {
        if (nested)
            return;
        nested = true;
        const size_t before = rec.events.size();
        QTimer::singleShot(50, server, [&] {
            server->write(later);
            server->flush();
        });
        QTimer::singleShot(100, server, [&] { server->disconnectFromHost(); });
        SpinFor(400);
        eventsDuringLoop = rec.events.size() - before;
    };
    rec.takeMax = 60; // leaves 40 of the first chunk waiting as well
    server->write(first);
    server->flush();
    ASSERT_TRUE(WaitUntil([&] { return !sock.Active(); }));
    EXPECT_EQ(eventsDuringLoop, 0u);
    EXPECT_EQ(rec.received, first + later);
    EXPECT_EQ(rec.events.back(), "disconnect");
    EXPECT_EQ(rec.events[1], "read:100");
    for (const std::string& e : rec.events)
        EXPECT_EQ(e.find("nested"), std::string::npos) << e;
}

} // namespace
