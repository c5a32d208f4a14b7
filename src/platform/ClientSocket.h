#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

class QTcpSocket;
class ClientSocket;

// Which socket operation failed; handed to the error event (the relay does not use it).
enum class ErrorEvent { General, Lookup, Connect, Send, Receive, Disconnect };

// The connection object of a ClientSocket: what senders and the read handler talk to.
class CustomWinSocket {
public:
    explicit CustomWinSocket(ClientSocket& owner) : owner_(owner) {}
    // The connection is established (from the connect event until the disconnect event).
    bool Connected() const;
    // Hands count bytes to the connection in one call. Returns count when the socket took
    // the whole packet (the kernel took at least its first byte; a rest the kernel could
    // not take at once follows in order), or -1 when it took none of it. Never throws.
    // A connected socket that cannot take the packet has failed: what the peer sent before
    // and is not yet handled comes first as read events (in order, each nested in this
    // call), then its error event (and, after it, the disconnect event) runs inside this
    // call before -1 is returned:
    //  - the kernel reports an error (reset, broken pipe, ...): that errno;
    //  - the peer has closed its side: the disconnect event alone, as for any orderly
    //    close;
    //  - more than kMaxUnsentBytes would wait unsent: ENOBUFS (105);
    //  - unsent data has waited longer than kMaxUnsentAge: ETIMEDOUT (110).
    // On a socket that is not connected, or whose error event is already running, it
    // returns -1 and raises nothing.
    int SendBuf(const void* buf, int count);
    // Bytes handed to this connection and not yet acknowledged by the peer: the kernel's
    // send queue plus what waits in this process. 0 when not connected.
    int UnsentBytes() const;
    // The system's socket descriptor, -1 while there is none.
    int Handle() const;
    // Number of bytes received and not yet taken.
    int ReceiveLength() const;
    // Takes up to count waiting bytes into buf; returns how many were taken.
    int ReceiveBuf(void* buf, int count);

private:
    ClientSocket& owner_;
};

// Event-driven, non-blocking TCP client. Every event runs on the GUI thread; the
// disconnect event runs inside Close() for a connected socket; the error event may run
// inside Open(), SendBuf() or CheckStalled().
//
// A connection never stays silently dead: the kernel probes an idle link (keep-alive
// after 20 s, every 10 s, 4 probes) and gives up on unacknowledged data after 60 s
// (error 110); what one connection may hold unsent is bounded in size and in age (see
// SendBuf), so memory stays flat whatever the server does.
class ClientSocket : public QObject {
    Q_OBJECT
public:
    using SteadyClock = std::chrono::steady_clock;
    static constexpr int kMaxUnsentBytes = 64 * 1024;
    static constexpr std::chrono::seconds kMaxUnsentAge{30};
    // How often the socket itself runs CheckStalled while data waits unsent.
    static constexpr std::chrono::seconds kStallCheckPeriod{5};

    explicit ClientSocket(QObject* parent = nullptr);
    ~ClientSocket() override;

    QString Host;
    int Port = 0;

    // False until the connect event and while an attempt is under way; true from the
    // connect event until the disconnect event.
    bool Active() const;
    // Starts a connect attempt and returns at once. May throw Error (no socket possible).
    void Open();
    // Ends the connection; on a connected socket the disconnect event runs before this
    // returns. On any other socket it abandons a pending attempt silently, or does nothing.
    void Close();
    CustomWinSocket* Socket() { return &conn_; }
    // While held, a few bytes that arrive wake no one: they wait in the kernel until
    // kHeldReadMark bytes have come. A close or an error of the connection still comes at
    // once. Releasing takes what came meanwhile and runs its read event before it returns;
    // further events follow from the event loop. A connection made while held is not held.
    static constexpr int kHeldReadMark = 4096;
    void HoldReads(bool hold);
    // Fails a connected socket whose oldest unsent byte was handed over more than
    // kMaxUnsentAge before `now`: error event ETIMEDOUT (110), then the disconnect event,
    // both inside this call. Returns false when it failed the connection. The socket runs
    // this by itself every kStallCheckPeriod while data waits; callers may run it too.
    bool CheckStalled(SteadyClock::time_point now);

    std::function<void(ClientSocket&, CustomWinSocket&)> OnConnect;
    std::function<void(ClientSocket&, CustomWinSocket&)> OnDisconnect;
    // ErrorCode is the system's error number (errno, e.g. 111 for a refused connect).
    // A handler that leaves it non-zero makes the socket throw Error for it.
    std::function<void(ClientSocket&, CustomWinSocket&, ErrorEvent, int& ErrorCode)> OnError;
    std::function<void(ClientSocket&, CustomWinSocket&)> OnRead;

private:
    friend class CustomWinSocket;
    struct Impl;
    std::unique_ptr<Impl> d_;
    CustomWinSocket conn_{*this};
};
