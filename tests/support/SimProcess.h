#pragma once

#include "support/ChildProcess.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// The home-network server simulator (dudazur-sim) as a child process for tests: started on
// its own loopback address with a fresh record file, it answers the relay's packets and
// records every request as a JSON line. It ends with its test (a ChildProcess). Waits spin the Qt event loop, so sockets and timers
// of the code under test keep running meanwhile.
class SimProcess {
public:
    // extraArgs are further simulator options, e.g. {"--id", "relay", "--pw", "00FF"}.
    explicit SimProcess(QString address = QStringLiteral("127.0.0.2"), quint16 port = 15010,
                        QStringList extraArgs = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the simulator and waits for its "listening" line; false on failure or timeout
    // (Output() then says why).
    bool Start(int timeoutMs = 10000);
    // Ends it with SIGTERM (killed if it does not end in time). The record file stays.
    void Stop();
    // Stop and Start with the same address, port and record file (new lines are appended);
    // extraArgs replaces the options when given.
    bool Restart(int timeoutMs = 10000);
    bool Restart(QStringList extraArgs, int timeoutMs = 10000);
    bool IsRunning() const;

    // Every complete line of the record file, in order ("event": "connect", "request",
    // "disconnect"), and only the "request" lines.
    QList<QJsonObject> Records() const;
    QList<QJsonObject> Requests() const;
    // Spins the event loop until the predicate holds over Records() or the time is up.
    bool WaitForRecords(const std::function<bool(const QList<QJsonObject>&)>& predicate, int timeoutMs = 5000) const;
    // Until there are at least count records (all events) or count request lines.
    bool WaitForRecords(int count, int timeoutMs = 5000) const;
    bool WaitForRequests(int count, int timeoutMs = 5000) const;

    QString Address() const { return address_; }
    quint16 Port() const { return port_; }
    QString RecordPath() const;
    // Everything the simulator printed so far (stdout and stderr).
    QString Output() const;

    // Spins the event loop until done() or the time is up; the result of done() at the end.
    static bool SpinUntil(const std::function<bool()>& done, int timeoutMs);

private:
    QString address_;
    quint16 port_;
    QStringList extraArgs_;
    QTemporaryDir dir_;
    std::unique_ptr<ChildProcess> process_;
    // What earlier runs printed.
    QByteArray output_;
};

// The registrations a simulator received, their decoded fields in order.
QList<QJsonObject> Adds(const SimProcess& sim);
