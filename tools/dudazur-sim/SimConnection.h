#pragma once

#include "SimOptions.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QTimer>

class QTcpSocket;
class SimRecorder;

// One relay connected to the simulator: frames its requests by the header, checks and
// records each, and answers it under the fault options.
//
// Framing and resynchronisation: a request is complete when 28 + nBodyLen bytes are
// buffered. When the buffer does not start with the magic, or nBodyLen is beyond
// kSimMaxBody, the bytes up to the next occurrence of the magic (all of them when there
// is none, keeping a trailing partial magic) are dropped as one malformed request. A frame
// with the magic but an unknown type or a size that is not its type's is consumed whole.
// Every malformed request is answered with MSG_ERROR code kSimErrMalformed.
class SimConnection : public QObject {
    Q_OBJECT
public:
    SimConnection(QTcpSocket* socket, int id, const SimOptions& options, SimRecorder& recorder, QObject* parent);

signals:
    void Finished();

private:
    struct Pending {
        QByteArray bytes;
        qint64 dueMs = 0;
        bool close = false;
    };

    void OnReadyRead();
    void OnDisconnected();
    void HandleFrame(const QByteArray& frame);
    void HandleGarbage(const QByteArray& bytes);
    // Answer text for the record and stdout, and the bytes (empty: none).
    QString Answer(const QByteArray& frame, bool valid, QJsonObject& fields);
    void Send(const QByteArray& answer);
    void Schedule(const QByteArray& bytes, bool close);
    void Pump();
    void Report(const QByteArray& bytes, const QString& hex, const QJsonObject& fields, const QString& answer);
    void CountAndMaybeClose();
    // After the registration that --stop-reading-after names: nothing more is read, so the
    // relay's bytes pile up in the kernel's buffers as with a server that hangs.
    void StopReading();

    QTcpSocket* socket_;
    int id_;
    const SimOptions& options_;
    SimRecorder& recorder_;
    QString peer_;
    QByteArray buffer_;
    QList<QByteArray> held_;
    QList<Pending> queue_;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 lastDueMs_ = 0;
    int requests_ = 0;
    int registrations_ = 0;
    bool deaf_ = false;
    bool loggedIn_ = false;
    bool closing_ = false;
};
