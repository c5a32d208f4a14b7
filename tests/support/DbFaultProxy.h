#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

#include <vector>

class QTcpSocket;

// A TCP proxy in front of the test database that breaks the conversation at a chosen
// point, for the faults a real server makes only now and then. It runs on the test's own
// event loop: the window never waits on its database, so both can share the thread.
class DbFaultProxy : public QObject {
    Q_OBJECT
public:
    enum class Fault {
        None,
        CloseInHandshake,   // a new connection gets part of the greeting, then the close
        HangAfterGreeting,  // a new connection gets the greeting, then nothing more
        HangOnExecute,      // a prepared query's execute is never answered (prepare was)
        TrickleResult,      // an execute's answer comes one byte at a time, 20 ms apart
        ResetOnExecute,     // an execute gets a reset of the connection
    };

    ~DbFaultProxy() override;

    // Listens on `host` (a port of its own) and forwards to the database at target:port.
    bool Listen(const QString& host, const QString& targetHost, quint16 targetPort);
    quint16 Port() const { return server_.serverPort(); }

    // The fault new and standing connections meet from now on.
    void SetFault(Fault fault);
    // A connection has met the fault's point since the last SetFault.
    bool FaultReached() const { return reached_; }
    // Closes every connection (the client sees the server go away).
    void DropAll();
    // Client connections that are still open (the client has not closed them).
    int OpenClients() const;

private:
    struct Link {
        QPointer<QTcpSocket> client, server;
        QByteArray fromClient;  // not yet forwarded (before the server connected)
        QByteArray parse;       // client bytes not yet cut into packets
        bool greeted = false;
        bool hung = false;
        QByteArray trickle;     // server bytes still to hand over one by one
    };
    void OnNew();
    void FromClient(Link& l);
    void FromServer(Link& l);
    void Reset(Link& l);

    QTcpServer server_;
    QString targetHost_;
    quint16 targetPort_ = 0;
    Fault fault_ = Fault::None;
    bool reached_ = false;
    std::vector<std::unique_ptr<Link>> links_;
};
