#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <csignal>
#include <optional>
#include <sys/prctl.h>
#include <sys/types.h>

// A child process of a test whose stdout is read line by line. It is ended on destruction
// (SIGTERM, then SIGKILL), so a failing test leaves nothing running.
class ChildProcess {
public:
    ChildProcess(const QString& program, const QStringList& args,
                 const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        // Should the test itself die, its children (X servers among them) go with it.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(program, args);
        started_ = process_.waitForStarted(5000);
    }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return started_; }
    QProcess& Process() { return process_; }

    // The first line not yet taken that starts with `prefix`, waiting up to `ms` for it.
    // Lines before it are taken as well.
    std::optional<QString> WaitLine(const QString& prefix, int ms = 5000)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            Collect();
            while (next_ < lines_.size()) {
                const QString line = lines_.at(next_++);
                if (line.startsWith(prefix))
                    return line;
            }
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) {
                Collect();
                if (next_ < lines_.size())
                    continue;
                return std::nullopt;
            }
            process_.waitForReadyRead(int(qBound(qint64(1), deadline.remainingTime(), qint64(100))));
        }
    }

    // Everything printed so far, taken or not.
    QStringList AllLines()
    {
        Collect();
        return lines_;
    }

    // Waits for the process to end by itself; its exit code, or nullopt when it did not end
    // in time or crashed.
    std::optional<int> WaitExit(int ms = 5000)
    {
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(ms))
            return std::nullopt;
        Collect();
        if (process_.exitStatus() != QProcess::NormalExit)
            return std::nullopt;
        return process_.exitCode();
    }

    void Signal(int sig)
    {
        if (process_.state() != QProcess::NotRunning)
            ::kill(pid_t(process_.processId()), sig);
    }

    void Stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }

private:
    void Collect()
    {
        partial_ += process_.readAllStandardOutput();
        qsizetype nl;
        while ((nl = partial_.indexOf('\n')) >= 0) {
            lines_.append(QString::fromUtf8(partial_.left(nl)));
            partial_.remove(0, nl + 1);
        }
    }

    QProcess process_;
    bool started_ = false;
    QByteArray partial_;
    QStringList lines_;
    qsizetype next_ = 0;
};
