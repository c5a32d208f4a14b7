#include "support/XvfbServer.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>

#include <xcb/xcb.h>

XvfbServer::XvfbServer()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        return;
    process_ = std::make_unique<ChildProcess>(
        xvfb, QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                          QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
                          QStringLiteral("0"), QStringLiteral("1024x900x24")});
    const auto number = process_->WaitLine(QString(), 15000);
    if (!number || number->trimmed().isEmpty())
        return;
    display_ = QLatin1Char(':') + number->trimmed();
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        xcb_connection_t* c = xcb_connect(display_.toUtf8().constData(), nullptr);
        const bool ok = !xcb_connection_has_error(c);
        xcb_disconnect(c);
        if (ok) {
            ready_ = true;
            return;
        }
        QThread::msleep(50);
    }
}

XvfbServer::~XvfbServer()
{
    Stop();
}

void XvfbServer::Stop()
{
    if (process_)
        process_->Stop();
}
