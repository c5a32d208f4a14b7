// Which registration a server's answer confirms: the requests a connection has not had
// answered, in order, fed with reply chunks as the wire brings them (classified and cut
// as the window does), and the wait after which a server that stopped answering is deaf.

#include "dudazur/AnswerQueue.h"
#include "dudazur/packet/Packet.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

const LinkClock::time_point T0 = LinkClock::time_point{} + 1000h;

QByteArray Typed(std::uint32_t type, int size, std::uint32_t last = 0)
{
    QByteArray b(size, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(b.data());
    PutHeader(p, type, static_cast<std::size_t>(size));
    for (int i = 0; i < 4; ++i)
        p[size - 4 + i] = static_cast<std::uint8_t>(last >> (8 * i));
    return b;
}
QByteArray AddAck(int answers = 1)
{
    QByteArray b;
    for (int i = 0; i < answers; ++i)
        b += Typed(MSG_ADD_ACK, 32);
    return b;
}
const QByteArray kAliveAck = Typed(MSG_ALIVE_ACK, 32);
const QByteArray kZeros32(32, '\0');
const QByteArray kError4 = Typed(MSG_ERROR, 32, 4);

struct Step {
    enum Op { Sent, Reply, Clear } op;
    RequestKind kind = RequestKind::Registration;
    std::optional<std::int32_t> station;
    QByteArray chunk;
    std::vector<std::int32_t> answered;  // Reply: confirmed; Clear: given up
    std::vector<std::int32_t> refused;
};
Step Reg(std::optional<std::int32_t> station) { return {Step::Sent, RequestKind::Registration, station, {}, {}, {}}; }
Step Other(RequestKind kind) { return {Step::Sent, kind, std::nullopt, {}, {}, {}}; }
Step Reply(const QByteArray& chunk, std::vector<std::int32_t> answered, std::vector<std::int32_t> refused = {})
{
    return {Step::Reply, RequestKind::Registration, std::nullopt, chunk, std::move(answered), std::move(refused)};
}
Step ClearAll(std::vector<std::int32_t> givenUp) { return {Step::Clear, {}, std::nullopt, {}, std::move(givenUp), {}}; }

TEST(AnswerQueue, EachAnswerSettlesTheRegistrationItBelongsTo)
{
    const struct Case {
        const char* what;
        std::vector<Step> steps;
        int leftWaiting;
    } cases[] = {
        {"typed answers confirm the oldest first, one per 32 bytes of a batch",
         {Reg(1), Reg(2), Reg(3), Reg(4), Reply(AddAck(), {1}), Reply(AddAck(3), {2, 3, 4})}, 0},
        {"a batch longer than what waits confirms what there is",
         {Reg(1), Reply(AddAck(3), {1}), Reg(2)}, 1},
        {"a keep-alive's typed answer confirms no registration",
         {Reg(1), Other(RequestKind::KeepAlive), Reg(2), Reply(kAliveAck, {}), Reply(AddAck(), {1})}, 1},
        {"information answers confirm no registration",
         {Other(RequestKind::Request), Reg(5), Reply(Typed(MSG_REQ_ACK, 36), {}), Reply(AddAck(), {5})}, 0},
        {"a single untyped answer after the login is filed as a keep-alive's, yet answers the registration first in line",
         {Reg(7), Reply(kZeros32, {7})}, 0},
        {"an untyped answer goes to the keep-alive that went first",
         {Other(RequestKind::KeepAlive), Reg(7), Reply(kZeros32, {}), Reply(kZeros32, {7})}, 0},
        {"an untyped batch answers in order, a keep-alive among them",
         {Reg(1), Other(RequestKind::KeepAlive), Reg(2), Reg(3), Reply(QByteArray(96, '\0'), {1, 2}), Reply(kZeros32, {3})},
         0},
        {"a 32-byte information answer is filed as a registration's and answers by order",
         {Other(RequestKind::Request), Reg(1), Reply(Typed(MSG_REQ_ACK, 32), {}), Reply(AddAck(), {1})}, 0},
        {"a typed answer drops the keep-alives before it: they will not be answered now",
         {Other(RequestKind::KeepAlive), Reg(1), Reply(AddAck(), {1}), Reg(2), Reply(kZeros32, {2})}, 0},
        {"a registration left behind by a keep-alive's answer keeps waiting",
         {Reg(1), Other(RequestKind::KeepAlive), Reply(kAliveAck, {}), Reg(2), Reply(AddAck(), {1})}, 1},
        {"an error reply refuses the oldest registration",
         {Reg(1), Reg(2), Reply(kError4, {}, {1}), Reply(AddAck(), {2})}, 0},
        {"an error reply to a keep-alive refuses no registration",
         {Other(RequestKind::KeepAlive), Reg(1), Reply(kError4, {}, {}), Reply(AddAck(), {1})}, 0},
        {"answers and an error in one chunk, in order",
         {Reg(1), Reg(2), Reg(3), Reply(AddAck(2) + kError4, {1, 2}, {3})}, 0},
        {"an answer with nothing waiting is no one's",
         {Reply(AddAck(), {}), Reply(kZeros32, {}), Reg(1)}, 1},
        {"a registration by hand for no station of the table waits and is answered, naming none",
         {Reg(std::nullopt), Reg(3), Reply(AddAck(), {}), Reply(AddAck(), {3})}, 0},
        {"the connection ends: what waits is given up, later answers are no one's",
         {Reg(1), Other(RequestKind::KeepAlive), Reg(2), ClearAll({1, 2}), Reply(AddAck(2), {}), Reg(3)}, 1},
        {"answers after a clear go to what was sent after it",
         {Reg(1), ClearAll({1}), Reg(2), Reply(AddAck(), {2})}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnswerQueue q;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            if (s.op == Step::Sent) {
                q.OnSent(s.kind, s.station, T0);
            } else if (s.op == Step::Clear) {
                EXPECT_EQ(q.Clear(), s.answered);
                EXPECT_EQ(q.Registrations(), 0);
            } else {
                AnswerMatch all;
                const auto* b = reinterpret_cast<const std::uint8_t*>(s.chunk.constData());
                for (const ReplyPart& part : ScanReplies(b, static_cast<std::size_t>(s.chunk.size()), true)) {
                    const AnswerMatch m = q.OnReply(part.info);
                    all.answered.insert(all.answered.end(), m.answered.begin(), m.answered.end());
                    all.refused.insert(all.refused.end(), m.refused.begin(), m.refused.end());
                }
                EXPECT_EQ(all.answered, s.answered);
                EXPECT_EQ(all.refused, s.refused);
            }
        }
        EXPECT_EQ(q.Registrations(), c.leftWaiting);
    }
}

TEST(AnswerQueue, OnlyARegistrationLeftWaitingBeyondTheWaitMakesTheServerDeaf)
{
    AnswerQueue q;
    EXPECT_EQ(q.AnswerWait(), 10s);
    EXPECT_FALSE(q.Overdue(T0 + 1h)) << "nothing waits";

    q.OnSent(RequestKind::KeepAlive, std::nullopt, T0);
    EXPECT_FALSE(q.Overdue(T0 + 1h)) << "keep-alives are watched by the silence rule";

    q.OnSent(RequestKind::Registration, 1, T0 + 1s);
    q.OnSent(RequestKind::Registration, 2, T0 + 4s);
    EXPECT_FALSE(q.Overdue(T0 + 11s)) << "10 s is not more than 10 s";
    EXPECT_TRUE(q.Overdue(T0 + 11s + 1ms));

    // The oldest answered: the wait is the next one's.
    ASSERT_EQ(q.OnReply(ClassifyReply(reinterpret_cast<const std::uint8_t*>(AddAck().constData()), 32, true)).answered,
              std::vector<std::int32_t>{1});
    EXPECT_FALSE(q.Overdue(T0 + 14s));
    EXPECT_TRUE(q.Overdue(T0 + 14s + 1ms));
    EXPECT_EQ(q.Registrations(), 1);

    // Watching starts again (automatic operation on): the wait counts from there.
    q.Restart(T0 + 60s);
    EXPECT_FALSE(q.Overdue(T0 + 70s));
    EXPECT_TRUE(q.Overdue(T0 + 70s + 1ms));
    // Sent after the restart: from its own send.
    q.Clear();
    q.OnSent(RequestKind::Registration, 3, T0 + 80s);
    EXPECT_FALSE(q.Overdue(T0 + 90s));
    EXPECT_TRUE(q.Overdue(T0 + 90s + 1ms));

    AnswerQueue scaled(250ms);
    scaled.OnSent(RequestKind::Registration, 1, T0);
    EXPECT_TRUE(scaled.Overdue(T0 + 251ms));
}

TEST(AnswerQueue, DeafLine)
{
    EXPECT_EQ(RegistrationsUnansweredLine(10s, 3), QStringLiteral("등록 응답 없음 (10초, 미응답 3건) - 연결 종료"));
    EXPECT_EQ(RegistrationsUnansweredLine(90s, 1765), QStringLiteral("등록 응답 없음 (1분 30초, 미응답 1765건) - 연결 종료"));
}

} // namespace
