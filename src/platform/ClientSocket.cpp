#include "platform/ClientSocket.h"

#include "platform/Error.h"
#include "platform/NameLookup.h"

#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Built on plain non-blocking POSIX sockets watched by QSocketNotifier rather than on
// QTcpSocket: QTcpSocket folds the system's error numbers into a few SocketError values
// (refused/unreachable/timed out become "NetworkError", a reset and a broken pipe become
// "RemoteHostClosedError", a reset while reading looks like an orderly close), and the
// relay logs the number itself, which the installers look up. Here the error event gets
// the errno the kernel reported, unchanged:
//
//   ErrorCode  errno         seen when
//   ---------  ------------  ----------------------------------------------------------
//   111        ECONNREFUSED  connect: nothing listens on the server's port
//   110        ETIMEDOUT     connect: no answer within 30 s (our own limit; a name with
//                            several addresses tries the next one after 2 s without an
//                            answer, the earlier ones still running); or, on an
//                            established connection, the kernel gave up (keep-alive
//                            probes unanswered, or sent data unacknowledged for 60 s),
//                            or data handed to the socket waited unsent for over 30 s
//                            (the server stopped reading, or the link is dead)
//   105        ENOBUFS       send: more than 64 KiB would wait unsent for the server
//                            (it stopped reading, or the link cannot carry the data)
//   113        EHOSTUNREACH  connect/send/receive: no route to the host (ARP/ICMP)
//   101        ENETUNREACH   connect: no route to the network (no default gateway)
//   104        ECONNRESET    send/receive: the server reset the connection
//   32         EPIPE         send: the connection was already shut down by a reset
//   99         EADDRNOTAVAIL connect: address not usable from this machine
//   97         EAFNOSUPPORT  connect: IPv6 address but no IPv6 on this machine
//   11001      (none)        name lookup: the host name does not resolve (or is not a
//                            valid name); the number the relay's installers know it by
//
// An orderly close by the server (end of stream) is not an error: it is the disconnect
// event alone.
//
// A send that finds the connection already broken (the reset or the close came while no
// event was handled, e.g. during an interval tick that blocks the GUI thread) fails at
// once, inside the send, instead of pouring the rest of the tick into a dead socket; what
// the server sent before it goes to the read handler first.
//
// Event delivery, all on the GUI thread:
//  - Events that the event loop brings (connect, read, an orderly close, an error found
//    while reading or while writing buffered bytes, the lookup result, the connect time
//    limit) never start while a handler of the same socket runs: the socket's notifiers
//    are switched off while a handler runs (also across a nested event loop such as a
//    modal box) and what came meanwhile is delivered, one event at a time, after the
//    outermost handler has returned.
//  - Events that the caller causes itself run nested inside its call: the disconnect
//    event inside Close() of a connected socket, the error event (and, when the handler
//    does not close, the disconnect event) inside SendBuf() or Open().
//  - Reads: one read event per chunk, no framing. Bytes a handler leaves waiting come as
//    the next read event (queued), together with whatever arrived since. Bytes that were
//    already waiting when the server closed are still delivered before the disconnect
//    event, as long as each read event takes some of them.

namespace {

constexpr int kHostNotFound = 11001;
constexpr int kConnectTimeoutMs = 30000;
// A name with several addresses: the next address is tried when the attempts under way
// have not answered within this (RFC 8305's connection attempt delay), so an address that
// drops every packet costs this, not the whole connect time-out, while the attempts before
// it may still answer.
constexpr int kNextAttemptMs = 2000;
// Reading from the kernel pauses while this much waits untaken, so a reader that stops
// taking makes the server slow down instead of growing our buffer without end.
constexpr qsizetype kReadAhead = 256 * 1024;

// Kernel options of every server connection: keep-alive probes on an idle link (first
// after 20 s, then every 10 s, 4 unanswered probes end it) and a limit of 60 s on data
// left unacknowledged, so a dead link fails with 110 within about a minute instead of
// the kernel's quarter of an hour. The send buffer holds about the unsent bound (the
// kernel doubles the value for its bookkeeping), so the bound, not the kernel, decides.
void ConfigureLink(int fd)
{
    const int on = 1;
    const int idleSec = 20;
    const int intervalSec = 10;
    const int probes = 4;
    const unsigned int userTimeoutMs = 60000;
    const int sendBuffer = ClientSocket::kMaxUnsentBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSec, sizeof idleSec);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSec, sizeof intervalSec);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

QString ErrorText(int code)
{
    const QString text = code == kHostNotFound ? QStringLiteral("Host not found")
                                               : QString::fromLocal8Bit(std::strerror(code));
    return QStringLiteral("Socket error %1: %2").arg(code).arg(text);
}

// A byte queue that is consumed from the front.
struct ByteQueue {
    QByteArray bytes;
    qsizetype pos = 0;

    qsizetype Size() const { return bytes.size() - pos; }
    const char* Data() const { return bytes.constData() + pos; }
    void Append(const char* p, qsizetype n) { bytes.append(p, n); }
    void Consume(qsizetype n)
    {
        pos += n;
        if (pos == bytes.size()) {
            bytes.clear();
            pos = 0;
        } else if (pos > 65536 && pos > bytes.size() / 2) {
            bytes.remove(0, pos);
            pos = 0;
        }
    }
    void Clear()
    {
        bytes.clear();
        pos = 0;
    }
};

} // namespace

struct ClientSocket::Impl {
    enum class State { Idle, Lookup, Connecting, Connected };

    explicit Impl(ClientSocket& owner) : q(owner)
    {
        nextAttemptTimer.setSingleShot(true);
        QObject::connect(&nextAttemptTimer, &QTimer::timeout, &q, [this] { OnNextAttemptDue(); });
        stallTimer.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kStallCheckPeriod));
        QObject::connect(&stallTimer, &QTimer::timeout, &q, [this] { OnStallCheck(); });
    }

    ClientSocket& q;
    State state = State::Idle;
    int fd = -1;
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;
    // Connect attempts under way, one per address tried, each with its own time limit; the
    // first that connects becomes the connection and the others are dropped.
    struct Attempt {
        int fd = -1;
        QSocketNotifier* notifier = nullptr;
        QTimer* limit = nullptr;
        bool timedOut = false;  // the limit passed while a handler ran
    };
    std::vector<Attempt> attempts;
    QTimer nextAttemptTimer;
    bool nextAttemptDue = false;  // came while a handler ran
    int lastConnectError = 0;
    NetAddressList addresses;
    size_t nextAddress = 0;
    quint16 port = 0;
    // Changes whenever an attempt or a connection ends, so late results of an old one
    // (a lookup, a queued event) are recognised and dropped.
    quint64 generation = 0;

    ByteQueue in;
    ByteQueue out;
    // The last read event took nothing: no new read event until more bytes arrive.
    bool readStalled = false;
    // How the byte stream ended, found while reading or writing in the background and
    // reported once the bytes before it have been read: -1 not ended, 0 orderly close,
    // > 0 errno.
    int endCode = -1;
    ErrorEvent endEvent = ErrorEvent::Receive;
    // The error event of this connection has been raised; it is being closed.
    bool failing = false;

    // Bytes handed to this connection so far, and for each send the running total after
    // it with the time it was handed over: the oldest unacknowledged byte's send tells
    // how long data has waited.
    qint64 handed = 0;
    std::deque<std::pair<qint64, SteadyClock::time_point>> sends;
    QTimer stallTimer;
    // Close by reset: the kernel drops what it still holds for a server that failed the
    // unsent bound, instead of trying on for another minute.
    bool abortive = false;

    // Event-loop results that came while a handler ran, kept until it returns.
    NameLookup lookupJob;
    std::optional<NetAddressList> pendingLookup;

    int busy = 0; // handlers of this socket on the stack
    // A notifier fired while a handler ran (a nested event loop): it stays off until the
    // outermost handler returns. Switched off only then, not around every handler: each
    // switch is a change to the event loop's poll set, which costs it a wake-up.
    bool readHeld = false;
    bool writeHeld = false;
    // The caller holds small reads back (HoldReads): the connected descriptor's low-water mark
    // is raised.
    bool readsHeld = false;
    bool serviceQueued = false;
    bool inOpen = false;
    int openThrow = 0;

    // -- plumbing -----------------------------------------------------------------

    void Arm()
    {
        if (readNotifier)
            readNotifier->setEnabled(state == State::Connected && !readHeld && endCode < 0 && !failing
                                     && in.Size() < kReadAhead);
        if (writeNotifier)
            writeNotifier->setEnabled(state == State::Connected && endCode < 0 && !failing && out.Size() > 0);
        for (Attempt& a : attempts)
            a.notifier->setEnabled(state == State::Connecting && !writeHeld);
    }

    // Runs one handler; events of the event loop wait until the outermost one returns.
    template <class F>
    void Run(F&& handler)
    {
        ++busy;
        auto leave = qScopeGuard([this] {
            if (--busy == 0) {
                readHeld = writeHeld = false;
                Arm();
                Schedule();
            }
        });
        handler();
    }

    bool HasWork() const
    {
        switch (state) {
        case State::Lookup:
            return pendingLookup.has_value();
        case State::Connecting:
            return nextAttemptDue || std::any_of(attempts.begin(), attempts.end(), [](const Attempt& a) { return a.timedOut; });
        case State::Connected:
            return failing || (in.Size() > 0 && !readStalled) || endCode >= 0;
        case State::Idle:
            break;
        }
        return false;
    }

    void Schedule()
    {
        if (serviceQueued || busy > 0 || !HasWork())
            return;
        serviceQueued = true;
        QMetaObject::invokeMethod(
            &q,
            [this] {
                serviceQueued = false;
                Service();
            },
            Qt::QueuedConnection);
    }

    // Delivers the next event that the event loop owes, one per call.
    void Service()
    {
        if (busy > 0)
            return;
        switch (state) {
        case State::Lookup:
            if (pendingLookup) {
                const NetAddressList found = std::move(*pendingLookup);
                pendingLookup.reset();
                OnLookup(found);
            }
            return;
        case State::Connecting:
            for (size_t i = 0; i < attempts.size(); ++i) {
                if (attempts[i].timedOut) {
                    AttemptFailed(i, ETIMEDOUT);
                    return;
                }
            }
            if (nextAttemptDue) {
                nextAttemptDue = false;
                OnNextAttemptDue();
            }
            return;
        case State::Connected:
            if (failing)
                q.Close(); // the error handler did not close (or threw)
            else if (in.Size() > 0 && !readStalled)
                DeliverRead();
            else if (endCode == 0)
                q.Close(); // orderly close by the server: the disconnect event alone
            else if (endCode > 0)
                Fail(endEvent, endCode);
            return;
        case State::Idle:
            return;
        }
    }

    void RaiseError(ErrorEvent event, int code)
    {
        int errorCode = code;
        Run([&] {
            if (q.OnError)
                q.OnError(q, q.conn_, event, errorCode);
        });
        if (errorCode == 0)
            return;
        if (inOpen) {
            if (openThrow == 0)
                openThrow = errorCode;
            return;
        }
        // Not inside Open(): no caller of ours can take the exception (SendBuf never
        // throws, and it must not unwind through Qt's event dispatch), so it is raised
        // from a call of its own on the event loop, where uncaught errors end up anyway.
        const QString message = ErrorText(errorCode);
        QTimer::singleShot(0, &q, [message] { throw Error(message); });
    }

    // -- connection life ------------------------------------------------------------

    // Ends the current attempt or connection without any event.
    void Teardown()
    {
        // A lookup under way cannot be stopped: it is left to finish unheard.
        ++generation;
        DropLookup();
        DropAttempts();
        DropSocket();
        addresses.clear();
        nextAddress = 0;
        in.Clear();
        out.Clear();
        readStalled = false;
        endCode = -1;
        failing = false;
        handed = 0;
        sends.clear();
        stallTimer.stop();
        abortive = false;
        pendingLookup.reset();
        state = State::Idle;
    }

    // A notifier may be the sender of the signal that got us here: it is deleted later.
    void Retire(QSocketNotifier*& n)
    {
        if (!n)
            return;
        n->setEnabled(false);
        QObject::disconnect(n, nullptr, &q, nullptr);
        n->deleteLater();
        n = nullptr;
    }

    void DropLookup() { lookupJob.Cancel(); }

    // Starts resolving `host`; the result comes through the event loop as OnLookup, also
    // when the name is turned down at once.
    void StartLookup(const QString& host)
    {
        state = State::Lookup;
        lookupJob.Start(host, [this](const NetAddressList& found) { OnLookup(found); });
    }

    void DropAttempt(Attempt& a)
    {
        Retire(a.notifier);
        if (a.limit) {
            a.limit->stop();
            a.limit->deleteLater();
            a.limit = nullptr;
        }
        if (a.fd >= 0)
            ::close(a.fd);
        a.fd = -1;
    }

    void DropAttempts()
    {
        for (Attempt& a : attempts)
            DropAttempt(a);
        attempts.clear();
        nextAttemptTimer.stop();
        nextAttemptDue = false;
        addresses.clear();
        nextAddress = 0;
    }

    void DropSocket()
    {
        Retire(readNotifier);
        Retire(writeNotifier);
        if (fd >= 0) {
            if (abortive) {
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(fd);
            fd = -1;
        }
        readsHeld = false; // the mark goes with the descriptor
    }

    // Starts a connect attempt to the next address that takes one. Returns true once an
    // attempt is under way; false when no address was left to try (lastConnectError says
    // why the last one failed). With throwOnSocket a failure to create any socket throws
    // Error instead.
    bool StartNextAttempt(bool throwOnSocket)
    {
        while (nextAddress < addresses.size()) {
            const NetAddress& addr = addresses.at(nextAddress++);
            sockaddr_storage ss;
            const socklen_t len = addr.WithPort(port, ss);
            const int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s < 0) {
                lastConnectError = errno;
                if (throwOnSocket && nextAddress >= addresses.size() && attempts.empty()) {
                    const int err = lastConnectError;
                    Teardown();
                    throw Error(ErrorText(err));
                }
                continue;
            }
            ConfigureLink(s);
            int rc;
            do {
                rc = ::connect(s, reinterpret_cast<const sockaddr*>(&ss), len);
            } while (rc < 0 && errno == EINTR);
            if (rc < 0 && errno != EINPROGRESS) {
                lastConnectError = errno;
                ::close(s);
                continue;
            }
            state = State::Connecting;
            Attempt a;
            a.fd = s;
            a.notifier = new QSocketNotifier(s, QSocketNotifier::Write, &q);
            a.limit = new QTimer(&q);
            a.limit->setSingleShot(true);
            QObject::connect(a.notifier, &QSocketNotifier::activated, &q, [this, s] { OnAttemptWritable(s); });
            QObject::connect(a.limit, &QTimer::timeout, &q, [this, s] { OnAttemptLimit(s); });
            a.limit->start(kConnectTimeoutMs);
            attempts.push_back(a);
            if (nextAddress < addresses.size())
                nextAttemptTimer.start(kNextAttemptMs);
            else
                nextAttemptTimer.stop();
            Arm();
            return true;
        }
        return false;
    }

    size_t AttemptIndex(int s) const
    {
        for (size_t i = 0; i < attempts.size(); ++i)
            if (attempts[i].fd == s)
                return i;
        return attempts.size();
    }

    // One attempt failed: the next address is tried at once; when none is left and no
    // attempt is under way, the connect has failed for good.
    void AttemptFailed(size_t i, int err)
    {
        lastConnectError = err;
        DropAttempt(attempts[i]);
        attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
        if (StartNextAttempt(false) || !attempts.empty())
            return;
        ConnectFailed(ErrorEvent::Connect, lastConnectError);
    }

    void OnNextAttemptDue()
    {
        if (state != State::Connecting)
            return;
        if (busy > 0) {
            nextAttemptDue = true;
            return;
        }
        StartNextAttempt(false);
    }

    // The attempt failed for good: back to idle, then the error event (no disconnect).
    void ConnectFailed(ErrorEvent event, int code)
    {
        Teardown();
        RaiseError(event, code);
    }

    void OnLookup(const NetAddressList& found)
    {
        if (busy > 0) {
            pendingLookup = found;
            return;
        }
        if (found.empty()) {
            ConnectFailed(ErrorEvent::Lookup, kHostNotFound);
            return;
        }
        addresses = found;
        nextAddress = 0;
        lastConnectError = EADDRNOTAVAIL;
        if (!StartNextAttempt(false))
            ConnectFailed(ErrorEvent::Connect, lastConnectError);
    }

    void OnAttemptLimit(int s)
    {
        const size_t i = AttemptIndex(s);
        if (state != State::Connecting || i >= attempts.size())
            return;
        if (busy > 0) {
            attempts[i].timedOut = true;
            return;
        }
        AttemptFailed(i, ETIMEDOUT);
    }

    void OnAttemptWritable(int s)
    {
        const size_t i = AttemptIndex(s);
        if (state != State::Connecting || i >= attempts.size())
            return;
        if (busy > 0) {
            writeHeld = true;
            Arm();
            return;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
        if (err == EINPROGRESS || err == EALREADY)
            return;
        if (err != 0) {
            AttemptFailed(i, err);
            return;
        }
        // This one answered first: it becomes the connection, the others are dropped.
        Retire(attempts[i].notifier);
        attempts[i].fd = -1;
        DropAttempts();
        fd = s;
        readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, &q);
        writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, &q);
        QObject::connect(readNotifier, &QSocketNotifier::activated, &q, [this] { OnReadable(); });
        QObject::connect(writeNotifier, &QSocketNotifier::activated, &q, [this] { OnWritable(); });
        state = State::Connected;
        Arm();
        Run([this] {
            if (q.OnConnect)
                q.OnConnect(q, q.conn_);
        });
    }

    void OnWritable()
    {
        if (state != State::Connected || failing || endCode >= 0)
            return;
        if (const int err = Flush()) {
            endCode = err;
            endEvent = ErrorEvent::Send;
            Arm();
            Service();
            return;
        }
        Arm();
    }

    void OnReadable()
    {
        if (state != State::Connected || failing || endCode >= 0 || busy > 0) {
            if (busy > 0)
                readHeld = true;
            Arm();
            return;
        }
        TakeFromKernel();
        Arm();
        Service();
    }

    // Moves what the kernel holds for us into `in`, noting how the stream ended.
    void TakeFromKernel()
    {
        char buf[65536];
        bool got = false;
        while (in.Size() < kReadAhead) {
            const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) {
                in.Append(buf, r);
                got = true;
                continue;
            }
            if (r == 0) {
                endCode = 0;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                endCode = errno;
                endEvent = ErrorEvent::Receive;
            }
            break;
        }
        if (got)
            readStalled = false;
    }

    // Before a send: learns what the event loop has not brought yet (a reset, the
    // server's close), without delivering any event; the read events follow from the
    // loop as usual.
    void Refresh()
    {
        if (state != State::Connected || failing || endCode >= 0)
            return;
        TakeFromKernel();
        Arm();
        Schedule();
    }

    // -- the unsent bound ---------------------------------------------------------------

    qint64 KernelUnsent() const
    {
        int queued = 0;
        if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) < 0)
            return 0;
        return queued;
    }

    qint64 Unsent() const { return state == State::Connected ? KernelUnsent() + out.Size() : 0; }

    // Forgets the sends the peer has acknowledged whole, given what is still unsent.
    void Prune(qint64 unsent)
    {
        const qint64 acknowledged = handed - unsent;
        while (!sends.empty() && sends.front().first <= acknowledged)
            sends.pop_front();
    }

    // The connection fails (abortively) for the unsent bound: error event, disconnect.
    void FailBound(int code)
    {
        abortive = true;
        Fail(ErrorEvent::Send, code);
    }

    // Whether the oldest unsent data has waited longer than the bound.
    bool TooOld(SteadyClock::time_point now, qint64 unsent)
    {
        Prune(unsent);
        return !sends.empty() && now - sends.front().second > kMaxUnsentAge;
    }
    // False when unsent data is too old: the connection has then failed.
    bool CheckAge(SteadyClock::time_point now)
    {
        if (!TooOld(now, Unsent()))
            return true;
        FailBound(ETIMEDOUT);
        return false;
    }

    void OnStallCheck()
    {
        if (state != State::Connected || failing) {
            stallTimer.stop();
            return;
        }
        if (busy > 0)
            return; // a handler of this socket runs: the next period looks again
        if (CheckAge(SteadyClock::now()) && sends.empty())
            stallTimer.stop();
    }

    // Before a send's failure runs the close or error path: what the server sent before
    // it goes to the read handler first, in order, so an answer that came before a close
    // (an error reply among them) is handled, not dropped with the connection. False when
    // the connection ended meanwhile (a handler closed it).
    bool DeliverBeforeEnd()
    {
        const quint64 gen = generation;
        while (gen == generation && state == State::Connected && in.Size() > 0) {
            const qsizetype before = in.Size();
            DeliverRead();
            if (gen == generation && in.Size() >= before)
                break; // the handler took nothing
        }
        return gen == generation && state == State::Connected;
    }

    void DeliverRead()
    {
        // Taking bytes (ReceiveBuf) or new bytes arriving clears this again.
        readStalled = true;
        Run([this] {
            if (q.OnRead)
                q.OnRead(q, q.conn_);
        });
    }

    // An error on the established connection: the error event, whose handler normally
    // closes (and so runs the disconnect event); if it does not, the connection is
    // closed right after it, with the disconnect event.
    void Fail(ErrorEvent event, int code)
    {
        const quint64 gen = generation;
        failing = true;
        Arm();
        RaiseError(event, code);
        if (gen == generation && state == State::Connected)
            q.Close();
    }

    // Hands the waiting output to the kernel as far as it takes it; 0 or the errno.
    int Flush()
    {
        while (out.Size() > 0) {
            const ssize_t w = ::send(fd, out.Data(), out.Size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                out.Consume(w);
                continue;
            }
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return 0;
            return w < 0 ? errno : EPIPE;
        }
        return 0;
    }
};

// ---------------------------------------------------------------------------------------

ClientSocket::ClientSocket(QObject* parent) : QObject(parent), d_(std::make_unique<Impl>(*this)) {}

ClientSocket::~ClientSocket()
{
    // Silent: the owner closes (with its disconnect event) before it goes away.
    d_->Teardown();
}

bool ClientSocket::Active() const
{
    return d_->state == Impl::State::Connected;
}

void ClientSocket::Open()
{
    Impl& d = *d_;
    // A connection that stands ends the way every connection ends, with its disconnect
    // event; an attempt under way is abandoned silently.
    if (d.state == Impl::State::Connected)
        Close();
    if (d.state != Impl::State::Idle)
        d.Teardown();
    if (Port < 0 || Port > 65535)
        throw Error(QStringLiteral("Invalid port %1").arg(Port));

    const bool outerInOpen = d.inOpen;
    const int outerThrow = d.openThrow;
    d.inOpen = true;
    d.openThrow = 0;
    int toThrow = 0;
    {
        auto restore = qScopeGuard([&] {
            toThrow = d.openThrow;
            d.inOpen = outerInOpen;
            d.openThrow = outerThrow;
        });
        d.port = static_cast<quint16>(Port);
        const QString host = Host.trimmed();
        // An address written out needs no lookup; names are resolved off the GUI thread.
        NetAddressList literal = LiteralAddresses(host);
        if (!literal.empty()) {
            d.addresses = std::move(literal);
            d.nextAddress = 0;
            d.lastConnectError = EADDRNOTAVAIL;
            if (!d.StartNextAttempt(true))
                d.ConnectFailed(ErrorEvent::Connect, d.lastConnectError);
        } else {
            d.StartLookup(host);
        }
    }
    if (toThrow != 0)
        throw Error(ErrorText(toThrow));
}

void ClientSocket::Close()
{
    Impl& d = *d_;
    if (d.state == Impl::State::Connected) {
        d.Teardown();
        d.Run([this] {
            if (OnDisconnect)
                OnDisconnect(*this, conn_);
        });
    } else if (d.state != Impl::State::Idle) {
        d.Teardown();
    }
}

void ClientSocket::HoldReads(bool hold)
{
    Impl& d = *d_;
    if (hold) {
        if (d.readsHeld || d.state != Impl::State::Connected || d.fd < 0)
            return;
        // The kernel reports the socket readable only once this much has arrived; an end
        // of stream or an error is reported at once, whatever the mark. A few answers
        // stay well under it, a stream of them does not.
        const int mark = kHeldReadMark;
        if (::setsockopt(d.fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0)
            d.readsHeld = true;
        return;
    }
    if (!d.readsHeld)
        return;
    d.readsHeld = false;
    const int one = 1;
    ::setsockopt(d.fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    // What came while held is handled now, before the caller goes on, instead of on the
    // next turn of the event loop: as if the read notifier had fired.
    d.OnReadable();
}

bool ClientSocket::CheckStalled(SteadyClock::time_point now)
{
    Impl& d = *d_;
    if (d.state != Impl::State::Connected || d.failing)
        return true;
    return d.CheckAge(now);
}

// ---------------------------------------------------------------------------------------

bool CustomWinSocket::Connected() const
{
    return owner_.Active();
}

int CustomWinSocket::SendBuf(const void* buf, int count)
{
    ClientSocket::Impl& d = *owner_.d_;
    if (d.state != ClientSocket::Impl::State::Connected || d.failing || count < 0 || (count > 0 && !buf))
        return -1;
    d.Refresh();
    // Every failure below first hands what came before it to the read handler.
    if (d.endCode > 0) {
        if (d.DeliverBeforeEnd())
            d.Fail(ErrorEvent::Send, d.endCode);
        return -1;
    }
    if (d.endCode == 0) {
        if (d.DeliverBeforeEnd())
            owner_.Close(); // the server has closed: the disconnect event alone
        return -1;
    }
    if (count == 0)
        return 0;

    const auto now = ClientSocket::SteadyClock::now();
    if (const int err = d.Flush()) {
        if (d.DeliverBeforeEnd())
            d.Fail(ErrorEvent::Send, err);
        return -1;
    }
    // One look at the kernel's queue serves both checks: each costs a system call per packet.
    const qint64 unsent = d.Unsent();
    if (d.TooOld(now, unsent)) {
        if (d.DeliverBeforeEnd())
            d.FailBound(ETIMEDOUT);
        return -1;
    }
    // A rest that the kernel still cannot take means its buffer is full: this packet
    // would wait in this process only, and it is not counted as taken.
    if (d.out.Size() > 0 || unsent + count > ClientSocket::kMaxUnsentBytes) {
        if (d.DeliverBeforeEnd())
            d.FailBound(ENOBUFS);
        return -1;
    }
    ssize_t w;
    do {
        w = ::send(d.fd, buf, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        const int err = errno;
        // The kernel's buffer is full: as above.
        const bool full = err == EAGAIN || err == EWOULDBLOCK;
        if (d.DeliverBeforeEnd()) {
            if (full)
                d.FailBound(ENOBUFS);
            else
                d.Fail(ErrorEvent::Send, err);
        }
        return -1;
    }
    // Part of the packet is with the kernel: the rest must follow it, in order.
    if (w < count)
        d.out.Append(static_cast<const char*>(buf) + w, count - w);
    d.handed += count;
    d.sends.emplace_back(d.handed, now);
    if (!d.stallTimer.isActive())
        d.stallTimer.start();
    d.Arm();
    return count;
}

int CustomWinSocket::UnsentBytes() const
{
    return static_cast<int>(owner_.d_->Unsent());
}

int CustomWinSocket::Handle() const
{
    return owner_.d_->fd;
}

int CustomWinSocket::ReceiveLength() const
{
    return static_cast<int>(owner_.d_->in.Size());
}

int CustomWinSocket::ReceiveBuf(void* buf, int count)
{
    ClientSocket::Impl& d = *owner_.d_;
    if (!buf || count <= 0)
        return 0;
    const qsizetype n = std::min<qsizetype>(count, d.in.Size());
    if (n <= 0)
        return 0;
    std::memcpy(buf, d.in.Data(), static_cast<size_t>(n));
    d.in.Consume(n);
    d.readStalled = false;
    d.Arm();
    return static_cast<int>(n);
}
