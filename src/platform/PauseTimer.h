#pragma once

#include <QObject>
#include <QTimer>

class QSocketNotifier;

// A single-shot wait measured to the nanosecond, for the pause between two stations.
// Qt's timers count in whole milliseconds and its GLib event loop rounds every wait up
// to the next one, so a 50 ms pause ended 50.5 to 51 ms after it began; over a walk of
// hundreds of stations the servers saw that as lost time. A kernel timer (timerfd) in the
// event loop's poll ends it as a sleep would. Where the kernel has none, a precise QTimer
// stands in. Either way it never ends before its time.
class PauseTimer : public QObject {
    Q_OBJECT
public:
    explicit PauseTimer(QObject* parent = nullptr);
    ~PauseTimer() override;
    PauseTimer(const PauseTimer&) = delete;
    PauseTimer& operator=(const PauseTimer&) = delete;

    // Starts the wait again from now; 0 or less ends it at the event loop's next turn.
    void Start(int ms);
    void Stop();
    bool Active() const { return active_; }

signals:
    void timeout();

private:
    void Expired();
    void DisarmKernel();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QTimer fallback_;
    bool active_ = false;
    bool kernelArmed_ = false;  // set and not yet read or disarmed
};
