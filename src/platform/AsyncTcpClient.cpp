#include "platform/AsyncTcpClient.h"

#include "platform/NameLookup.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kQuickAnswerMs = 2;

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

} // namespace

AsyncTcpClient::AsyncTcpClient(QObject* parent) : QObject(parent), timer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] { OnTimeout(); });
}

AsyncTcpClient::~AsyncTcpClient()
{
    Disconnect();
}

void AsyncTcpClient::Disconnect()
{
    timer_->stop();
    connectDone_ = nullptr;
    readDone_ = nullptr;
    connecting_ = false;
    for (QSocketNotifier** n : {&readNotifier_, &writeNotifier_}) {
        if (!*n)
            continue;
        (*n)->setEnabled(false);
        QObject::disconnect(*n, nullptr, this, nullptr);
        (*n)->deleteLater();  // it may be the sender that got us here
        *n = nullptr;
    }
    if (fd_ >= 0)
        ::close(fd_);  // Linux releases the descriptor even on EINTR: never retried
    fd_ = -1;
}

void AsyncTcpClient::Watch(bool read, bool write)
{
    if (read && !readNotifier_) {
        readNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(readNotifier_, &QSocketNotifier::activated, this, [this] { OnReadable(); });
    }
    if (write && !writeNotifier_) {
        writeNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
        connect(writeNotifier_, &QSocketNotifier::activated, this, [this] { OnConnectReady(); });
    }
    if (readNotifier_ && readNotifier_->isEnabled() != read)
        readNotifier_->setEnabled(read);
    if (writeNotifier_ && writeNotifier_->isEnabled() != write)
        writeNotifier_->setEnabled(write);
}

void AsyncTcpClient::Connect(std::function<void(const Error*)> done)
{
    Disconnect();
    connectDone_ = std::move(done);
    const QString host = Host.trimmed();
    auto fail = [this](const QString& message) {
        const ConnectError e(message);
        FinishConnect(&e);
    };
    if (host.isEmpty())
        return fail(QStringLiteral("Connect failed: no host given"));
    if (Port < 1 || Port > 65535)
        return fail(QStringLiteral("Connect to %1 failed: port %2 out of range (1..65535)").arg(host).arg(Port));
    // Only literal addresses: the relay talks to a collector on this machine and must never
    // trigger a name lookup.
    const NetAddressList addresses = LiteralAddresses(host);
    if (addresses.empty())
        return fail(QStringLiteral("Connect to %1 failed: not a literal IPv4 or IPv6 address (names are not looked up)")
                        .arg(Endpoint(host, Port)));
    sockaddr_storage ss;
    const socklen_t len = addresses.front().WithPort(static_cast<quint16>(Port), ss);
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(QStringLiteral("Connect to %1 failed: socket: %2").arg(Endpoint(host, Port), SysError(errno)));
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        const int err = errno;
        ::close(fd);
        return fail(QStringLiteral("Connect to %1 failed: %2").arg(Endpoint(host, Port), SysError(err)));
    }
    fd_ = fd;
    connecting_ = true;
    // A connect on this machine is usually done by now: no trip through the event loop.
    pollfd p{fd_, POLLOUT, 0};
    if (rc == 0 || (::poll(&p, 1, 0) > 0 && p.revents != 0)) {
        OnConnectReady();
        return;
    }
    Watch(false, true);
    if (ConnectTimeoutMs > 0)
        timer_->start(ConnectTimeoutMs);
}

void AsyncTcpClient::OnConnectReady()
{
    if (!connecting_)
        return;
    int err = 0;
    socklen_t errLen = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0)
        err = errno;
    if (err == EINPROGRESS || err == EALREADY)
        return;
    connecting_ = false;
    timer_->stop();
    Watch(false, false);
    if (err != 0) {
        const ConnectError e(QStringLiteral("Connect to %1 failed: %2").arg(Endpoint(Host.trimmed(), Port), SysError(err)));
        FinishConnect(&e);
        return;
    }
    FinishConnect(nullptr);
}

void AsyncTcpClient::FinishConnect(const Error* failure)
{
    auto done = std::move(connectDone_);
    connectDone_ = nullptr;
    if (failure) {
        // A failed attempt leaves nothing open.
        auto keep = std::move(done);
        Disconnect();
        if (keep)
            keep(failure);
        return;
    }
    if (done)
        done(nullptr);
}

void AsyncTcpClient::Write(const QByteArray& bytes)
{
    if (fd_ < 0 || connecting_)
        throw Error(QStringLiteral("Write failed: not connected"));
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        throw Error(QStringLiteral("Write failed after %1 of %2 bytes: %3")
                        .arg(sent)
                        .arg(bytes.size())
                        .arg(SysError(n < 0 ? errno : EPIPE)));
    }
}

void AsyncTcpClient::ReadExact(int n, std::function<void(const QByteArray&, const Error*)> done)
{
    readDone_ = std::move(done);
    quickWaited_ = false;
    buffer_.clear();
    want_ = n;
    if (fd_ < 0 || connecting_) {
        const Error e(QStringLiteral("Read failed: not connected"));
        FinishRead(&e);
        return;
    }
    // What came with the connect, or before the call, is taken at once.
    OnReadable();
}

void AsyncTcpClient::OnReadable()
{
    if (!readDone_)
        return;
    bool got = false;
    while (buffer_.size() < want_) {
        char chunk[256];
        const qsizetype wanted = std::min<qsizetype>(want_ - buffer_.size(), sizeof chunk);
        const ssize_t r = ::recv(fd_, chunk, static_cast<size_t>(wanted), MSG_DONTWAIT);
        if (r > 0) {
            buffer_.append(chunk, r);
            got = true;
            continue;
        }
        if (r == 0) {
            const Error e(QStringLiteral("Connection closed by peer: %1 of %2 bytes read").arg(buffer_.size()).arg(want_));
            FinishRead(&e);
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        const Error e(QStringLiteral("Read failed after %1 of %2 bytes: %3").arg(buffer_.size()).arg(want_).arg(SysError(errno)));
        FinishRead(&e);
        return;
    }
    if (buffer_.size() >= want_) {
        FinishRead(nullptr);
        return;
    }
    // A collector on this machine answers within a millisecond or so: that answer is waited
    // for on the spot, at most kQuickAnswerMs, which saves the event loop a turn per read.
    // One that takes longer is waited for on the event loop.
    if (!quickWaited_) {
        quickWaited_ = true;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kQuickAnswerMs) > 0) {
            OnReadable();
            return;
        }
    }
    Watch(true, false);
    // The time-out counts from the last byte: a slow but steady peer is fine.
    if (ReadTimeoutMs >= 0 && (got || !timer_->isActive()))
        timer_->start(ReadTimeoutMs);
}

void AsyncTcpClient::OnTimeout()
{
    if (connecting_) {
        const ConnectError e(QStringLiteral("Connect timed out: no answer from %1 within %2 ms")
                                 .arg(Endpoint(Host.trimmed(), Port))
                                 .arg(ConnectTimeoutMs));
        connecting_ = false;
        FinishConnect(&e);
        return;
    }
    if (readDone_) {
        const Error e(QStringLiteral("Read timed out: %1 of %2 bytes read, no more within %3 ms")
                          .arg(buffer_.size())
                          .arg(want_)
                          .arg(ReadTimeoutMs));
        FinishRead(&e);
    }
}

void AsyncTcpClient::FinishRead(const Error* failure)
{
    timer_->stop();
    if (readNotifier_ && readNotifier_->isEnabled())
        readNotifier_->setEnabled(false);
    auto done = std::move(readDone_);
    readDone_ = nullptr;
    const QByteArray bytes = failure ? QByteArray() : buffer_;
    buffer_.clear();
    if (done)
        done(bytes, failure);
}
