/*
 * Plays the server's end of the link: builds packets byte by byte, accepts the relay's connections
 * in LinkPeer and looks into what the simulator recorded. LinkPeer appends incoming bytes to a
 * buffer per connection, reports the login once, then cuts the same buffer into whole requests for
 * onRequest. Its vectors share one index per connection and only grow, so closed connections still
 * count and keep their bytes. Callbacks run on the event loop, so a test has to spin it for
 * anything to arrive.
 */
#include "support/LinkSupport.h"

#include "support/Form1Probe.h"

#include <QHostAddress>
#include <QtEndian>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

#include <gtest/gtest.h>

QByteArray Le32(std::uint32_t v)
{
    QByteArray b(4, '\0');
    // Lowest byte first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xFF);
    return b;
}

QByteArray Header(std::uint32_t type, int totalSize)
{
    // `totalSize` includes the 28 header bytes, so 132 gives a body length of 104; below 28 the
    // unsigned length would wrap to a huge value.
    return Le32(0x12345678) + Le32(type) + Le32(std::uint32_t(totalSize - 28)) + Le32(10) + Le32(100) + Le32(1000) +
           Le32(1234);
}

QByteArray Chunk(std::uint32_t type, int size)
{
    // A size of 6 keeps the magic and two bytes of the type, while 32 keeps all eight bytes and
    // adds 24 zeros.
    QByteArray b = (Le32(0x12345678) + Le32(type)).left(size);
    b.append(QByteArray(size - b.size(), '\0'));
    return b;
}

QByteArray ErrorChunk(int size, std::uint32_t code)
{
    QByteArray b = Chunk(0x39002710, size);
    // `size` must be at least 4; from 12 up the code leaves magic and type whole, below that it
    // overwrites part of them.
    b.replace(size - 4, 4, Le32(code));
    return b;
}

std::uint32_t TypeOf(const QByteArray& packet)
{
    return packet.size() >= 8 ? qFromLittleEndian<quint32>(packet.constData() + 4) : 0;
}

QString Dump(const QByteArray& bytes)
{
    QString out;
    for (char c : bytes)
        out += QStringLiteral("%1,").arg(quint8(c), 2, 16, QLatin1Char('0')).toUpper();
    return out;
}

// ---------------------------------------------------------------------------------------

LinkPeer::LinkPeer() : server_(new QTcpServer(this))
{
    connect(server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = server_->nextPendingConnection()) {
            const std::size_t index = conns_.size();
            conns_.push_back(s);
            received_.emplace_back();
            loginSeen_.push_back(false);
            framed_.push_back(0);
            connect(s, &QTcpSocket::readyRead, this, [this, s, index] {
                received_[index] += s->readAll();
                // TCP may deliver the login in pieces, so the test is on the collected total. The
                // flag is set even without a handler, so an onLogin assigned later is not called
                // for this connection.
                if (!loginSeen_[index] && received_[index].size() >= 132) {
                    loginSeen_[index] = true;
                    if (onLogin)
                        onLogin(*this, received_[index].left(132));
                }
                // Requests one by one, by their headers' body length.
                for (;;) {
                    // One read can hold several requests or part of one. With 200 bytes collected
                    // and a first body length of 104, the first 132 are handed over and the other
                    // 68 wait until their own header and body are complete.
                    const QByteArray rest = received_[index].mid(framed_[index]);
                    if (rest.size() < 12)
                        break;
                    const qsizetype size = 28 + qsizetype(qFromLittleEndian<quint32>(rest.constData() + 8) & 0xFFFF);
                    if (rest.size() < size)
                        break;
                    framed_[index] += size;
                    if (onRequest)
                        onRequest(*this, rest.left(size));
                }
            });
        }
    });
}

LinkPeer::~LinkPeer()
{
    // The sockets belong to server_, which is deleted only after this object's vectors are gone;
    // aborting here ends the connections while the data their handlers use still exists.
    for (QTcpSocket* s : conns_)
        s->abort();
}

bool LinkPeer::Listen(const QString& address, quint16 port)
{
    server_->setMaxPendingConnections(30);
    return server_->listen(QHostAddress(address), port);
}

void LinkPeer::StopListening() { server_->close(); }

QByteArray LinkPeer::Received(int i) const
{
    if (conns_.empty())
        return {};
    // An index of 0 or more must be below Connections(); only the case of no connections at all is
    // caught above.
    return received_[i < 0 ? received_.size() - 1 : std::size_t(i)];
}

bool LinkPeer::WaitConnections(int n, int timeoutMs) const
{
    return WaitUntil([&] { return Connections() >= n; }, timeoutMs);
}

bool LinkPeer::WaitReceived(int bytes, int timeoutMs) const
{
    // The newest connection is looked up on each check, so a connection arriving during the wait
    // starts the count again from its own bytes.
    return WaitUntil([&] { return Received().size() >= bytes; }, timeoutMs);
}

QTcpSocket* LinkPeer::Newest() const { return conns_.empty() ? nullptr : conns_.back(); }

void LinkPeer::Send(const QByteArray& bytes)
{
    if (QTcpSocket* s = Newest()) {
        s->write(bytes);
        s->flush();
    }
}

void LinkPeer::Close()
{
    if (QTcpSocket* s = Newest()) {
        s->flush();
        s->close();
    }
}

void LinkPeer::Reset()
{
    if (QTcpSocket* s = Newest()) {
        // Linger on with zero seconds makes the kernel drop unsent data and send an RST at close;
        // it must be set before abort() gives up the descriptor.
        const linger l{1, 0};
        ::setsockopt(int(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        s->abort();
    }
}

// ---------------------------------------------------------------------------------------

bool ConnectAndBind(TForm1& f, int timeoutMs)
{
    f.csConnectBtnClick();
    // The second server counts only when the window is set to use it.
    return WaitUntil([&] { return Probe(f).FIsBound() && (!Probe(f).FUseServer2() || Probe(f).FIsBound2()); }, timeoutMs);
}

QStringList MessagesSince(const FormFixture& fx, int from)
{
    // `from` is a position in the view, so clearing the view in between makes it stale; past the
    // end the result is empty.
    return fx.ViewMessages().mid(from);
}

std::unique_ptr<SimProcess> StartSim(const QString& address, const QStringList& args)
{
    auto sim = std::make_unique<SimProcess>(address, 15010, args);
    // A failed start is recorded with the simulator's output, yet the object is still returned, so
    // callers never get null.
    EXPECT_TRUE(sim->Start()) << sim->Output().toStdString();
    return sim;
}

QList<QJsonObject> RequestsOfType(const SimProcess& sim, const QString& type)
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : sim.Requests())
        if (r.value("type").toString() == type)
            out << r;
    return out;
}

QJsonValue Field(const QJsonObject& request, const char* name)
{
    // A missing field, or a request without "fields", yields an undefined value.
    return request.value("fields").toObject().value(QLatin1String(name));
}
