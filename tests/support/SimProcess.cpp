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
    QStringList args{QStringLiteral("--listen"), address_, QStringLiteral("--port"), QString::number(port_),
                     QStringLiteral("--record"), RecordPath()};
    args += extraArgs_;
    ChildOptions options;
    options.channels = QProcess::MergedChannels;
    options.stopGraceMs = 5000;
    process_ = std::make_unique<ChildProcess>(QStringLiteral(DUDAZUR_BINARY_DIR "/dudazur-sim"), args, options);
    const bool ready = process_->Started() &&
                       SpinUntil(
                           [&] {
                               return process_->Output().contains("listening on ") || !process_->Running();
                           },
                           timeoutMs);
    if (!ready || !process_->Running()) {
        const bool failedToStart = process_->Process().error() == QProcess::FailedToStart;
        const QByteArray why = process_->Process().errorString().toUtf8();
        Stop();
        if (failedToStart)
            output_ += "cannot start " DUDAZUR_BINARY_DIR "/dudazur-sim: " + why;
        return false;
    }
    return true;
}

void SimProcess::Stop()
{
    if (!process_)
        return;
    process_->Stop();
    output_ += process_->Output();
    process_.reset();
}

bool SimProcess::Restart(int timeoutMs) { return Start(timeoutMs); }

bool SimProcess::Restart(QStringList extraArgs, int timeoutMs)
{
    extraArgs_ = std::move(extraArgs);
    return Start(timeoutMs);
}

bool SimProcess::IsRunning() const { return process_ && process_->Process().state() == QProcess::Running; }

QString SimProcess::Output() const
{
    return QString::fromUtf8(process_ ? output_ + process_->Output() : output_);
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
