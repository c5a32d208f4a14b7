#include "support/Loopback.h"

#include <QHostAddress>
#include <QTcpServer>

quint16 ClosedPort(const QString& address)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(address), 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
