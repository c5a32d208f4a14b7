#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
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
    // Hands count bytes to the connection in one call. The packet reaches the wire whole
    // or the connection is reported failed through the error event, which then runs
    // inside this call. Never throws. Returns the count taken, or -1 when not connected.
    int SendBuf(const void* buf, int count);
    // Number of bytes received and not yet taken.
    int ReceiveLength() const;
    // Takes up to count waiting bytes into buf; returns how many were taken.
    int ReceiveBuf(void* buf, int count);

private:
    ClientSocket& owner_;
};

// Event-driven, non-blocking TCP client for the server links. Every event runs on the GUI
// thread; the disconnect event runs inside Close()
// for a connected socket; the error event may run inside Open() or inside SendBuf().
class ClientSocket : public QObject {
    Q_OBJECT
public:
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
