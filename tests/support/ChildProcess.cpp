#include "support/ChildProcess.h"

#include <QDeadlineTimer>

#include <csignal>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

ChildProcess::ChildProcess(const QString& program, const QStringList& args, const QProcessEnvironment& env)
{
    ChildOptions options;
    options.env = env;
    Start(program, args, options);
}

ChildProcess::ChildProcess(const QString& program, const QStringList& args, const ChildOptions& options)
{
    Start(program, args, options);
}

ChildProcess::~ChildProcess() { Stop(); }

void ChildProcess::Start(const QString& program, const QStringList& args, const ChildOptions& options)
{
    stopGraceMs_ = options.stopGraceMs;
    const pid_t owner = ::getpid();
    QProcessEnvironment env = options.env;
    env.insert(QString::fromLatin1(kOwnerVariable), QString::number(owner));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(options.channels);
    if (!options.workingDirectory.isEmpty())
        process_.setWorkingDirectory(options.workingDirectory);
    if (!options.outputFile.isEmpty()) {
        process_.setStandardOutputFile(options.outputFile, QIODevice::Append);
        if (options.errorFile.isEmpty())
            process_.setStandardErrorFile(options.outputFile, QIODevice::Append);
    }
    if (!options.errorFile.isEmpty())
        process_.setStandardErrorFile(options.errorFile, QIODevice::Append);
    process_.setChildProcessModifier([owner] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have died between the fork and the line above: then no signal comes.
        if (::getppid() != owner)
            ::_exit(127);
    });
    process_.start(program, args);
    started_ = process_.waitForStarted(options.startTimeoutMs);
}

std::optional<QString> ChildProcess::WaitLine(const QString& prefix, int ms)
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

QStringList ChildProcess::AllLines()
{
    Collect();
    return lines_;
}

QByteArray ChildProcess::Output()
{
    Collect();
    return output_;
}

std::optional<int> ChildProcess::WaitExit(int ms)
{
    if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(ms))
        return std::nullopt;
    Collect();
    if (process_.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return process_.exitCode();
}

void ChildProcess::Signal(int sig)
{
    if (process_.state() != QProcess::NotRunning)
        ::kill(pid_t(process_.processId()), sig);
}

void ChildProcess::Stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(stopGraceMs_))
        Kill();
    Collect();
}

void ChildProcess::Kill()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.kill();
    process_.waitForFinished(5000);
    Collect();
}

void ChildProcess::Collect()
{
    output_ += process_.readAllStandardOutput();
    qsizetype nl;
    while ((nl = output_.indexOf('\n', parsed_)) >= 0) {
        lines_.append(QString::fromUtf8(output_.mid(parsed_, nl - parsed_)));
        parsed_ = nl + 1;
    }
}
