/*
 * Runs the simulator as a separate process and checks both what it answers and what it records.
 * Each test starts it with its own options through StartSim, sends packets made by the relay's
 * builders over a Peer, and lets the relay's own ClassifyReply judge the answers. The exchange is
 * then looked up in the simulator's records, which show it from the other side. The tests share
 * one port and differ in the loopback address, so a new test needs an address no other test uses.
 * The records come from another process, so a test waits for them before it reads them.
 */
#include "dudazur/packet/Packet.h"
#include "support/PacketSample.h"
#include "support/SimProcess.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTcpSocket>

// The simulator as the relay meets it: a loopback server per test, driven by a plain
// socket that sends the relay's packets and reads the answers chunk by chunk.

namespace {

constexpr quint16 kPort = 15010;

// The QByteArray constructor copies the N bytes, so the array may be a temporary, as the builders'
// results are here. The size is passed because packets contain zero bytes, which would end a C
// string early.
template <std::size_t N>
QByteArray Bytes(const std::array<std::uint8_t, N>& a) { return QByteArray(reinterpret_cast<const char*>(a.data()), N); }

// One client connection. The socket makes progress only while Qt handles its events, so each wait
// goes through SpinUntil and none simply sleeps.
class Peer {
public:
    bool Connect(const QString& address)
    {
        socket_.connectToHost(address, kPort);
        return SimProcess::SpinUntil([&] { return socket_.state() == QAbstractSocket::ConnectedState; }, 5000);
    }
    void Send(const QByteArray& bytes)
    {
        socket_.write(bytes);
        // Hands the bytes to the system now; otherwise they could stay in Qt's buffer until the
        // next wait.
        socket_.flush();
    }
    // Chunks as they arrive until count bytes came or the time is up.
    QList<QByteArray> Read(qsizetype count, int timeoutMs = 3000)
    {
        // Each poll takes whatever is there, so the list shows how the bytes were grouped on
        // arrival and can hold more than count. On a timeout the result is what came so far,
        // possibly nothing, and callers check its size.
        QList<QByteArray> chunks;
        qsizetype total = 0;
        SimProcess::SpinUntil(
            [&] {
                if (socket_.bytesAvailable() > 0) {
                    chunks.append(socket_.readAll());
                    total += chunks.last().size();
                }
                return total >= count;
            },
            timeoutMs);
        return chunks;
    }
    QByteArray ReadAll(qsizetype count, int timeoutMs = 3000) { return Read(count, timeoutMs).join(); }
    bool WaitClosed(int timeoutMs = 3000)
    {
        return SimProcess::SpinUntil([&] { return socket_.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    }

private:
    QTcpSocket socket_;
};

// The tests pass false in bound for the answer to a login and true for the other answers.
ReplyInfo Classify(const QByteArray& b, bool bound)
{
    return ClassifyReply(reinterpret_cast<const std::uint8_t*>(b.constData()), std::size_t(b.size()), bound);
}

QByteArray Login(const QString& id, const QString& pw) { return Bytes(BuildBind(id, pw)); }

class SimTest : public ::testing::Test {
protected:
    void StartSim(const QString& address, QStringList args)
    {
        sim_ = std::make_unique<SimProcess>(address, kPort, std::move(args));
        ASSERT_TRUE(sim_->Start()) << sim_->Output().toStdString();
        ASSERT_TRUE(peer_.Connect(address));
    }
    // Declared before peer_ and so destroyed after it: the client socket closes while the
    // simulator object still exists.
    std::unique_ptr<SimProcess> sim_;
    Peer peer_;
};

TEST_F(SimTest, LoginCheckedAgainstTheAccount)
{
    StartSim("127.0.0.2", {"--id", "relay01", "--pw", "00FFa0"});
    // 00FFa0 and 00ffA0 differ only in letter case and stand for the same bytes, so the first
    // login passes. 00FFA has five digits, which do not make whole bytes, and is refused like a
    // wrong value.
    struct Case {
        const char* name;
        QString id, pw;
        ReplyKind kind;
        std::uint32_t code;
    } cases[] = {
        {"good, hex password", "relay01", "00ffA0", ReplyKind::LoginAccepted, 0},
        {"wrong id", "relay02", "00FFA0", ReplyKind::Error, ERR_ID_MISMATCH},
        {"wrong password", "relay01", "00FFA1", ReplyKind::Error, ERR_PW_MISMATCH},
        {"password as text is not the hex bytes", "relay01", "00FFA", ReplyKind::Error, ERR_PW_MISMATCH},
    };
    // The four logins share one connection: a refusal leaves it open, and the login accepted first
    // does not carry over to the later ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.Send(Login(c.id, c.pw));
        const QByteArray answer = peer_.ReadAll(32);
        ASSERT_EQ(answer.size(), 32);
        const ReplyInfo r = Classify(answer, false);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.errCode, c.code);
    }
    ASSERT_TRUE(sim_->WaitForRequests(4));
    const auto requests = sim_->Requests();
    EXPECT_EQ(requests[0]["fields"]["loginId"].toString(), "relay01");
    EXPECT_TRUE(requests[0]["fields"]["pwOk"].toBool());
    EXPECT_EQ(requests[0]["answer"].toString(), "MSG_BIND_ACK");
    // Index 2 is the third case, the right id with 00FFA1, whose ERR_PW_MISMATCH appears in the
    // record as the number 2.
    EXPECT_FALSE(requests[2]["fields"]["pwOk"].toBool());
    EXPECT_EQ(requests[2]["answer"].toString(), "MSG_ERROR 2");
    // A masked byte is written as two stars and a comma, and 40 of them must close each dump, for
    // the refused logins as well as the accepted one.
    for (const auto& r : requests) {
        // The password bytes (00 FF A0 ...) appear nowhere: masked in the dump.
        EXPECT_TRUE(r["hex"].toString().endsWith(QString("**,").repeated(40)));
        EXPECT_FALSE(r["fields"].toObject().contains("password"));
    }
    EXPECT_FALSE(sim_->Output().contains("00FF")) << sim_->Output().toStdString();
}

TEST_F(SimTest, EveryRequestGetsItsAnswerAndIsRecorded)
{
    StartSim("127.0.0.3", {});
    peer_.Send(Login("relay", "pw"));
    EXPECT_EQ(Classify(peer_.ReadAll(32), false).kind, ReplyKind::LoginAccepted);

    peer_.Send(Bytes(BuildAlive()));
    EXPECT_EQ(Classify(peer_.ReadAll(32), true).kind, ReplyKind::AliveAnswered);

    AddFields f = SampleAddFields();
    f.nArea = "3";  // not the sample's: the area is seen to come from the packet
    peer_.Send(Bytes(BuildAdd(f)));
    const ReplyInfo add = Classify(peer_.ReadAll(32), true);
    EXPECT_EQ(add.kind, ReplyKind::AddAnswered);
    EXPECT_EQ(add.addCount, 1);

    // The answer here has 36 bytes, the one to the multi request 40. Each read asks for the full
    // length, since bytes left unread would turn up at the front of the next answer.
    peer_.Send(Bytes(BuildReq("7")));
    const QByteArray req = peer_.ReadAll(36);
    EXPECT_EQ(req.size(), 36);
    EXPECT_EQ(Classify(req, true).kind, ReplyKind::ReqAnswered);

    peer_.Send(Bytes(BuildReqMulti("7")));
    const QByteArray multi = peer_.ReadAll(40);
    EXPECT_EQ(multi.size(), 40);
    EXPECT_EQ(Classify(multi, true).kind, ReplyKind::ReqMultiAnswered);

    ASSERT_TRUE(sim_->WaitForRequests(5));
    // Records() also holds connection events, so its first entry is the connect, while Requests()
    // starts with the login.
    const auto records = sim_->Records();
    EXPECT_EQ(records[0]["event"].toString(), "connect");
    const auto r = sim_->Requests();
    QStringList types;
    for (const auto& x : r)
        types << x["type"].toString();
    EXPECT_EQ(types, QStringList({"MSG_BIND", "MSG_ALIVE", "MSG_ADD", "MSG_REQ", "MSG_REQ_MULTI"}));
    const QJsonObject addFields = r[2]["fields"].toObject();
    EXPECT_EQ(addFields["nArea"].toInt(), 3);
    EXPECT_EQ(addFields["szDataTime"].toString(), "2023-06-15 17:09:09");
    EXPECT_EQ(addFields["szStationName"].toString(), QStringLiteral("202동"));
    EXPECT_EQ(addFields["nPm10Value"].toInt(), 26);
    // 21.5 has an exact binary form, so comparing for equality holds.
    EXPECT_EQ(addFields["fCtValue"].toDouble(), 21.5);
    // Building the packet again from the same fields gives the expected dump. Unlike the login's,
    // it is not masked.
    EXPECT_EQ(r[2]["hex"].toString(), HexDump(BuildAdd(f)));
    EXPECT_EQ(r[2]["size"].toInt(), 140);
    EXPECT_TRUE(r[2]["valid"].toBool());
    EXPECT_EQ(r[3]["fields"]["nAreaReq"].toInt(), 7);
    EXPECT_EQ(r[4]["answer"].toString(), "MSG_REQ_MULTI_ACK");
    EXPECT_TRUE(sim_->Output().contains("MSG_ADD nArea=3")) << sim_->Output().toStdString();
}

TEST_F(SimTest, MalformedRequestsAreAnsweredWithAnErrorAndSkipped)
{
    StartSim("127.0.0.4", {});
    QByteArray wrongSize = Bytes(BuildReqMulti("1"));
    // Byte 4 is the first byte of the type, right after the four magic bytes. Changing it alone
    // leaves length and body as they were, so type and size no longer agree.
    wrongSize[4] = char(0xB4);  // MSG_REQ with the body of MSG_REQ_MULTI
    QByteArray answerType = Bytes(BuildReq("1"));
    answerType[4] = char(0xB5);
    // The last case states its length of 12 because its literal contains zero bytes, which would
    // otherwise end it early. The body it announces never comes, so a server that waited for it
    // would swallow the keep-alive sent behind it.
    struct Case {
        const char* name;
        QByteArray bytes;
        QString type;
    } cases[] = {
        {"no magic", QByteArray(40, 'x'), "garbage"},
        {"size of another type", wrongSize, "MSG_REQ"},
        {"not a request type", answerType, "MSG_REQ_ACK"},
        {"oversized body length", QByteArray("\x78\x56\x34\x12\xB4\x00\x00\x39\xFF\xFF\x00\x00", 12), "garbage"},
    };
    // Requests recorded so far. Each case adds two, so after the third n is 6, with the bad
    // request at index 4 and its keep-alive at 5.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad bytes and a good keep-alive in one write: the keep-alive is still found.
        peer_.Send(c.bytes + Bytes(BuildAlive()));
        // 64 bytes are two answers of 32: one error for the whole bad stretch, then the
        // keep-alive's answer. The 40 x bytes thus count as one piece of garbage, not as 40
        // errors.
        const QByteArray answers = peer_.ReadAll(64);
        ASSERT_EQ(answers.size(), 64);
        const ReplyInfo err = Classify(answers.left(32), true);
        EXPECT_EQ(err.kind, ReplyKind::Error);
        EXPECT_EQ(err.errCode, 9u);
        EXPECT_EQ(Classify(answers.mid(32), true).kind, ReplyKind::AliveAnswered);
        n += 2;
        ASSERT_TRUE(sim_->WaitForRequests(n));
        const auto bad = sim_->Requests()[n - 2];
        EXPECT_FALSE(bad["valid"].toBool());
        EXPECT_EQ(bad["type"].toString(), c.type);
        EXPECT_EQ(bad["answer"].toString(), "MSG_ERROR 9");
        EXPECT_FALSE(bad["problem"].toString().isEmpty());
        EXPECT_TRUE(sim_->Requests()[n - 1]["valid"].toBool());
    }
}

TEST_F(SimTest, ZeroRepliesAnswerWith32ZeroBytes)
{
    StartSim("127.0.0.5", {"--zero-replies"});
    peer_.Send(Login("relay", "pw"));
    const QByteArray login = peer_.ReadAll(32);
    EXPECT_EQ(login, QByteArray(32, '\0'));
    // Zero bytes carry no type, so the meaning comes from bound alone: the same 32 bytes are an
    // accepted login with false and a keep-alive answer with true.
    EXPECT_EQ(Classify(login, false).kind, ReplyKind::LoginAccepted);
    peer_.Send(Bytes(BuildAlive()));
    const QByteArray alive = peer_.ReadAll(32);
    EXPECT_EQ(alive, QByteArray(32, '\0'));
    EXPECT_EQ(Classify(alive, true).kind, ReplyKind::AliveAnswered);
}

TEST_F(SimTest, CloseAfterEndsTheConnectionAfterTheNthAnswer)
{
    // The login counts as the first answer, so the keep-alive's is the second and must still
    // arrive whole before the connection closes.
    StartSim("127.0.0.6", {"--close-after", "2"});
    peer_.Send(Login("relay", "pw"));
    EXPECT_EQ(peer_.ReadAll(32).size(), 32);
    peer_.Send(Bytes(BuildAlive()));
    EXPECT_EQ(peer_.ReadAll(32).size(), 32);
    EXPECT_TRUE(peer_.WaitClosed());
    // The client may see the close before the record is written, hence the wait. isEmpty() is
    // tested first because last() needs a list with an entry.
    ASSERT_TRUE(sim_->WaitForRecords(
        [](const QList<QJsonObject>& r) { return !r.isEmpty() && r.last()["event"].toString() == "disconnect"; }));
    EXPECT_EQ(sim_->Records().last()["requests"].toInt(), 2);
}

TEST_F(SimTest, SplitBatchRefuseAndSilent)
{
    StartSim("127.0.0.7", {"--split", "--refuse-login", "3"});
    peer_.Send(Login("relay", "pw"));
    // Read and not ReadAll, since joining would hide the split: the 32 bytes come as 16 and 16.
    const QList<QByteArray> chunks = peer_.Read(32);
    ASSERT_EQ(chunks.size(), 2);
    EXPECT_EQ(chunks[0].size(), 16);
    const ReplyInfo refused = Classify(chunks.join(), false);
    EXPECT_EQ(refused.kind, ReplyKind::Error);
    EXPECT_EQ(refused.errCode, 3u);

    // The process peer_ was connected to is gone after a restart, so each new run gets a Peer of
    // its own.
    ASSERT_TRUE(sim_->Restart({"--batch", "2"}));
    Peer batched;
    ASSERT_TRUE(batched.Connect("127.0.0.7"));
    batched.Send(Bytes(BuildAlive()));
    EXPECT_TRUE(batched.Read(1, 300).isEmpty());  // held
    batched.Send(Bytes(BuildAlive()));
    const QByteArray both = batched.ReadAll(64);
    EXPECT_EQ(both.size(), 64);
    EXPECT_EQ(Classify(both, true).kind, ReplyKind::AliveAnswered);  // the first answer's type decides

    ASSERT_TRUE(sim_->Restart({"--silent"}));
    Peer ignored;
    ASSERT_TRUE(ignored.Connect("127.0.0.7"));
    ignored.Send(Login("relay", "pw"));
    // Four requests over the three runs: the refused login, two keep-alives and this login, which
    // is recorded although it gets no answer.
    ASSERT_TRUE(sim_->WaitForRequests(4));
    EXPECT_TRUE(ignored.Read(1, 300).isEmpty());
    // The record file lives across restarts.
    EXPECT_EQ(sim_->Requests().first()["answer"].toString(), "MSG_ERROR 3");
}

TEST_F(SimTest, ServesSeveralRelaysAtOnce)
{
    StartSim("127.0.0.8", {});
    Peer second;
    ASSERT_TRUE(second.Connect("127.0.0.8"));
    second.Send(Bytes(BuildAlive()));
    peer_.Send(Bytes(BuildReq("1")));
    EXPECT_EQ(Classify(second.ReadAll(32), true).kind, ReplyKind::AliveAnswered);
    EXPECT_EQ(Classify(peer_.ReadAll(36), true).kind, ReplyKind::ReqAnswered);
    ASSERT_TRUE(sim_->WaitForRequests(2));
    const auto r = sim_->Requests();
    // Which of the two connections is served first is not fixed, so the test asks only that their
    // records differ in conn.
    EXPECT_NE(r[0]["conn"].toInt(), r[1]["conn"].toInt());
}

} // namespace
