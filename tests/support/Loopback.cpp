#include "support/Loopback.h"

#include <QHostAddress>
#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

quint16 ClosedPort(const QString& address)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(address), 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

SynDropper::SynDropper(const QString& address, quint16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr) != 1)
        return;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 0) != 0)
        return;
    // Connections that complete fill the queue; the first one left unanswered shows it full.
    for (int i = 0; i < 8 && !dropping_; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers_.push_back(s);
        pollfd p{s, POLLOUT, 0};
        dropping_ = ::poll(&p, 1, 300) == 0;
    }
}

SynDropper::~SynDropper()
{
    for (const int s : fillers_)
        ::close(s);
    if (listener_ >= 0)
        ::close(listener_);
}
