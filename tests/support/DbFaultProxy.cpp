#include "support/DbFaultProxy.h"

#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace {

constexpr char kComStmtExecute = 0x17;

} // namespace

bool DbFaultProxy::Listen(const QString& host, const QString& targetHost, quint16 targetPort)
{
    targetHost_ = targetHost;
    targetPort_ = targetPort;
    connect(&server_, &QTcpServer::newConnection, this, [this] { OnNew(); });
    return server_.listen(QHostAddress(host), 0);
}

void DbFaultProxy::SetFault(Fault fault)
{
    fault_ = fault;
    reached_ = false;
}

int DbFaultProxy::OpenClients() const
{
    int n = 0;
    for (const auto& l : links_)
        n += l->client && l->client->state() == QAbstractSocket::ConnectedState;
    return n;
}

void DbFaultProxy::DropAll()
{
    for (auto& l : links_) {
        if (l->client)
            l->client->abort();
        if (l->server)
            l->server->abort();
    }
}

DbFaultProxy::~DbFaultProxy()
{
    // The sockets close after the links they would report to are gone.
    for (const auto& l : links_)
        for (QTcpSocket* s : {l->client.data(), l->server.data()})
            if (s)
                s->disconnect(this);
}

void DbFaultProxy::OnNew()
{
    while (QTcpSocket* c = server_.nextPendingConnection()) {
        auto link = std::make_unique<Link>();
        Link* l = link.get();
        l->client = c;
        l->server = new QTcpSocket(this);
        connect(c, &QTcpSocket::readyRead, this, [this, l] { FromClient(*l); });
        connect(l->server, &QTcpSocket::readyRead, this, [this, l] { FromServer(*l); });
        connect(l->server, &QTcpSocket::connected, this, [l] {
            l->server->write(l->fromClient);
            l->fromClient.clear();
        });
        connect(c, &QTcpSocket::disconnected, this, [l] {
            if (l->server)
                l->server->disconnectFromHost();
        });
        connect(l->server, &QTcpSocket::disconnected, this, [l] {
            if (l->client)
                l->client->disconnectFromHost();
        });
        l->server->connectToHost(targetHost_, targetPort_);
        links_.push_back(std::move(link));
    }
}

void DbFaultProxy::Reset(Link& l)
{
    // A reset, not an orderly close: no lingering, the kernel answers with RST.
    const linger reset{1, 0};
    ::setsockopt(static_cast<int>(l.client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    l.client->abort();
    if (l.server)
        l.server->abort();
}

void DbFaultProxy::FromClient(Link& l)
{
    if (!l.client)
        return;
    const QByteArray bytes = l.client->readAll();
    if (l.hung)
        return;
    QByteArray forward;
    l.parse += bytes;
    // Cut into packets (3-byte length, sequence number): a command is the first byte of a
    // packet with sequence number 0.
    while (l.parse.size() >= 4) {
        const int length = static_cast<unsigned char>(l.parse[0]) | (static_cast<unsigned char>(l.parse[1]) << 8) |
                           (static_cast<unsigned char>(l.parse[2]) << 16);
        if (l.parse.size() < 4 + length)
            break;
        const QByteArray packet = l.parse.left(4 + length);
        l.parse.remove(0, 4 + length);
        const bool execute = l.greeted && packet[3] == 0 && length > 0 && packet[4] == kComStmtExecute;
        if (execute && fault_ == Fault::HangOnExecute) {
            reached_ = true;
            l.hung = true;
            break;
        }
        if (execute && fault_ == Fault::ResetOnExecute) {
            reached_ = true;
            Reset(l);
            return;
        }
        if (execute && fault_ == Fault::TrickleResult)
            reached_ = true;
        forward += packet;
    }
    if (forward.isEmpty())
        return;
    if (l.server && l.server->state() == QAbstractSocket::ConnectedState)
        l.server->write(forward);
    else
        l.fromClient += forward;
}

void DbFaultProxy::FromServer(Link& l)
{
    if (!l.server)
        return;
    QByteArray bytes = l.server->readAll();
    if (l.hung || !l.client)
        return;
    if (!l.greeted) {
        l.greeted = true;
        if (fault_ == Fault::CloseInHandshake) {
            reached_ = true;
            l.client->write(bytes.left(10));
            l.client->flush();
            l.client->disconnectFromHost();
            l.server->abort();
            return;
        }
        if (fault_ == Fault::HangAfterGreeting) {
            reached_ = true;
            l.client->write(bytes);
            l.hung = true;
            return;
        }
    }
    if (fault_ == Fault::TrickleResult && reached_) {
        const bool idle = l.trickle.isEmpty();
        l.trickle += bytes;
        if (!idle)
            return;
        auto* timer = new QTimer(this);
        Link* lp = &l;
        connect(timer, &QTimer::timeout, this, [lp, timer] {
            if (!lp->client || lp->trickle.isEmpty()) {
                timer->deleteLater();
                return;
            }
            lp->client->write(lp->trickle.left(1));
            lp->trickle.remove(0, 1);
        });
        timer->start(20);
        return;
    }
    l.client->write(bytes);
}
