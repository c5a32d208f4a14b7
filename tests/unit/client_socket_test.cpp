#include "platform/ClientSocket.h"
#include "support/EventLoop.h"
#include "support/Loopback.h"
#include "platform/NameLookup.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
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
    std::function<void()> onError;                // first step of the error handler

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
            if (onError)
                onError();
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

// A server of plain system calls, for what Qt hides: a server that never reads, and how
// much waits in its receive queue.
struct RawPeer {
    int listener = -1;
    int conn = -1;
    explicit RawPeer(const char* address)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0) {
            ::close(listener);
            listener = -1;
        }
    }
    ~RawPeer()
    {
        if (conn >= 0)
            ::close(conn);
        if (listener >= 0)
            ::close(listener);
    }
    bool Accept()
    {
        return WaitUntil([&] { return (conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; });
    }
    // Bytes that arrived and wait unread.
    int Queued() const
    {
        int n = 0;
        ::ioctl(conn, FIONREAD, &n);
        return n;
    }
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

    // The same with a server of plain system calls.
    bool ConnectRaw(RawPeer& peer, const char* address)
    {
        EXPECT_GE(peer.listener, 0) << address;
        sock.Host = QString::fromLatin1(address);
        sock.Port = kPort;
        rec.Attach(sock);
        sock.Open();
        if (!peer.Accept() || !WaitUntil([&] { return !rec.events.empty(); }))
            return false;
        EXPECT_EQ(rec.events, Events{"connect"});
        return sock.Active();
    }

    // Sends 140-byte packets until the socket takes one no longer (or `limit` bytes went);
    // returns the bytes reported taken.
    qint64 SendUntilRefused(qint64 limit, int* lastResult = nullptr)
    {
        const QByteArray packet = Pattern(140, 9);
        qint64 taken = 0;
        int r = 0;
        while (taken < limit) {
            r = sock.Socket()->SendBuf(packet.constData(), static_cast<int>(packet.size()));
            if (r < 0)
                break;
            EXPECT_EQ(r, packet.size()) << "a packet is taken whole or not at all";
            taken += r;
        }
        if (lastResult)
            *lastResult = r;
        return taken;
    }

    ClientSocket sock;
    Recorder rec;
};

TEST_F(ClientSocketTest, ConnectionsProbeAnIdleLinkAndLimitUnacknowledgedData)
{
    RawPeer peer("127.0.3.11");
    ASSERT_TRUE(ConnectRaw(peer, "127.0.3.11"));
    const int fd = sock.Socket()->Handle();
    ASSERT_GE(fd, 0);
    auto option = [fd](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
        return v;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 20);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
    sock.Close();
    EXPECT_EQ(sock.Socket()->Handle(), -1);
}

// A server that accepts and never reads: its receive queue fills, then ours. Once more
// than the bound would wait unsent, the send is refused and the connection fails at once;
// every byte reported taken is at the server or still in our queue, never more.
TEST_F(ClientSocketTest, AServerThatNeverReadsFailsTheConnectionAtTheUnsentBound)
{
    RawPeer peer("127.0.3.12");
    ASSERT_TRUE(ConnectRaw(peer, "127.0.3.12"));
    int atServer = -1;
    int unsent = -1;
    rec.onError = [&] {
        atServer = peer.Queued();
        unsent = sock.Socket()->UnsentBytes();
    };
    int last = 0;
    const qint64 taken = SendUntilRefused(64LL * 1024 * 1024, &last);
    rec.events.push_back("sent:" + std::to_string(last));
    EXPECT_EQ(rec.events, (Events{"connect", "error:105", "disconnect(nested)", "sent:-1"}));
    EXPECT_EQ(rec.lastErrorEvent, ErrorEvent::Send);
    EXPECT_FALSE(sock.Active());
    ASSERT_GE(unsent, 0);
    EXPECT_LE(unsent, ClientSocket::kMaxUnsentBytes);
    EXPECT_GT(unsent, ClientSocket::kMaxUnsentBytes - 2 * 140) << "the bound, not the kernel, refused";
    EXPECT_LE(taken, atServer + unsent) << "bytes reported taken that went nowhere";

    // The failed socket takes nothing and raises nothing more.
    EXPECT_EQ(sock.Socket()->SendBuf("x", 1), -1);
    EXPECT_EQ(sock.Socket()->UnsentBytes(), 0);
    SpinFor(100);
    EXPECT_EQ(rec.events.size(), 4u);
}

TEST_F(ClientSocketTest, APacketLargerThanTheBoundIsRefused)
{
    RawPeer peer("127.0.3.13");
    ASSERT_TRUE(ConnectRaw(peer, "127.0.3.13"));
    const QByteArray big = Pattern(ClientSocket::kMaxUnsentBytes + 1);
    EXPECT_EQ(sock.Socket()->SendBuf(big.constData(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(rec.events, (Events{"connect", "error:105", "disconnect(nested)"}));
    SpinFor(50);
    EXPECT_EQ(peer.Queued(), 0) << "nothing of a refused packet is sent";
}

// Unsent data that waits longer than the age bound fails the connection (checked by the
// socket itself every few seconds, or by a caller); data the server took clears it.
TEST_F(ClientSocketTest, UnsentDataOlderThanTheBoundFailsTheConnection)
{
    using namespace std::chrono_literals;
    RawPeer peer("127.0.3.14");
    ASSERT_TRUE(ConnectRaw(peer, "127.0.3.14"));
    const QByteArray packet = Pattern(140, 4);
    const auto start = ClientSocket::SteadyClock::now();

    // Answered traffic leaves nothing waiting: no age, however late the check.
    ASSERT_EQ(sock.Socket()->SendBuf(packet.constData(), 140), 140);
    ASSERT_TRUE(WaitUntil([&] { return peer.Queued() == 140 && sock.Socket()->UnsentBytes() == 0; }));
    EXPECT_TRUE(sock.CheckStalled(start + 1h));

    // The server stops reading: fill its queue until data waits with us.
    int sends = 0;
    while (sock.Socket()->UnsentBytes() == 0 && sends < 100000) {
        ASSERT_EQ(sock.Socket()->SendBuf(packet.constData(), 140), 140);
        ++sends;
    }
    ASSERT_GT(sock.Socket()->UnsentBytes(), 0);
    const auto filled = ClientSocket::SteadyClock::now();
    EXPECT_TRUE(sock.CheckStalled(filled));
    EXPECT_TRUE(sock.CheckStalled(filled + 29s));
    EXPECT_EQ(rec.events, Events{"connect"});

    EXPECT_FALSE(sock.CheckStalled(filled + 31s));
    EXPECT_EQ(rec.events, (Events{"connect", "error:110", "disconnect(nested)"}));
    EXPECT_FALSE(sock.Active());
    EXPECT_TRUE(sock.CheckStalled(filled + 1h)) << "nothing left to check";
    EXPECT_EQ(rec.events.size(), 3u);
}

// The server answered and closed while no event was handled (the GUI thread was busy, as
// in a tick): the send learns it, takes nothing and ends the connection at once, so the
// rest of the tick does not go into a dead socket; the answer is read first.
TEST_F(ClientSocketTest, SendAfterTheServerClosedUnnoticedTakesNothingAndEndsTheConnection)
{
    for (const QByteArray& answer : {QByteArray(), QByteArray("answer")}) {
        SCOPED_TRACE(answer.toStdString());
        ClientSocket client;
        Recorder r;
        r.Attach(client);
        Peer peer("127.0.3.15");
        client.Host = QStringLiteral("127.0.3.15");
        client.Port = kPort;
        client.Open();
        QTcpSocket* server = peer.Accept();
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return client.Active(); }));
        server->write(answer);
        server->flush();
        server->disconnectFromHost();
        QThread::msleep(50); // no event processing: the client has seen neither yet
        const int sent = client.Socket()->SendBuf("0123456789", 10);
        r.events.push_back("sent:" + std::to_string(sent));
        Events expected{"connect"};
        if (!answer.isEmpty())
            expected.push_back("read:" + std::to_string(answer.size()));
        expected.insert(expected.end(), {"disconnect", "sent:-1"});
        EXPECT_EQ(r.events, expected) << "an orderly close raises no error";
        EXPECT_EQ(r.received, answer);
        EXPECT_FALSE(client.Active());
        SpinFor(100);
        EXPECT_EQ(r.events.size(), expected.size());
    }
}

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

// Names that cannot be host names are turned down before any query leaves the machine (an
// empty name, a label longer than 63 characters, a name longer than 253, an empty label,
// a character no host name has): one lookup error, nothing else.
TEST_F(ClientSocketTest, UnresolvableNameGivesOneLookupError)
{
    QStringList longName;
    for (int i = 0; i < 5; ++i)
        longName << QString(50, QLatin1Char('c'));
    for (const QString& host : {QString(), QString(64, QLatin1Char('a')) + QStringLiteral(".invalid"),
                                longName.join(QLatin1Char('.')), QStringLiteral("a..invalid"),
                                QStringLiteral("bad name.invalid"), QStringLiteral("x/y.invalid")}) {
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

// A name with several addresses whose first drops every packet: the next address is tried
// after 2 s, not after the 30 s connect time-out, and the connection is made there. When
// every address is silent but one refuses, the attempts still under way decide.
TEST_F(ClientSocketTest, ANameWhoseFirstAddressDropsPacketsConnectsToTheNextWithinAboutTwoSeconds)
{
    SynDropper dead("127.0.3.40", kPort);
    ASSERT_TRUE(dead.Dropping());
    Peer peer("127.0.3.41");
    ASSERT_TRUE(peer.listening);
    NameLookup::SetTestHosts({{QStringLiteral("two.relay.test"), {QStringLiteral("127.0.3.40"), QStringLiteral("127.0.3.41")}}});
    sock.Host = QStringLiteral("two.relay.test");
    sock.Port = kPort;
    rec.Attach(sock);
    QElapsedTimer t;
    t.start();
    sock.Open();
    ASSERT_TRUE(WaitUntil([&] { return !rec.events.empty(); }, 10000));
    const qint64 ms = t.elapsed();
    NameLookup::SetTestHosts({});
    EXPECT_EQ(rec.events, Events{"connect"});
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 5000) << "not the 30 s connect time-out";
    ASSERT_NE(peer.Accept(), nullptr);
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
    for (const QString& host : {QStringLiteral("127.0.3.3"), QString(64, QLatin1Char('b')), QStringLiteral("localhost")}) {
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

// A server that does not read for a while: what waits stays within the bound, and every
// packet arrives whole and in order once it reads again.
TEST_F(ClientSocketTest, SendsWithinTheBoundArriveWholeAndInOrder)
{
    RawPeer peer("127.0.3.6");
    ASSERT_TRUE(ConnectRaw(peer, "127.0.3.6"));

    QByteArray expected;
    for (int i = 0; i < 400; ++i) {
        const QByteArray p = Pattern(i % 3 == 0 ? 140 : i % 3 == 1 ? 64 : 132, i);
        ASSERT_EQ(sock.Socket()->SendBuf(p.constData(), static_cast<int>(p.size())), p.size());
        expected += p;
    }
    EXPECT_TRUE(sock.Active());

    QByteArray got;
    ASSERT_TRUE(WaitUntil(
        [&] {
            char buf[65536];
            ssize_t r;
            while ((r = ::recv(peer.conn, buf, sizeof buf, 0)) > 0)
                got.append(buf, r);
            return got.size() >= expected.size();
        },
        30000));
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(WaitUntil([&] { return sock.Socket()->UnsentBytes() == 0; }));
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

// A walk holds its server's answers back during the pause after each station, so that they
// do not wake the relay a second time per station: a few bytes wait until the release and
// are read inside it; a stream of them, a close and a reset still come at once.
TEST_F(ClientSocketTest, HeldReadsWaitForTheReleaseButNotACloseOrAStream)
{
    Peer peer("127.0.3.12");
    QTcpSocket* server = Connect(peer, "127.0.3.12");
    ASSERT_NE(server, nullptr);

    sock.HoldReads(true);
    server->write(Pattern(32));
    server->flush();
    SpinFor(200);
    EXPECT_EQ(rec.events, Events{"connect"}) << "an answer wakes no one while held";
    sock.HoldReads(false);
    EXPECT_EQ(rec.events, (Events{"connect", "read:32"})) << "read inside the release";
    sock.HoldReads(false);  // nothing held, nothing waiting: no event
    EXPECT_EQ(rec.events.size(), 2u);

    sock.HoldReads(true);
    rec.takeMax = 1 << 20;
    server->write(Pattern(ClientSocket::kHeldReadMark, 3));
    server->flush();
    ASSERT_TRUE(WaitUntil([&] { return rec.received.size() == 32 + ClientSocket::kHeldReadMark; }))
        << "a stream is not held back";

    server->write(Pattern(5, 4));
    server->flush();
    server->disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return !sock.Active(); })) << "a close comes while held";
    EXPECT_EQ(rec.events.back(), "disconnect");
    EXPECT_EQ(rec.received.size(), 32 + ClientSocket::kHeldReadMark + 5) << "the bytes before the close are read";
    sock.HoldReads(false);
    EXPECT_EQ(rec.events.back(), "disconnect");

    // A reset while held: its error, then the disconnect, without a release.
    sock.Open();
    server = peer.Accept();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return sock.Active(); }));
    sock.HoldReads(true);
    const size_t before = rec.events.size();
    ResetFromServer(server);
    ASSERT_TRUE(WaitUntil([&] { return !sock.Active(); })) << "a reset comes while held";
    EXPECT_EQ(Events(rec.events.begin() + static_cast<std::ptrdiff_t>(before), rec.events.end()),
              (Events{"error:104", "disconnect(nested)"}));
}

} // namespace
