/*
 * Turns the byte stream of one socket into requests, answers each and sends the answers under the
 * configured delay, split and batching. OnReadyRead cuts buffer_ into frames and garbage; both go
 * through Answer, which picks the reply and hands it to Send. From there the bytes pass through
 * held_ (until a batch is full) and queue_ (until their time) to Pump, which Schedule and timer_
 * call. A request is counted only after its answer was handed on, so that a close or a stop in
 * reading comes behind that answer.
 */
#include "SimConnection.h"

#include "SimRecorder.h"
#include "dudazur/packet/Packet.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTcpSocket>
#include <cstdio>

namespace {

const char MAGIC_BYTES[4] = {0x78, 0x56, 0x34, 0x12};

// The caller makes sure that four bytes are there from at on. The cast before the shift by 24
// keeps a top byte of 0x80 or more out of the sign bit of int. Bytes 2C 01 00 00 give 0x2C + 1 *
// 256 = 300.
std::uint32_t Le32(const QByteArray& b, qsizetype at)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.constData()) + at;
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

// size is the whole packet, header included, and must leave room for the words of body, since the
// loop does not check it. Bytes beyond the body stay zero.
QByteArray Typed(std::uint32_t type, std::size_t size, std::initializer_list<std::uint32_t> body = {})
{
    QByteArray out(static_cast<qsizetype>(size), '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(out.data());
    PutHeader(p, type, size);
    std::size_t at = PACKET_HEADER_SIZE;
    for (std::uint32_t w : body) {
        for (int i = 0; i < 4; ++i)
            p[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
        at += 4;
    }
    return out;
}

// 32 bytes: header and the code in the last four bytes.
QByteArray ErrorAnswer(std::uint32_t code) { return Typed(MSG_ERROR, 32, {code}); }

// Latin-1 maps each byte to one character, so bytes that are not valid UTF-8 stay distinguishable
// in the record.
QString Latin1(const QByteArray& b) { return QString::fromLatin1(b); }

void PrintLine(const QString& line)
{
    std::fputs((QDateTime::currentDateTime().toString(QStringLiteral("[yyyy-MM-dd hh:mm:ss.zzz] ")) + line + '\n')
                   .toUtf8()
                   .constData(),
               stdout);
    // When stdout is a pipe or a file, the line would otherwise sit in the stdio buffer and reach
    // a reader late.
    std::fflush(stdout);
}

} // namespace

// options and recorder are kept by reference and must outlive the connection; the socket becomes
// its child and goes with it.
SimConnection::SimConnection(QTcpSocket* socket, int id, const SimOptions& options, SimRecorder& recorder,
                             QObject* parent)
    : QObject(parent), socket_(socket), id_(id), options_(options), recorder_(recorder)
{
    socket_->setParent(this);
    // Kept as text because the socket no longer knows its peer once disconnected, while the last
    // record still names it.
    peer_ = QStringLiteral("%1:%2").arg(socket_->peerAddress().toString()).arg(socket_->peerPort());
    clock_.start();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &SimConnection::Pump);
    connect(socket_, &QTcpSocket::readyRead, this, &SimConnection::OnReadyRead);
    connect(socket_, &QTcpSocket::disconnected, this, &SimConnection::OnDisconnected);

    recorder_.Write({{"event", "connect"}, {"conn", id_}, {"peer", peer_}});
    PrintLine(QStringLiteral("#%1 %2 connected").arg(id_).arg(peer_));
}

void SimConnection::OnDisconnected()
{
    recorder_.Write({{"event", "disconnect"}, {"conn", id_}, {"peer", peer_}, {"requests", requests_}});
    PrintLine(QStringLiteral("#%1 %2 disconnected after %3 requests").arg(id_).arg(peer_).arg(requests_));
    // Answers still queued are dropped; a late time-out must not run Pump on the closed socket.
    timer_.stop();
    emit Finished();
    // Not a plain delete: the socket whose signal is being handled is a child of this object, and
    // Pump or OnReadyRead may still be on the call stack.
    deleteLater();
}

void SimConnection::OnReadyRead()
{
    if (deaf_)
        return;
    buffer_ += socket_->readAll();
    // One read may bring several requests or part of one. Both flags are tested again each round
    // because handling a request may set them, and what follows it must then stay unanswered.
    while (!closing_ && !deaf_) {
        // Four bytes settle the magic; the length at offset 8 needs twelve. A wrong magic is
        // therefore handled without waiting for a whole header.
        if (buffer_.size() < 4)
            return;
        const bool badMagic = !buffer_.startsWith(QByteArray::fromRawData(MAGIC_BYTES, 4));
        if (!badMagic && buffer_.size() < 12)
            return;
        // The length is checked before waiting for the body, or a damaged one could stall the
        // stream for up to 4 GiB. The search starts at 1 so that a good magic with a bad length
        // does not find itself and each round drops at least one byte.
        if (badMagic || Le32(buffer_, 8) > kSimMaxBody) {
            // Resynchronise on the next magic; keep a trailing partial magic for later.
            qsizetype next = buffer_.indexOf(QByteArray::fromRawData(MAGIC_BYTES, 4), 1);
            if (next < 0) {
                next = buffer_.size();
                // Longest ending first. With 41 42 43 44 78 56 buffered, three bytes do not match
                // but two do: next = 6 - 2 = 4, and 78 56 waits for the rest of the magic.
                for (qsizetype keep = 3; keep > 0; --keep) {
                    if (buffer_.endsWith(QByteArray::fromRawData(MAGIC_BYTES, keep))) {
                        next = buffer_.size() - keep;
                        break;
                    }
                }
            }
            const QByteArray garbage = buffer_.left(next);
            buffer_.remove(0, next);
            HandleGarbage(garbage);
            continue;
        }
        const qsizetype total = qsizetype(PACKET_HEADER_SIZE + Le32(buffer_, 8));
        if (buffer_.size() < total)
            return;
        const QByteArray frame = buffer_.left(total);
        buffer_.remove(0, total);
        HandleFrame(frame);
    }
}

// Sends the reply and returns its name. Everything past the first test relies on valid, since the
// login branch reads at fixed offsets without looking at the frame's size.
QString SimConnection::Answer(const QByteArray& frame, bool valid, QJsonObject& fields)
{
    if (!valid) {
        Send(ErrorAnswer(kSimErrMalformed));
        return QStringLiteral("MSG_ERROR %1").arg(kSimErrMalformed);
    }
    const std::uint32_t type = Le32(frame, 4);
    const auto error = [&](std::uint32_t code) {
        Send(ErrorAnswer(code));
        return QStringLiteral("MSG_ERROR %1").arg(code);
    };
    // zeroReplies replaces only the positive answers, with 32 bytes whatever size was asked for;
    // errors stay typed.
    const auto ack = [&](std::uint32_t ackType, std::size_t size, std::initializer_list<std::uint32_t> body = {}) {
        Send(options_.zeroReplies ? QByteArray(32, '\0') : Typed(ackType, size, body));
        return options_.zeroReplies ? QStringLiteral("zeros") : MessageTypeName(ackType);
    };

    if (type == MSG_BIND) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(frame.constData());
        // The expected values are built in the form a login carries and compared over the full
        // field width. A check without a configured value stays true.
        std::uint8_t expected[kBindTextWidth];
        bool idOk = true;
        bool pwOk = true;
        if (options_.loginId) {
            PutText8(expected, kBindTextWidth, *options_.loginId);
            idOk = std::equal(expected, expected + kBindTextWidth, p + kBindLoginIdOffset);
        }
        if (options_.password) {
            PutPassword(expected, *options_.password);
            pwOk = std::equal(expected, expected + kBindTextWidth, p + kBindLoginPwOffset);
        }
        // Stored before the returns below, so that the record shows both results for a refused
        // login too.
        fields.insert(QStringLiteral("idOk"), idOk);
        fields.insert(QStringLiteral("pwOk"), pwOk);
        if (options_.refuseLoginCode)
            return error(*options_.refuseLoginCode);
        if (!idOk)
            return error(ERR_ID_MISMATCH);
        if (!pwOk)
            return error(ERR_PW_MISMATCH);
        // Nothing resets this: a later refused login on the same connection leaves it set.
        loggedIn_ = true;
        return ack(MSG_BIND_ACK, 32);
    }
    if (options_.requireLogin && !loggedIn_)
        return error(kSimErrNotLoggedIn);
    // The first body word, echoed in the information answers; 0 when the frame is too short to
    // hold it.
    const std::uint32_t area = frame.size() >= 32 ? Le32(frame, 28) : 0;
    switch (type) {
    case MSG_ALIVE: return ack(MSG_ALIVE_ACK, 32);
    case MSG_ADD: return ack(MSG_ADD_ACK, 32);
    // Information answers are not 32 bytes long: the relay takes any chunk of a multiple
    // of 32 bytes for registration answers.
    case MSG_REQ: return ack(MSG_REQ_ACK, 36, {area, 0});
    // Three words after the 28-byte header: 28 + 3 * 4 = 40.
    case MSG_REQ_MULTI: return ack(MSG_REQ_MULTI_ACK, 40, {area, 0, 0});
    default: return error(kSimErrMalformed);
    }
}

void SimConnection::HandleFrame(const QByteArray& frame)
{
    const DecodedPacket d = DecodePacket(frame);
    QJsonObject fields;
    switch (d.type) {
    case MSG_BIND:
        fields.insert(QStringLiteral("loginId"), Latin1(d.loginId));
        break;
    case MSG_ADD:
        fields.insert(QStringLiteral("nArea"), d.nArea);
        fields.insert(QStringLiteral("szDataTime"), Latin1(d.szDataTime));
        fields.insert(QStringLiteral("szMangName"), Latin1(d.szMangName));
        fields.insert(QStringLiteral("szDataTerm"), Latin1(d.szDataTerm));
        fields.insert(QStringLiteral("szStationName"), QString::fromUtf8(d.szStationName));
        fields.insert(QStringLiteral("nPm10Value"), d.nPm10Value);
        fields.insert(QStringLiteral("nPm25Value"), d.nPm25Value);
        fields.insert(QStringLiteral("fCtValue"), double(d.fCtValue));
        fields.insert(QStringLiteral("fRhValue"), double(d.fRhValue));
        fields.insert(QStringLiteral("fO3Value"), double(d.fO3Value));
        fields.insert(QStringLiteral("fNo2Value"), double(d.fNo2Value));
        fields.insert(QStringLiteral("fUvValue"), double(d.fUvValue));
        break;
    case MSG_REQ:
        fields.insert(QStringLiteral("nAreaReq"), d.nAreaReq);
        break;
    case MSG_REQ_MULTI:
        fields.insert(QStringLiteral("nAreaReq"), d.nAreaReq);
        fields.insert(QStringLiteral("nReserved"), d.nReserved);
        break;
    default:
        break;
    }
    // The password bytes of a login never reach the record or the screen.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(frame.constData());
    const QString hex = d.type == MSG_BIND ? HexDumpMaskedLogin(raw, std::size_t(frame.size()))
                                           : HexDump(raw, std::size_t(frame.size()));
    // Has to run before line is built: for a login it adds idOk and pwOk to fields, and line takes
    // a copy.
    const QString answer = Answer(frame, d.valid, fields);

    QJsonObject line{{"event", "request"}, {"conn", id_},         {"peer", peer_},     {"type", d.typeName},
                     {"size", frame.size()}, {"valid", d.valid}, {"fields", fields}, {"hex", hex},
                     {"answer", answer}};
    if (!d.valid)
        line.insert(QStringLiteral("problem"), d.problem);
    recorder_.Write(line);
    if (!options_.quiet) {
        QString text = QStringLiteral("#%1 %2").arg(id_).arg(DescribePacket(d));
        // Answer adds neither field for a malformed login, and a missing value reads as no.
        if (d.type == MSG_BIND)
            text += QStringLiteral(" idOk=%1 pwOk=%2")
                        .arg(fields.value("idOk").toBool() ? "yes" : "no", fields.value("pwOk").toBool() ? "yes" : "no");
        PrintLine(text + QStringLiteral(" -> ") + answer);
    }
    CountAndMaybeClose();
    // The count goes up only when both tests before it hold, so it stays 0 without the option.
    // With 2, the second registration is still answered, then reading ends.
    if (d.type == MSG_ADD && options_.stopReadingAfter > 0 && ++registrations_ == options_.stopReadingAfter)
        StopReading();
}

void SimConnection::StopReading()
{
    deaf_ = true;
    // What came with the last registration stays unread, and Qt takes no more from the
    // kernel than this.
    buffer_.clear();
    // Qt takes 0 for unlimited, so 1 is the smallest limit.
    socket_->setReadBufferSize(1);
    recorder_.Write({{"event", "deaf"}, {"conn", id_}, {"peer", peer_}, {"registrations", registrations_}});
    PrintLine(QStringLiteral("#%1 %2 stopped reading after %3 registrations").arg(id_).arg(peer_).arg(registrations_));
}

void SimConnection::HandleGarbage(const QByteArray& bytes)
{
    // Garbage may hold anything, a mangled login among it: record only its first bytes.
    const QByteArray head = bytes.left(qsizetype(PACKET_HEADER_SIZE));
    const QString problem = bytes.startsWith(QByteArray::fromRawData(MAGIC_BYTES, 4))
                                ? QStringLiteral("nBodyLen %1 too large").arg(Le32(bytes, 8))
                                : QStringLiteral("no magic");
    QJsonObject fields;
    // With valid false, Answer returns before reading the frame, so bytes may be shorter than a
    // header; fields stays empty.
    const QString answer = Answer(bytes, false, fields);
    recorder_.Write({{"event", "request"},
                     {"conn", id_},
                     {"peer", peer_},
                     {"type", QStringLiteral("garbage")},
                     {"size", bytes.size()},
                     {"valid", false},
                     {"problem", problem},
                     {"fields", fields},
                     {"hex", HexDump(head)},
                     {"hexTruncated", head.size() < bytes.size()},
                     {"answer", answer}});
    if (!options_.quiet)
        PrintLine(QStringLiteral("#%1 INVALID (%2) %3 bytes dropped -> %4").arg(id_).arg(problem).arg(bytes.size()).arg(answer));
    CountAndMaybeClose();
}

// With closeAfter 3 and batch 4, the third request leaves three answers in held_. They are
// scheduled ahead of the close, as no fourth answer will come to fill the batch.
void SimConnection::CountAndMaybeClose()
{
    ++requests_;
    if (options_.closeAfter > 0 && requests_ >= options_.closeAfter && !closing_) {
        closing_ = true;
        if (!held_.isEmpty()) {
            Schedule(held_.join(), false);
            held_.clear();
        }
        Schedule({}, true);
    }
}

// Joins a full batch into one block, so that a split cuts the block and not each answer. An
// incomplete batch waits for more answers or for the close in CountAndMaybeClose.
void SimConnection::Send(const QByteArray& answer)
{
    if (options_.silent)
        return;
    held_.append(answer);
    if (held_.size() < options_.batch)
        return;
    const QByteArray all = held_.join();
    held_.clear();
    Schedule(all, false);
}

// Keeps queue_ ordered by due time, which Pump relies on as it looks only at the first entry. With
// delay 50 and split, an answer at 1000 ms goes out at 1050 and 1150; one at 1010 would be due at
// 1060 but is moved to 1150, behind the second half.
void SimConnection::Schedule(const QByteArray& bytes, bool close)
{
    const qint64 due = std::max(lastDueMs_, clock_.elapsed() + options_.delayMs);
    lastDueMs_ = due;
    if (options_.split && bytes.size() > 1) {
        const qsizetype half = bytes.size() / 2;
        queue_.append({bytes.left(half), due, false});
        lastDueMs_ = due + kSimSplitGapMs;
        queue_.append({bytes.mid(half), lastDueMs_, false});
    } else if (!bytes.isEmpty()) {
        queue_.append({bytes, due, false});
    }
    if (close)
        queue_.append({{}, lastDueMs_, true});
    Pump();
}

// Writes what is due and sets the single-shot timer for the first entry that is not. A close entry
// ends the queue.
void SimConnection::Pump()
{
    while (!queue_.isEmpty() && queue_.first().dueMs <= clock_.elapsed()) {
        const Pending next = queue_.takeFirst();
        if (next.close) {
            queue_.clear();
            socket_->disconnectFromHost();  // after what is written has gone out
            return;
        }
        socket_->write(next.bytes);
        socket_->flush();
    }
    // The clock runs on between the loop's test and this line, so the difference may have turned
    // negative; 0 then means at once.
    if (!queue_.isEmpty())
        timer_.start(int(std::max<qint64>(0, queue_.first().dueMs - clock_.elapsed())));
}
