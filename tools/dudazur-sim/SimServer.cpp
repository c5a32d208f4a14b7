/*
 * Accepts connections and owns their SimConnection objects, which share its options_ and recorder_
 * by reference.
 */
#include "SimServer.h"

#include "SimConnection.h"

#include <QHostAddress>
#include <QTcpSocket>

SimServer::SimServer(const SimOptions& options, QObject* parent) : QObject(parent), options_(options)
{
    connect(&server_, &QTcpServer::newConnection, this, &SimServer::OnNewConnection);
}

bool SimServer::Start(QString* error)
{
    // Opened before listening, so that no connection comes in ahead of the record.
    if (!recorder_.Open(options_.recordPath, error))
        return false;
    QHostAddress address;
    if (!address.setAddress(options_.address)) {
        *error = QStringLiteral("not an IP address: ") + options_.address;  // no name lookups
        return false;
    }
    if (!server_.listen(address, options_.port)) {
        *error = server_.errorString();
        return false;
    }
    return true;
}

void SimServer::Stop()
{
    server_.close();
    // abort() makes each connection record its end at once, but deletion is deferred, so the list
    // stays valid.
    for (SimConnection* c : findChildren<SimConnection*>(Qt::FindDirectChildrenOnly)) {
        if (auto* s = c->findChild<QTcpSocket*>())
            s->abort();
    }
}

void SimServer::OnNewConnection()
{
    // One signal may stand for several waiting connections.
    while (QTcpSocket* socket = server_.nextPendingConnection())
        new SimConnection(socket, nextId_++, options_, recorder_, this);
}
