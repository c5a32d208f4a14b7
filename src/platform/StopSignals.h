#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a Qt signal on the main thread: the handler only writes a
// byte to a pipe, and whatever the stop does runs in the event loop, where it is safe.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    // Catches SIGTERM and SIGINT from now on, before any event loop exists: a stop that
    // arrives during a slow start waits in the pipe and is delivered by the first
    // StopSignals object once the event loop runs. Safe to call more than once.
    static void InstallHandlers();

signals:
    void stopRequested();

private:
    QSocketNotifier* notifier_ = nullptr;
};
