#include "support/SimProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

#ifndef DUDAZUR_BINARY_DIR
#error "DUDAZUR_BINARY_DIR must name the build folder that holds dudazur-sim"
#endif

SimProcess::SimProcess(QString address, quint16 port, QStringList extraArgs)
    : address_(std::move(address)), port_(port), extraArgs_(std::move(extraArgs))
{
}

SimProcess::~SimProcess() { Stop(); }

QString SimProcess::RecordPath() const { return dir_.filePath(QStringLiteral("sim-record.jsonl")); }

bool SimProcess::Start(int timeoutMs)
{
    Stop();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{QStringLiteral("--listen"), address_, QStringLiteral("--port"), QString::number(port_),
                     QStringLiteral("--record"), RecordPath()};
    args += extraArgs_;
    process_->start(QStringLiteral(DUDAZUR_BINARY_DIR "/dudazur-sim"), args);
    const qsizetype from = output_.size();  // an earlier run's "listening" does not count
    const bool ready = SpinUntil(
        [&] {
            output_ += process_->readAll();
            return output_.indexOf("listening on ", from) >= 0 || process_->state() == QProcess::NotRunning;
        },
        timeoutMs);
    if (!ready || process_->state() != QProcess::Running) {
        output_ += process_->readAll();
        if (process_->error() == QProcess::FailedToStart)
            output_ += "cannot start " DUDAZUR_BINARY_DIR "/dudazur-sim: " + process_->errorString().toUtf8();
        Stop();
        return false;
    }
    return true;
}

void SimProcess::Stop()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(2000);
        }
    }
    output_ += process_->readAll();
    process_.reset();
}

bool SimProcess::Restart(int timeoutMs) { return Start(timeoutMs); }

bool SimProcess::Restart(QStringList extraArgs, int timeoutMs)
{
    extraArgs_ = std::move(extraArgs);
    return Start(timeoutMs);
}

bool SimProcess::IsRunning() const { return process_ && process_->state() == QProcess::Running; }

QString SimProcess::Output() const
{
    if (process_)
        output_ += process_->readAll();
    return QString::fromUtf8(output_);
}

QList<QJsonObject> SimProcess::Records() const
{
    QList<QJsonObject> out;
    QFile file(RecordPath());
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QByteArray all = file.readAll();
    const qsizetype end = all.lastIndexOf('\n');  // a line still being written is left out
    if (end < 0)
        return out;
    for (const QByteArray& line : all.left(end).split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        out.append(QJsonDocument::fromJson(line).object());
    }
    return out;
}

QList<QJsonObject> SimProcess::Requests() const
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : Records())
        if (r.value(QStringLiteral("event")).toString() == QStringLiteral("request"))
            out.append(r);
    return out;
}

bool SimProcess::WaitForRecords(const std::function<bool(const QList<QJsonObject>&)>& predicate, int timeoutMs) const
{
    return SpinUntil([&] { return predicate(Records()); }, timeoutMs);
}

bool SimProcess::WaitForRecords(int count, int timeoutMs) const
{
    return SpinUntil([&] { return Records().size() >= count; }, timeoutMs);
}

bool SimProcess::WaitForRequests(int count, int timeoutMs) const
{
    return SpinUntil([&] { return Requests().size() >= count; }, timeoutMs);
}

bool SimProcess::SpinUntil(const std::function<bool()>& done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        // A short nested loop rather than a busy poll: events are handled as they come.
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
        QCoreApplication::processEvents();
    }
    return true;
}

QList<QJsonObject> Adds(const SimProcess& sim)
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : sim.Requests())
        if (r.value(QStringLiteral("type")).toString() == QLatin1String("MSG_ADD"))
            out << r.value(QStringLiteral("fields")).toObject();
    return out;
}
