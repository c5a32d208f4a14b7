#include "support/ModbusPeers.h"

#include "platform/BlockingTcpClient.h"
#include "platform/Error.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include <optional>

namespace {

constexpr int kReadyTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 5000;
const QStringList kOurScripts = {QStringLiteral("modbus_server.py"), QStringLiteral("modbus_fault_peer.py")};

// The kernel's /proc/net/tcp{,6} spelling of a local address: each 32-bit word of the
// address in network order, printed as a host-order number.
struct ProcAddress {
    QString file;      // "/proc/net/tcp" or "/proc/net/tcp6"
    QString address;   // hex as printed by the kernel
    QString wildcard;  // the any-address in the same spelling
};

std::optional<ProcAddress> ToProcAddress(const QString& host)
{
    const QByteArray h = host.toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, h.constData(), &v4) == 1) {
        return ProcAddress{QStringLiteral("/proc/net/tcp"),
                           QStringLiteral("%1").arg(v4.s_addr, 8, 16, QLatin1Char('0')).toUpper(),
                           QStringLiteral("00000000")};
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.constData(), &v6) == 1) {
        QString text;
        for (int i = 0; i < 4; ++i) {
            quint32 word = 0;
            memcpy(&word, reinterpret_cast<const char*>(&v6) + 4 * i, 4);
            text += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0')).toUpper();
        }
        return ProcAddress{QStringLiteral("/proc/net/tcp6"), text, QString(32, QLatin1Char('0'))};
    }
    return std::nullopt;
}

// Socket inodes listening on host:port (or on the any-address at that port).
QList<QString> ListeningInodes(const ProcAddress& where, quint16 port)
{
    QList<QString> inodes;
    QFile file(where.file);
    if (!file.open(QIODevice::ReadOnly))
        return inodes;
    const QString portHex = QStringLiteral("%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList f = QString::fromLatin1(lines[i]).simplified().split(QLatin1Char(' '));
        if (f.size() < 10 || f[3] != QLatin1String("0A"))  // 0A: LISTEN
            continue;
        const QString local = f[1];
        const qsizetype colon = local.indexOf(QLatin1Char(':'));
        if (colon < 0 || local.mid(colon + 1) != portHex)
            continue;
        const QString addr = local.left(colon);
        if (addr == where.address || addr == where.wildcard)
            inodes.append(f[9]);
    }
    return inodes;
}

QList<pid_t> PidsHoldingSocket(const QString& inode)
{
    QList<pid_t> pids;
    const QString target = QStringLiteral("socket:[%1]").arg(inode);
    const QStringList procs = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : procs) {
        bool ok = false;
        const pid_t pid = name.toInt(&ok);
        if (!ok)
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString& fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            char link[128] = {};
            const QByteArray path = QFile::encodeName(fds.filePath(fd));
            const ssize_t n = ::readlink(path.constData(), link, sizeof link - 1);
            if (n > 0 && QLatin1String(link, n) == target) {
                pids.append(pid);
                break;
            }
        }
    }
    return pids;
}

QString CommandLine(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray raw = file.readAll();
    raw.replace('\0', ' ');
    return QString::fromLocal8Bit(raw).trimmed();
}

bool IsOurPeer(const QString& commandLine)
{
    for (const QString& script : kOurScripts) {
        if (commandLine.contains(QStringLiteral("tools/modbus/") + script))
            return true;
    }
    return false;
}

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

::testing::AssertionResult FreeModbusPeerAddress(const QString& host, quint16 port)
{
    const auto where = ToProcAddress(host);
    if (!where)
        return ::testing::AssertionFailure() << "not a literal address: " << host.toStdString();

    QList<pid_t> killed;
    for (const QString& inode : ListeningInodes(*where, port)) {
        const QList<pid_t> pids = PidsHoldingSocket(inode);
        if (pids.isEmpty()) {
            return ::testing::AssertionFailure() << Endpoint(host, port).toStdString()
                                                 << " is held by a socket of no visible process (inode "
                                                 << inode.toStdString() << ")";
        }
        for (pid_t pid : pids) {
            const QString commandLine = CommandLine(pid);
            if (!IsOurPeer(commandLine)) {
                return ::testing::AssertionFailure()
                    << Endpoint(host, port).toStdString() << " is held by pid " << pid << " ("
                    << commandLine.toStdString() << "), which is not a MODBUS test peer; not touched";
            }
            ::kill(pid, SIGKILL);
            killed.append(pid);
        }
    }
    if (killed.isEmpty())
        return ::testing::AssertionSuccess();

    // SIGKILL is asynchronous: wait until the listener is gone.
    QDeadlineTimer deadline(kStopTimeoutMs);
    while (!ListeningInodes(*where, port).isEmpty()) {
        if (deadline.hasExpired()) {
            return ::testing::AssertionFailure() << "stale MODBUS peer on " << Endpoint(host, port).toStdString()
                                                 << " did not go away after SIGKILL";
        }
        QThread::msleep(20);
    }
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

    if (auto freed = FreeModbusPeerAddress(host, port); !freed)
        return freed;

    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    QStringList all{QStringLiteral("-u"), scriptPath, QStringLiteral("--host"), host, QStringLiteral("--port"),
                    QString::number(port)};
    all << args;
    process_->start(python, all);
    if (!process_->waitForStarted(kReadyTimeoutMs)) {
        const std::string why = process_->errorString().toStdString();
        process_.reset();
        return ::testing::AssertionFailure() << "cannot start " << python.toStdString() << ": " << why;
    }

    QDeadlineTimer deadline(kReadyTimeoutMs);
    for (;;) {
        // The peers print "ready" once they listen.
        if (Output().split(QLatin1Char('\n')).contains(QStringLiteral("ready")))
            return ::testing::AssertionSuccess();
        if (process_->state() == QProcess::NotRunning) {
            const std::string out = Output().toStdString();
            process_.reset();
            return ::testing::AssertionFailure() << script.toStdString() << " on " << Endpoint(host, port).toStdString()
                                                 << " ended before it was ready:\n"
                                                 << out;
        }
        if (deadline.hasExpired()) {
            const std::string out = Output().toStdString();
            Stop();
            return ::testing::AssertionFailure() << script.toStdString() << " on " << Endpoint(host, port).toStdString()
                                                 << " not ready within " << kReadyTimeoutMs << " ms:\n"
                                                 << out;
        }
        process_->waitForReadyRead(static_cast<int>(qMax<qint64>(1, qMin<qint64>(deadline.remainingTime(), 200))));
    }
}

void ModbusPeer::Stop()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(kStopTimeoutMs);
    }
    output_ += QString::fromUtf8(process_->readAll());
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
    if (process_)
        output_ += QString::fromUtf8(process_->readAll());
    return output_;
}

qint64 ModbusPeer::Pid() const
{
    return process_ ? process_->processId() : 0;
}
