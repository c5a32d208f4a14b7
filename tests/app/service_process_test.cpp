// The relay as systemd runs it: its stderr lines carry the journal's priorities, and it
// tells the service manager through $NOTIFY_SOCKET that it is ready, that its event loop
// turns (the watchdog's pings) and that it stops.

#include "support/ChildProcess.h"
#include "support/HourFiles.h"
#include "support/RelayProgram.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <optional>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The relay copied into a folder of the test's own, started with stderr going to a file.
class ServiceProcessTest : public ::testing::Test {
protected:
    void Prepare(const SiteSettings& settings)
    {
        ASSERT_TRUE(dir_.isValid());
        const auto env = PrepareRelayFolder(dir_.path(), settings);
        ASSERT_TRUE(env);
        env_ = *env;
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        env_.remove("DISPLAY");
        for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM", "INVOCATION_ID"})
            env_.remove(v);
        stderrFile_ = dir_.filePath("stderr");
        QFile f(stderrFile_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }

    void Start()
    {
        ChildOptions options;
        options.env = env_;
        options.errorFile = stderrFile_;
        relay_ = std::make_unique<ChildProcess>(dir_.filePath("norva-dudazur"), QStringList{}, options);
        ASSERT_TRUE(relay_->Started());
    }

    void Signal(int sig) { relay_->Signal(sig); }

    std::optional<int> StopAndWait()
    {
        Signal(SIGTERM);
        return relay_->WaitExit(10000);
    }

    QStringList StderrLines() const
    {
        QFile f(stderrFile_);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        lines.removeAll(QString());
        return lines;
    }

    void TearDown() override
    {
        if (relay_ && relay_->Running()) {
            Signal(SIGCONT);
            relay_->Kill();
        }
    }

    QTemporaryDir dir_;
    QProcessEnvironment env_;
    QString stderrFile_;
    std::unique_ptr<ChildProcess> relay_;
};

// A connection failure, a retry and the notices, each under its priority. Every line carries
// one: none of Qt's start-up warnings is left to land in the journal unsorted.
TEST_F(ServiceProcessTest, UnderTheJournalEachStderrLineCarriesItsPriority)
{
    // Nothing listens on this test's own address: the connect is refused, and every tick
    // tries again.
    Prepare({.autoCheck = true, .interval = "1", .ip = "127.0.0.211", .stations = {{1, "202동"}}});
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(stderrFile_).constData(), &st), 0);
    env_.insert("JOURNAL_STREAM", QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino));
    env_.insert("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    Start();

    const auto has = [this](const QString& text) {
        const QStringList lines = StderrLines();
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString& l) { return l.contains(text); });
    };
    QDeadlineTimer deadline(15000);
    while (!has("미연결 - 재연결 시도") && !deadline.hasExpired())
        QThread::msleep(50);
    ASSERT_EQ(StopAndWait(), std::optional<int>(0));

    const QStringList lines = StderrLines();
    const auto first = [&](const QString& text) {
        for (const QString& l : lines)
            if (l.contains(text))
                return l;
        return QString();
    };
    EXPECT_TRUE(first("서버1 Socket Error>> 111").startsWith("<3>[20")) << lines.join('\n').toStdString();
    EXPECT_TRUE(first("서버1 미연결 - 재연결 시도").startsWith("<4>[20")) << lines.join('\n').toStdString();
    EXPECT_TRUE(first("설정 파일: ").startsWith("<6>[20")) << lines.join('\n').toStdString();
    for (const QString& l : lines)
        EXPECT_TRUE(l.startsWith("<3>") || l.startsWith("<4>") || l.startsWith("<6>")) << l.toStdString();
}

// The same relay with stderr not being the journal (a variable inherited from a service
// that started it) writes plain lines.
TEST_F(ServiceProcessTest, AJournalStreamOfAnotherFileLeavesTheLinesPlain)
{
    Prepare({.stations = {{1, "202동"}}});
    env_.insert("JOURNAL_STREAM", "1:1");
    Start();
    ASSERT_TRUE(WaitForHourFiles(dir_.path(), "Program START : "));
    QDeadlineTimer deadline(15000);
    while (StderrLines().isEmpty() && !deadline.hasExpired())
        QThread::msleep(50);
    ASSERT_EQ(StopAndWait(), std::optional<int>(0));
    const QStringList lines = StderrLines();
    ASSERT_FALSE(lines.isEmpty());
    for (const QString& l : lines)
        EXPECT_TRUE(l.startsWith("[20")) << l.toStdString();
}

// The service manager's end of $NOTIFY_SOCKET: a datagram socket of the test's own.
class NotifySocket {
public:
    explicit NotifySocket(const QString& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof addr.sun_path - 1));
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Bound() const { return bound_; }

    struct Message {
        QByteArray text;
        qint64 atMs;
    };
    // The messages that arrive within `ms`, with the time of their arrival on `clock`.
    std::vector<Message> Receive(int ms, const QElapsedTimer& clock, const QByteArray& until = {})
    {
        std::vector<Message> out;
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                continue;
            out.push_back({QByteArray(buf, n).trimmed(), clock.elapsed()});
            if (!until.isEmpty() && out.back().text.contains(until))
                break;
        }
        return out;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

int Count(const std::vector<NotifySocket::Message>& msgs, const QByteArray& text)
{
    return int(std::count_if(msgs.begin(), msgs.end(), [&](const auto& m) { return m.text == text; }));
}

// READY=1 once started, WATCHDOG=1 at half the period the manager set for as long as the
// event loop turns (and not while it is held), STOPPING=1 at a stop.
TEST_F(ServiceProcessTest, TellsTheServiceManagerReadyWatchdogAndStopping)
{
    Prepare({.stations = {{1, "202동"}}});
    const QString path = dir_.filePath("notify");
    NotifySocket manager(path);
    ASSERT_TRUE(manager.Bound());
    env_.insert("NOTIFY_SOCKET", path);
    env_.insert("WATCHDOG_USEC", "1000000");
    QElapsedTimer clock;
    clock.start();
    Start();

    const auto ready = manager.Receive(15000, clock, "READY=1");
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.back().text, "READY=1");
    EXPECT_EQ(Count(ready, "WATCHDOG=1"), 0) << "the pings start once the relay is ready";

    const auto pings = manager.Receive(3200, clock);
    std::vector<qint64> gaps;
    for (size_t i = 1; i < pings.size(); ++i)
        gaps.push_back(pings[i].atMs - pings[i - 1].atMs);
    EXPECT_EQ(Count(pings, "WATCHDOG=1"), int(pings.size()));
    ASSERT_GE(gaps.size(), 3u) << "pings in 3.2 s: " << pings.size();
    std::sort(gaps.begin(), gaps.end());
    const qint64 median = gaps[gaps.size() / 2];
    EXPECT_GE(median, 350) << "about half of the 1 s period";
    EXPECT_LE(median, 700) << "about half of the 1 s period";

    // A held event loop sends nothing; once it turns again, the pings come back.
    Signal(SIGSTOP);
    manager.Receive(100, clock);  // one that was on its way
    EXPECT_EQ(manager.Receive(2000, clock).size(), 0u);
    Signal(SIGCONT);
    EXPECT_EQ(Count(manager.Receive(2000, clock, "WATCHDOG=1"), "WATCHDOG=1"), 1);

    Signal(SIGTERM);
    const auto stopping = manager.Receive(10000, clock, "STOPPING=1");
    ASSERT_FALSE(stopping.empty());
    EXPECT_EQ(stopping.back().text, "STOPPING=1");
    EXPECT_EQ(relay_->WaitExit(10000), 0);
}

// A settings file that cannot be read fails the unit at once: exit code 78 with the reason
// as the unit's status and as an error line of the journal, never a ready relay.
TEST_F(ServiceProcessTest, UnreadableSettingsFailTheUnitWithTheReasonAsItsStatus)
{
    Prepare({.stations = {{1, "202동"}}});
    const QString ini = dir_.filePath("norva-dudazur.INI");
    ASSERT_TRUE(QFile::remove(ini));
    ASSERT_TRUE(QDir().mkpath(ini));  // a folder in the file's place: unreadable for root as well
    const QString path = dir_.filePath("notify");
    NotifySocket manager(path);
    ASSERT_TRUE(manager.Bound());
    env_.insert("NOTIFY_SOCKET", path);
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(stderrFile_).constData(), &st), 0);
    env_.insert("JOURNAL_STREAM", QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino));
    env_.insert("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    QElapsedTimer clock;
    clock.start();
    Start();

    EXPECT_EQ(relay_->WaitExit(15000), std::optional<int>(78));
    const QString text = QStringLiteral("설정 파일을 읽을 수 없음: %1 (Is a directory)").arg(ini);
    const auto msgs = manager.Receive(500, clock);
    EXPECT_EQ(Count(msgs, "STATUS=" + text.toUtf8()), 1);
    EXPECT_EQ(Count(msgs, "READY=1"), 0);
    const QStringList lines = StderrLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const QString& l) { return l.startsWith("<3>") && l.contains(text); }))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(QFileInfo(ini).isDir());
}

} // namespace
