#pragma once

#include "support/ChildProcess.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

// A MODBUS TCP peer for tests, run as a child process on a loopback address:
// - StartServer: tools/modbus/modbus_server.py, a real pymodbus server with one block of
//   holding registers (addresses 0..size-1; a read past it gets exception 2);
// - StartFault: tools/modbus/modbus_fault_peer.py in one of its modes ("silent", "short",
//   "split", "long", "wrong-transaction", "close", "exception", "wrong-function",
//   "wrong-count", "normal"), which records every request it receives.
// Start* returns once the peer listens. The peer is a ChildProcess: it ends with its test,
// and the destructor stops it.
class ModbusPeer {
public:
    ModbusPeer() = default;
    ~ModbusPeer();
    ModbusPeer(const ModbusPeer&) = delete;
    ModbusPeer& operator=(const ModbusPeer&) = delete;

    // registers: address -> value; size 0: the highest address given + 1.
    ::testing::AssertionResult StartServer(const QString& host, quint16 port, const QMap<int, int>& registers,
                                           int size = 0);
    // extraArgs go to the script as they are (e.g. {"--pause-ms", "500"}, {"--values", "1,2,300"}).
    ::testing::AssertionResult StartFault(const QString& host, quint16 port, const QString& mode,
                                          const QStringList& extraArgs = {});
    // Ends the peer (SIGKILL, then wait); does nothing when none runs.
    void Stop();

    // Requests the fault peer received so far, in order.
    QList<QByteArray> RecordedRequests() const;
    // What the peer wrote to stdout and stderr so far, for failure messages.
    QString Output();

private:
    ::testing::AssertionResult Start(const QString& script, const QString& host, quint16 port,
                                     const QStringList& args);

    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString recordPath_;
    QString output_;
};

// Where the peer scripts and the Python interpreter that runs them live.
QString ModbusToolsDir();
QString ModbusPython();

// Success when nothing accepts connections on host:port, for tests that need a refusal.
::testing::AssertionResult NobodyListens(const QString& host, quint16 port);

// Whether something accepts TCP connections on host:port (a loopback literal address).
bool ModbusPortAnswers(const QString& host, quint16 port, int timeoutMs = 300);
