#include "collect/ModbusFrame.h"
#include "platform/AsyncTcpClient.h"
#include "platform/BlockingTcpClient.h"
#include "platform/Error.h"
#include "support/EventLoop.h"
#include "support/Loopback.h"
#include "support/ModbusPeers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

using ::testing::AnyOf;
using ::testing::HasSubstr;

namespace {

constexpr quint16 kModbusPort = 502;
// Each group of tests has a loopback address of its own on the MODBUS port.
const QString kServerHost = QStringLiteral("127.0.0.21");
const QString kFaultHost = QStringLiteral("127.0.0.22");
const QString kNobodyHost = QStringLiteral("127.0.0.23");
const QString kBacklogHost = QStringLiteral("127.0.0.24");
const QString kAsyncHost = QStringLiteral("127.0.0.25");
const QString kSilentHost = QStringLiteral("127.0.0.26");

std::string ErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& e) {
        return e.Message().toStdString();
    }
    return "<no error>";
}

// Which kind of failure an action ends in: a connect failure must be told apart from a
// failure after a good connect (the collection cycle skips the rest of a tick only for
// the first). The message goes to `message` when given.
enum class Failure { None, Connect, Other };
Failure FailureOf(const std::function<void()>& action, std::string* message = nullptr)
{
    try {
        action();
    } catch (const ConnectError& e) {
        if (message)
            *message = e.Message().toStdString();
        return Failure::Connect;
    } catch (const Error& e) {
        if (message)
            *message = e.Message().toStdString();
        return Failure::Other;
    }
    return Failure::None;
}

void ConnectTo(BlockingTcpClient& client, const QString& host, int readTimeoutMs = 2000)
{
    client.Host = host;
    client.Port = kModbusPort;
    client.ConnectTimeoutMs = 2000;
    client.ReadTimeoutMs = readTimeoutMs;
    client.Connect();
}

// One exchange as the read operation makes it: the request, the head, then the registers.
QByteArray ReadRegisters(BlockingTcpClient& client, std::int64_t address)
{
    client.Write(BuildReadHoldingRequest(address));
    QByteArray answer = client.ReadExact(kModbusAnswerHeadSize);
    CheckModbusAnswerHead(answer);
    answer += client.ReadExact(kModbusAnswerSize - kModbusAnswerHeadSize);
    return answer;
}

}  // namespace

TEST(ModbusClient, ReadsStationsFromARealServer)
{
    ModbusPeer server;
    // Station 1 at 0, station 4 at 9, station 87 at 258; the block ends at 260.
    ASSERT_TRUE(server.StartServer(kServerHost, kModbusPort,
                                   {{0, 0}, {1, 20}, {2, 300}, {9, 1}, {10, 33}, {11, 44}, {258, 2}, {259, 55}, {260, 0x1FF}},
                                   261));

    struct Case {
        std::int32_t station;
        int pm25;
        int pm10;
    };
    for (const Case c : {Case{1, 20, 44}, Case{4, 33, 44}, Case{87, 55, 255}}) {
        SCOPED_TRACE(c.station);
        BlockingTcpClient client;
        ConnectTo(client, kServerHost);
        EXPECT_TRUE(client.Connected());
        const QByteArray answer = ReadRegisters(client, ModbusStartAddress(true, c.station, QString()));
        const ModbusReading reading = ModbusReadingFromAnswer(answer);
        EXPECT_EQ(reading.pm25, c.pm25);
        EXPECT_EQ(reading.pm10, c.pm10);
        client.Disconnect();
        EXPECT_FALSE(client.Connected());
    }

    // Station 88 asks at 261, past the block: the server's exception answer is named.
    BlockingTcpClient client;
    ConnectTo(client, kServerHost);
    EXPECT_THAT(ErrorOf([&] { ReadRegisters(client, ModbusStartAddress(true, 88, QString())); }),
                HasSubstr("exception code 2 (illegal data address)"));
}

TEST(ModbusClient, FaultyPeers)
{
    struct Case {
        const char* mode;
        int readTimeoutMs;
        const char* error;  // nullptr: the reading 15/25 comes through
    };
    const Case cases[] = {
        {"silent", 300, "Read timed out: 0 of 9 bytes read"},
        {"short", 300, "Read timed out: 1 of 6 bytes read"},
        {"split", 2000, nullptr},             // the second half comes 500 ms later
        {"long", 300, nullptr},               // the first 15 bytes are the answer
        {"wrong-transaction", 300, nullptr},  // not ours to check
        {"exception", 300, "exception code 2 (illegal data address)"},
        {"wrong-function", 300, "function code 0x04"},
        {"wrong-count", 300, "byte count 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ModbusPeer peer;
        ASSERT_TRUE(peer.StartFault(kFaultHost, kModbusPort, QString::fromUtf8(c.mode)));
        BlockingTcpClient client;
        ConnectTo(client, kFaultHost, c.readTimeoutMs);
        QByteArray answer;
        std::string error = "<no error>";
        const Failure failure = FailureOf([&] { answer = ReadRegisters(client, 258); }, &error);
        if (c.error) {
            EXPECT_EQ(failure, Failure::Other) << "a read failure is no connect failure";
            EXPECT_THAT(error, HasSubstr(c.error));
        } else {
            ASSERT_EQ(error, "<no error>");
            ASSERT_EQ(answer.size(), kModbusAnswerSize);
            const ModbusReading reading = ModbusReadingFromAnswer(answer);
            EXPECT_EQ(reading.pm25, 15);
            EXPECT_EQ(reading.pm10, 25);
        }
        // A failed read leaves the connection for the caller to close.
        EXPECT_TRUE(client.Connected());
        client.Disconnect();
        EXPECT_FALSE(client.Connected());
        EXPECT_EQ(peer.RecordedRequests(), QList<QByteArray>{QByteArray::fromHex("000100000006010301020003")});
    }
}

TEST(ModbusClient, PeerThatClosesAtOnce)
{
    ModbusPeer peer;
    ASSERT_TRUE(peer.StartFault(kFaultHost, kModbusPort, QStringLiteral("close")));

    BlockingTcpClient quiet;
    ConnectTo(quiet, kFaultHost);
    EXPECT_THAT(ErrorOf([&] { quiet.ReadExact(kModbusAnswerSize); }),
                HasSubstr("Connection closed by peer: 0 of 15 bytes read"));

    // With the request sent into the closing connection the peer may answer with a reset
    // instead of an orderly close; either is a readable failure.
    BlockingTcpClient asking;
    ConnectTo(asking, kFaultHost);
    EXPECT_THAT(ErrorOf([&] { ReadRegisters(asking, 0); }),
                AnyOf(HasSubstr("Connection closed by peer"), HasSubstr("Connection reset by peer"),
                      HasSubstr("Broken pipe")));
}

TEST(ModbusClient, ConnectFailures)
{
    ASSERT_TRUE(NobodyListens(kNobodyHost, kModbusPort));
    BlockingTcpClient client;
    EXPECT_THAT(ErrorOf([&] { ConnectTo(client, kNobodyHost); }),
                HasSubstr("Connect to 127.0.0.23:502 failed: Connection refused"));
    EXPECT_EQ(FailureOf([&] { ConnectTo(client, kNobodyHost); }), Failure::Connect);
    EXPECT_FALSE(client.Connected());

    for (const char* host : {"localhost", "", "127.0.0.300", "::1x"}) {
        SCOPED_TRACE(host);
        client.Host = QString::fromUtf8(host);
        EXPECT_THAT(ErrorOf([&] { client.Connect(); }), HasSubstr("failed"));
        EXPECT_EQ(FailureOf([&] { client.Connect(); }), Failure::Connect);
        EXPECT_FALSE(client.Connected());
    }
    client.Host = QStringLiteral("localhost");
    EXPECT_THAT(ErrorOf([&] { client.Connect(); }), HasSubstr("not a literal IPv4 or IPv6 address"));

    client.Host = QStringLiteral("127.0.0.23");
    client.Port = 0;
    EXPECT_THAT(ErrorOf([&] { client.Connect(); }), HasSubstr("port 0 out of range"));
}

TEST(ModbusClient, UseWithoutAConnectionFailsAndDisconnectNeverThrows)
{
    BlockingTcpClient client;
    EXPECT_THAT(ErrorOf([&] { client.Write("x"); }), HasSubstr("not connected"));
    EXPECT_THAT(ErrorOf([&] { client.ReadExact(1); }), HasSubstr("not connected"));
    client.Disconnect();
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
}

TEST(ModbusClient, ReconnectsAfterAFailedRead)
{
    ModbusPeer peer;
    ASSERT_TRUE(peer.StartFault(kFaultHost, kModbusPort, QStringLiteral("short")));
    BlockingTcpClient client;
    ConnectTo(client, kFaultHost, 300);
    EXPECT_THAT(ErrorOf([&] { ReadRegisters(client, 0); }), HasSubstr("Read timed out"));
    // Connect drops what is left of the old connection and starts afresh.
    ConnectTo(client, kFaultHost, 300);
    EXPECT_THAT(ErrorOf([&] { ReadRegisters(client, 3); }), HasSubstr("Read timed out"));
    EXPECT_EQ(peer.RecordedRequests(), (QList<QByteArray>{QByteArray::fromHex("000100000006010300000003"),
                                                         QByteArray::fromHex("000100000006010300030003")}));
}

// A listener that accepts nothing, with its one-place queue taken: Linux drops further
// SYNs, so a connect neither succeeds nor is refused until the client gives up.
TEST(ModbusClient, ConnectTimesOutWhenThePeerNeverAnswers)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, kBacklogHost.toLatin1().constData(), &address.sin_addr);
    address.sin_port = 0;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);
    const int port = ntohs(address.sin_port);

    // Fill the queue until a connect no longer completes.
    std::vector<int> fillers;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd p{fd, POLLOUT, 0};
        full = ::poll(&p, 1, 200) == 0;
    }
    if (full) {
        BlockingTcpClient client;
        client.Host = kBacklogHost;
        client.Port = port;
        client.ConnectTimeoutMs = 300;
        EXPECT_THAT(ErrorOf([&] { client.Connect(); }),
                    HasSubstr(QStringLiteral("Connect timed out: no answer from %1:%2 within 300 ms")
                                  .arg(kBacklogHost)
                                  .arg(port)
                                  .toStdString()));
        EXPECT_EQ(FailureOf([&] { client.Connect(); }), Failure::Connect);
        EXPECT_FALSE(client.Connected());
    }
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
    if (!full)
        GTEST_SKIP() << "this kernel kept completing connects to a full listener queue";
}

TEST(ModbusClient, ReadsOverIpv6Loopback)
{
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    const bool haveIpv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    if (probe >= 0)
        ::close(probe);
    if (!haveIpv6)
        GTEST_SKIP() << "no IPv6 loopback here";

    ModbusPeer peer;
    ASSERT_TRUE(peer.StartFault(QStringLiteral("::1"), kModbusPort, QStringLiteral("normal")));
    BlockingTcpClient client;
    ConnectTo(client, QStringLiteral("::1"));
    const ModbusReading reading = ModbusReadingFromAnswer(ReadRegisters(client, 0));
    EXPECT_EQ(reading.pm25, 15);
    EXPECT_EQ(reading.pm10, 25);
}

// The relay's own client, on the event loop: one exchange as the read makes it, for each
// way the collector answers. Connect failures are ConnectError, the others plain Error;
// every exchange ends with exactly one result, and the client is left connected only after
// a good connect.
namespace {

struct AsyncResult {
    Failure failure = Failure::None;
    std::string message;
    QByteArray answer;
};

AsyncResult ExchangeAsync(const QString& host, int timeoutMs = 500)
{
    AsyncTcpClient client;
    client.Host = host;
    client.Port = kModbusPort;
    client.ConnectTimeoutMs = timeoutMs;
    client.ReadTimeoutMs = timeoutMs;
    std::optional<AsyncResult> result;
    auto fail = [&](const Error& e) {
        result = AsyncResult{dynamic_cast<const ConnectError*>(&e) ? Failure::Connect : Failure::Other,
                             e.Message().toStdString(), {}};
    };
    client.Connect([&](const Error* failure) {
        if (failure)
            return fail(*failure);
        client.Write(BuildReadHoldingRequest(9));
        client.ReadExact(kModbusAnswerHeadSize, [&](const QByteArray& head, const Error* failure) {
            if (failure)
                return fail(*failure);
            client.ReadExact(kModbusAnswerSize - kModbusAnswerHeadSize, [&, head](const QByteArray& rest, const Error* failure) {
                if (failure)
                    return fail(*failure);
                result = AsyncResult{Failure::None, {}, head + rest};
            });
        });
    });
    EXPECT_TRUE(WaitUntil([&] { return result.has_value(); }, 10000));
    return result.value_or(AsyncResult{Failure::Other, "no result", {}});
}

}  // namespace

TEST(ModbusClient, AsyncClientEndsEveryExchangeOnceWithTheRightKindOfFailure)
{
    struct Case {
        const char* mode;
        Failure failure;
        std::vector<std::string> why;
    };
    const Case cases[] = {
        {"normal", Failure::None, {}},
        {"split", Failure::None, {}},
        {"silent", Failure::Other, {"Read timed out: 0 of 9 bytes read"}},
        {"short", Failure::Other, {"Read timed out: 1 of 6 bytes read"}},
        {"close", Failure::Other, {"Connection closed by peer", "reset by peer"}},
        {"reset", Failure::Other, {"reset by peer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ModbusPeer peer;
        ASSERT_TRUE(peer.StartFault(kAsyncHost, kModbusPort, QString::fromLatin1(c.mode),
                                    {QStringLiteral("--pause-ms"), QStringLiteral("100")}));
        const AsyncResult r = ExchangeAsync(kAsyncHost);
        EXPECT_EQ(r.failure, c.failure) << r.message;
        if (c.failure == Failure::None) {
            EXPECT_EQ(r.answer.size(), kModbusAnswerSize);
            EXPECT_EQ(static_cast<unsigned char>(r.answer[14]), 25);
        } else {
            EXPECT_TRUE(std::any_of(c.why.begin(), c.why.end(), [&](const std::string& w) { return r.message.find(w) != std::string::npos; }))
                << r.message;
        }
    }
    {
        SCOPED_TRACE("nobody listens");
        ASSERT_TRUE(NobodyListens(kNobodyHost, kModbusPort));
        const AsyncResult r = ExchangeAsync(kNobodyHost);
        EXPECT_EQ(r.failure, Failure::Connect);
        EXPECT_THAT(r.message, HasSubstr("Connection refused"));
    }
    {
        SCOPED_TRACE("the address drops every packet");
        SynDropper dead(kSilentHost, kModbusPort);
        ASSERT_TRUE(dead.Dropping());
        const AsyncResult r = ExchangeAsync(kSilentHost);
        EXPECT_EQ(r.failure, Failure::Connect);
        EXPECT_THAT(r.message, HasSubstr("Connect timed out"));
    }
}
