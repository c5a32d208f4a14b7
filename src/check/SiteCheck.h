#pragma once

#include <QString>

#include <functional>

// The installer's check (norva-dudazur --check): reads the settings file the relay would
// use, reads every station once from the database or the MODBUS collector, opens and at
// once closes a TCP connection to each configured server (nothing is sent), and prints
// what it found, a summary table and one verdict per part. It writes nothing: no settings
// file, no folder, no log; it takes no single-instance lock, so it runs beside the relay.
struct SiteCheckEnv {
    QString ExePath;                 // decides where the settings file is, as for the relay
    int ServerPort = 15010;
    QString ModbusHost = QStringLiteral("127.0.0.1");
    int ModbusPort = 502;
    int ModbusTimeoutMs = 2000;      // the relay's own: connect, and each wait for the answer
    int DbTimeoutSec = 5;            // connect, and each read and write
    int ServerWaitMs = 8000;         // a server's connect that has not answered by then
    int DeadlineMs = 25000;          // whatever still waits then is given up
};

// Runs the check on a local event loop (a QCoreApplication must exist); each line goes to
// `print` as soon as it is known. Returns the exit code: 0 when every part works, 1 when
// one does not, 78 when there is no settings file or it cannot be read.
int RunSiteCheck(const SiteCheckEnv& env, const std::function<void(const QString&)>& print);
