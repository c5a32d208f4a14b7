#pragma once

#include "SimOptions.h"
#include "SimRecorder.h"

#include <QObject>
#include <QTcpServer>

// Listens for relays and gives each connection its own SimConnection.
class SimServer : public QObject {
    Q_OBJECT
public:
    explicit SimServer(const SimOptions& options, QObject* parent = nullptr);
    // Opens the record file and starts listening; on failure sets error.
    bool Start(QString* error);
    // Ends every connection and stops listening.
    void Stop();

private:
    void OnNewConnection();

    SimOptions options_;
    SimRecorder recorder_;
    QTcpServer server_;
    int nextId_ = 1;
};
