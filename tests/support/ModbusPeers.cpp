#include "support/ModbusPeers.h"

#include "platform/BlockingTcpClient.h"
#include "platform/Error.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

constexpr int kReadyTimeoutMs = 15000;

QString Endpoint(const QString& host, quint16 port)
{
    return host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(host).arg(port)
                                           : QStringLiteral("%1:%2").arg(host).arg(port);
}

}  // namespace

QString ModbusToolsDir()
{
    return QStringLiteral(DUDAZUR_SOURCE_DIR "/tools/modbus");
}

QString ModbusPython()
{
    // Only the system interpreter carries pymodbus; a python3 earlier on PATH may not.
    const QString system = QStringLiteral("/usr/bin/python3");
    if (QFileInfo(system).isExecutable())
        return system;
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

bool ModbusPortAnswers(const QString& host, quint16 port, int timeoutMs)
{
    BlockingTcpClient client;
    client.Host = host;
    client.Port = port;
    client.ConnectTimeoutMs = timeoutMs;
    try {
        client.Connect();
        client.Disconnect();
        return true;
    } catch (const Error&) {
        return false;
    }
}

::testing::AssertionResult NobodyListens(const QString& host, quint16 port)
{
    if (ModbusPortAnswers(host, port))
        return ::testing::AssertionFailure() << "something listens on " << Endpoint(host, port).toStdString();
    return ::testing::AssertionSuccess();
}

ModbusPeer::~ModbusPeer()
{
    Stop();
}

::testing::AssertionResult ModbusPeer::StartServer(const QString& host, quint16 port,
                                                   const QMap<int, int>& registers, int size)
{
    QStringList pairs;
    for (auto it = registers.cbegin(); it != registers.cend(); ++it)
        pairs << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
    QStringList args{QStringLiteral("--registers"), pairs.join(QLatin1Char(','))};
    if (size > 0)
        args << QStringLiteral("--size") << QString::number(size);
    return Start(QStringLiteral("modbus_server.py"), host, port, args);
}

::testing::AssertionResult ModbusPeer::StartFault(const QString& host, quint16 port, const QString& mode,
                                                  const QStringList& extraArgs)
{
    dir_ = std::make_unique<QTemporaryDir>();
    if (!dir_->isValid())
        return ::testing::AssertionFailure() << "no temporary folder for the request record";
    recordPath_ = dir_->filePath(QStringLiteral("requests.hex"));
    QStringList args{QStringLiteral("--mode"), mode, QStringLiteral("--record"), recordPath_};
    args << extraArgs;
    return Start(QStringLiteral("modbus_fault_peer.py"), host, port, args);
}

::testing::AssertionResult ModbusPeer::Start(const QString& script, const QString& host, quint16 port,
                                             const QStringList& args)
{
    Stop();
    output_.clear();

    const QString python = ModbusPython();
    if (python.isEmpty())
        return ::testing::AssertionFailure() << "no python3 found for the MODBUS test peers";
    const QString scriptPath = ModbusToolsDir() + QLatin1Char('/') + script;
    if (!QFileInfo::exists(scriptPath))
        return ::testing::AssertionFailure() << "MODBUS peer script missing: " << scriptPath.toStdString();

    ChildOptions options;
    options.channels = QProcess::MergedChannels;
    QStringList all{QStringLiteral("-u"), scriptPath, QStringLiteral("--host"), host, QStringLiteral("--port"),
                    QString::number(port)};
    all << args;
    process_ = std::make_unique<ChildProcess>(python, all, options);
    if (!process_->Started()) {
        const std::string why = process_->Process().errorString().toStdString();
        process_.reset();
        return ::testing::AssertionFailure() << "cannot start " << python.toStdString() << ": " << why;
    }
    // The peers print "ready" once they listen.
    if (process_->WaitLine(QStringLiteral("ready"), kReadyTimeoutMs))
        return ::testing::AssertionSuccess();
    const bool ended = !process_->Running();
    const std::string out = Output().toStdString();
    Stop();
    return ::testing::AssertionFailure() << script.toStdString() << " on " << Endpoint(host, port).toStdString()
                                         << (ended ? " ended before it was ready:\n" : " not ready in time:\n")
                                         << out;
}

void ModbusPeer::Stop()
{
    if (!process_)
        return;
    process_->Kill();
    output_ += QString::fromUtf8(process_->Output());
    process_.reset();
}

QList<QByteArray> ModbusPeer::RecordedRequests() const
{
    QList<QByteArray> requests;
    QFile file(recordPath_);
    if (recordPath_.isEmpty() || !file.open(QIODevice::ReadOnly))
        return requests;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            requests.append(QByteArray::fromHex(line.trimmed()));
    }
    return requests;
}

QString ModbusPeer::Output()
{
    return process_ ? output_ + QString::fromUtf8(process_->Output()) : output_;
}
