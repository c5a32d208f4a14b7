#include "platform/BlockingTcpClient.h"

#include "platform/Error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

QString SysError(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QString Endpoint(const QString& host, int port)
{
    if (host.contains(QLatin1Char(':')))
        return QStringLiteral("[%1]:%2").arg(host).arg(port);
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

// Waits for `events` on fd. timeoutMs < 0 waits for ever. Signals do not shorten the wait:
// an interrupted poll resumes with what is left of the time. Returns false on time-out.
bool WaitFor(int fd, short events, int timeoutMs, short* revents)
{
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, wait);
        if (r > 0) {
            *revents = p.revents;
            return true;
        }
        if (r == 0)
            return false;
        if (errno != EINTR)
            throw Error(QStringLiteral("poll failed: %1").arg(SysError(errno)));
    }
}

void CloseFd(int fd)
{
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (fd >= 0)
        ::close(fd);
}

}  // namespace

BlockingTcpClient::~BlockingTcpClient()
{
    Disconnect();
}

void BlockingTcpClient::Connect()
{
    Disconnect();

    QString host = Host.trimmed();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty())
        throw ConnectError(QStringLiteral("Connect failed: no host given"));
    if (Port < 1 || Port > 65535)
        throw ConnectError(QStringLiteral("Connect to %1 failed: port %2 out of range (1..65535)").arg(host).arg(Port));

    // Only literal addresses: the relay talks to a collector on this machine and must never
    // trigger a name lookup.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray hostBytes = host.toUtf8();
    const QByteArray portBytes = QByteArray::number(Port);
    const int gai = ::getaddrinfo(hostBytes.constData(), portBytes.constData(), &hints, &found);
    if (gai != 0 || found == nullptr) {
        if (gai == EAI_NONAME)
            throw ConnectError(QStringLiteral("Connect to %1 failed: not a literal IPv4 or IPv6 address (names are not looked up)")
                            .arg(Endpoint(host, Port)));
        throw ConnectError(QStringLiteral("Connect to %1 failed: %2")
                        .arg(Endpoint(host, Port), QString::fromLocal8Bit(::gai_strerror(gai))));
    }
    sockaddr_storage address{};
    const socklen_t addressLen = found->ai_addrlen;
    std::memcpy(&address, found->ai_addr, addressLen);
    const int family = found->ai_family;
    ::freeaddrinfo(found);

    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ConnectError(QStringLiteral("Connect to %1 failed: socket: %2").arg(Endpoint(host, Port), SysError(errno)));

    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), addressLen);
    // A non-blocking connect interrupted by a signal goes on in the background like one in
    // progress.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        const int err = errno;
        CloseFd(fd);
        throw ConnectError(QStringLiteral("Connect to %1 failed: %2").arg(Endpoint(host, Port), SysError(err)));
    }
    if (rc != 0) {
        short revents = 0;
        bool ready = false;
        try {
            ready = WaitFor(fd, POLLOUT, ConnectTimeoutMs > 0 ? ConnectTimeoutMs : -1, &revents);
        } catch (const Error& e) {
            CloseFd(fd);
            throw ConnectError(e.Message());
        }
        if (!ready) {
            CloseFd(fd);
            throw ConnectError(QStringLiteral("Connect timed out: no answer from %1 within %2 ms")
                            .arg(Endpoint(host, Port))
                            .arg(ConnectTimeoutMs));
        }
        int err = 0;
        socklen_t errLen = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0)
            err = errno;
        if (err != 0) {
            CloseFd(fd);
            throw ConnectError(QStringLiteral("Connect to %1 failed: %2").arg(Endpoint(host, Port), SysError(err)));
        }
    }
    fd_ = fd;
}

void BlockingTcpClient::Write(const QByteArray& bytes)
{
    if (fd_ < 0)
        throw Error(QStringLiteral("Write failed: not connected"));
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send buffer is full; the read time-out bounds this rare wait as well.
            short revents = 0;
            if (!WaitFor(fd_, POLLOUT, ReadTimeoutMs, &revents))
                throw Error(QStringLiteral("Write timed out: %1 of %2 bytes sent within %3 ms")
                                .arg(sent)
                                .arg(bytes.size())
                                .arg(ReadTimeoutMs));
            continue;
        }
        throw Error(QStringLiteral("Write failed after %1 of %2 bytes: %3")
                        .arg(sent)
                        .arg(bytes.size())
                        .arg(SysError(n < 0 ? errno : EPIPE)));
    }
}

QByteArray BlockingTcpClient::ReadExact(int n)
{
    if (fd_ < 0)
        throw Error(QStringLiteral("Read failed: not connected"));
    QByteArray data;
    if (n <= 0)
        return data;
    data.resize(n);
    int got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd_, data.data() + got, static_cast<size_t>(n - got), 0);
        if (r > 0) {
            got += static_cast<int>(r);
            continue;
        }
        if (r == 0)
            throw Error(QStringLiteral("Connection closed by peer: %1 of %2 bytes read").arg(got).arg(n));
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The time-out counts from the last byte: a slow but steady peer is fine.
            short revents = 0;
            if (!WaitFor(fd_, POLLIN, ReadTimeoutMs, &revents))
                throw Error(QStringLiteral("Read timed out: %1 of %2 bytes read, no more within %3 ms")
                                .arg(got)
                                .arg(n)
                                .arg(ReadTimeoutMs));
            continue;
        }
        throw Error(QStringLiteral("Read failed after %1 of %2 bytes: %3").arg(got).arg(n).arg(SysError(errno)));
    }
    return data;
}

void BlockingTcpClient::Disconnect()
{
    if (fd_ < 0)
        return;
    CloseFd(fd_);
    fd_ = -1;
}
