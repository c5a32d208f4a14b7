#include "dudazur/packet/Packet.h"

#include <algorithm>
#include <QStringDecoder>
#include <charconv>
#include <cstring>

// Reading side of the format: what the relay takes from a reply, and the full decoder
// that test peers and debugging use on requests. Every read is bounded by the count given.

namespace {

std::uint32_t U32At(const std::uint8_t* b, std::size_t n, std::size_t offset)
{
    if (offset > n || n - offset < 4)
        return 0;
    return std::uint32_t(b[offset]) | std::uint32_t(b[offset + 1]) << 8 | std::uint32_t(b[offset + 2]) << 16 |
           std::uint32_t(b[offset + 3]) << 24;
}

std::int32_t I32At(const std::uint8_t* b, std::size_t n, std::size_t offset)
{
    return static_cast<std::int32_t>(U32At(b, n, offset));
}

float F32At(const std::uint8_t* b, std::size_t n, std::size_t offset)
{
    const std::uint32_t bits = U32At(b, n, offset);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A text field up to its first zero byte, or its whole width.
QByteArray TextAt(const std::uint8_t* b, std::size_t n, std::size_t offset, std::size_t width)
{
    if (offset >= n)
        return {};
    const std::size_t avail = std::min(width, n - offset);
    const auto* begin = b + offset;
    const auto* zero = std::find(begin, begin + avail, std::uint8_t{0});
    return QByteArray(reinterpret_cast<const char*>(begin), zero - begin);
}

QString Hex32(std::uint32_t v) { return QStringLiteral("0x") + QString::number(v, 16).rightJustified(8, u'0').toUpper(); }

// Printable ASCII as is, everything else escaped, so one packet stays one line.
QString Quote8(const QByteArray& bytes)
{
    QString out = QStringLiteral("\"");
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\')
            out += QStringLiteral("\\") + QLatin1Char(char(c));
        else if (c >= 0x20 && c < 0x7F)
            out += QLatin1Char(char(c));
        else
            out += QStringLiteral("\\x") + QString::number(c, 16).rightJustified(2, u'0').toUpper();
    }
    return out + QLatin1Char('"');
}

QString QuoteUtf8(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString text = utf8.decode(bytes);
    if (utf8.hasError() || text.toUtf8() != bytes)
        return Quote8(bytes);  // not valid UTF-8: show the bytes
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == u'"' || c == u'\\')
            out += QStringLiteral("\\") + c;
        else if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            out += QStringLiteral("\\x") + QString::number(c.unicode(), 16).rightJustified(2, u'0').toUpper();
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

QString FloatText(float f)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    return QString::fromLatin1(buf, r.ptr - buf);
}

} // namespace

std::uint32_t ReplyType(const std::uint8_t* bytes, std::size_t n) { return n >= 8 ? U32At(bytes, n, 4) : 0; }

ReplyInfo ClassifyReply(const std::uint8_t* bytes, std::size_t n, bool bound)
{
    ReplyInfo info;
    info.type = ReplyType(bytes, n);
    if (n >= 8 && info.type == MSG_ERROR) {
        info.kind = ReplyKind::Error;
        info.errCode = U32At(bytes, n, n - 4);
        return info;
    }
    const bool untyped32 = info.type == 0 && n == 32;
    if (info.type == MSG_BIND_ACK || (untyped32 && !bound))
        info.kind = ReplyKind::LoginAccepted;
    else if (info.type == MSG_ALIVE_ACK || (untyped32 && bound))
        info.kind = ReplyKind::AliveAnswered;
    else if (info.type == MSG_ADD_ACK || n % 32 == 0) {
        info.kind = ReplyKind::AddAnswered;
        info.addCount = static_cast<int>(n / 32);
    } else if (info.type == MSG_REQ_ACK)
        info.kind = ReplyKind::ReqAnswered;
    else if (info.type == MSG_REQ_MULTI_ACK)
        info.kind = ReplyKind::ReqMultiAnswered;
    else
        info.kind = ReplyKind::Unknown;
    return info;
}

bool IsTypedAnswer(std::uint32_t type)
{
    switch (type) {
    case MSG_BIND_ACK:
    case MSG_ALIVE_ACK:
    case MSG_ADD_ACK:
    case MSG_REQ_ACK:
    case MSG_REQ_MULTI_ACK:
        return true;
    default:
        return false;
    }
}

std::size_t ReplyHeaderLength(const std::uint8_t* bytes, std::size_t n)
{
    if (n < 12 || U32At(bytes, n, 0) != PACKET_MAGIC)
        return 0;
    const std::uint32_t type = U32At(bytes, n, 4);
    const std::uint32_t body = U32At(bytes, n, 8);
    if ((!IsTypedAnswer(type) && type != MSG_ERROR) || body > kMaxReplyBody)
        return 0;
    return PACKET_HEADER_SIZE + body;
}

std::vector<ReplyPart> ScanReplies(const std::uint8_t* bytes, std::size_t n, bool bound)
{
    std::vector<ReplyPart> parts;
    if (n == 0)
        return parts;
    // Where a reply may begin: every 32-byte boundary (the answers' usual size), and the
    // end of a reply whose header gives its length, when a header of its own is there. A
    // new part begins at such a place with an error, after an error with a typed answer,
    // and wherever the typed answer's type differs from the part's.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> cuts{0};
    std::uint32_t partType = ReplyType(bytes, n);
    const std::size_t first = ReplyHeaderLength(bytes, n);
    std::size_t framed = first > 0 ? first : kNone;
    std::size_t boundary = 32;
    for (;;) {
        const std::size_t o = std::min(framed, boundary);
        if (o >= n || n - o < 8)
            break;
        const bool onBoundary = o == boundary;
        if (o == boundary)
            boundary += 32;
        if (o == framed)
            framed = kNone;
        const std::size_t length = ReplyHeaderLength(bytes + o, n - o);
        if (length > 0 && o + length < framed)
            framed = o + length;
        if (!onBoundary && length == 0)
            continue;
        const std::uint32_t type = ReplyType(bytes + o, n - o);
        const bool cut = type == MSG_ERROR || (partType == MSG_ERROR && IsTypedAnswer(type)) ||
                         (IsTypedAnswer(type) && type != partType);
        if (cut) {
            cuts.push_back(o);
            partType = type;
        }
    }
    cuts.push_back(n);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        ReplyPart part;
        part.offset = cuts[i];
        part.length = cuts[i + 1] - cuts[i];
        part.info = ClassifyReply(bytes + part.offset, part.length, bound);
        if (part.info.kind == ReplyKind::Error)
            bound = false;
        else if (part.info.kind == ReplyKind::LoginAccepted)
            bound = true;
        parts.push_back(part);
    }
    return parts;
}

namespace {

// Whether the fewer than 12 bytes at `bytes` can be the start of a reply header.
bool StartsAHeader(const std::uint8_t* bytes, std::size_t n)
{
    std::uint8_t want[8];
    for (int i = 0; i < 4; ++i)
        want[i] = static_cast<std::uint8_t>(PACKET_MAGIC >> (8 * i));
    if (std::memcmp(bytes, want, std::min<std::size_t>(n, 4)) != 0)
        return false;
    if (n <= 4)
        return true;
    const std::uint32_t types[] = {MSG_BIND_ACK, MSG_ALIVE_ACK, MSG_ADD_ACK, MSG_REQ_ACK, MSG_REQ_MULTI_ACK, MSG_ERROR};
    for (const std::uint32_t type : types) {
        for (int i = 0; i < 4; ++i)
            want[4 + i] = static_cast<std::uint8_t>(type >> (8 * i));
        if (std::memcmp(bytes + 4, want + 4, std::min<std::size_t>(n - 4, 4)) == 0)
            return true;
    }
    return false;
}

} // namespace

std::size_t IncompleteReplyTail(const std::uint8_t* bytes, std::size_t n)
{
    std::size_t p = 0;
    bool untypedSoFar = true;
    while (p < n) {
        const std::size_t rest = n - p;
        if (rest < 12 && StartsAHeader(bytes + p, rest))
            return rest;
        if (const std::size_t length = ReplyHeaderLength(bytes + p, rest)) {
            if (length > rest)
                return rest;
            p += length;
            untypedSoFar = false;
            continue;
        }
        if (untypedSoFar && std::all_of(bytes + p, bytes + p + std::min<std::size_t>(rest, 32),
                                        [](std::uint8_t b) { return b == 0; })) {
            if (rest < 32)
                return rest;
            p += 32;
            continue;
        }
        return 0;
    }
    return 0;
}

QString ErrorMeaning(std::uint32_t errCode)
{
    switch (errCode) {
    case ERR_ID_MISMATCH: return QStringLiteral("아이디 불일치");
    case ERR_PW_MISMATCH: return QStringLiteral("비밀번호 불일치");
    case ERR_FIELD_EXISTS: return QStringLiteral("해당 필드 존재");
    default: return QStringLiteral("로그인 미수행 상태 또는 기타 오류");
    }
}

DecodedPacket DecodePacket(const std::uint8_t* b, std::size_t n)
{
    DecodedPacket p;
    p.size = n;
    p.magic = U32At(b, n, 0);
    p.type = U32At(b, n, 4);
    p.bodyLen = U32At(b, n, 8);
    p.typeName = n >= 8 ? MessageTypeName(p.type) : QStringLiteral("(no type)");

    const std::size_t expected = RequestSize(p.type);
    if (n < PACKET_HEADER_SIZE)
        p.problem = QStringLiteral("shorter than the header (%1 bytes)").arg(n);
    else if (p.magic != PACKET_MAGIC)
        p.problem = QStringLiteral("bad magic %1").arg(Hex32(p.magic));
    else if (expected == 0)
        p.problem = QStringLiteral("not a request type: %1").arg(p.typeName);
    else if (n != expected)
        p.problem = QStringLiteral("size %1, %2 has %3").arg(n).arg(p.typeName).arg(expected);
    else if (p.bodyLen != expected - PACKET_HEADER_SIZE)
        p.problem = QStringLiteral("nBodyLen %1, %2 has %3").arg(p.bodyLen).arg(p.typeName).arg(expected - PACKET_HEADER_SIZE);
    p.valid = p.problem.isEmpty();

    // Fields of a known request are read from whatever bytes are there.
    switch (p.type) {
    case MSG_BIND:
        p.loginId = TextAt(b, n, kBindLoginIdOffset, kBindTextWidth);
        if (n > kBindLoginPwOffset)
            p.passwordBytes = QByteArray(reinterpret_cast<const char*>(b + kBindLoginPwOffset),
                                         static_cast<qsizetype>(std::min(kBindTextWidth, n - kBindLoginPwOffset)));
        break;
    case MSG_ADD:
        p.nArea = I32At(b, n, 28);
        p.szDataTime = TextAt(b, n, 32, 20);
        p.szMangName = TextAt(b, n, 52, 20);
        p.szDataTerm = TextAt(b, n, 72, 20);
        p.szStationName = TextAt(b, n, 92, 20);
        p.nPm10Value = I32At(b, n, 112);
        p.nPm25Value = I32At(b, n, 116);
        p.fCtValue = F32At(b, n, 120);
        p.fRhValue = F32At(b, n, 124);
        p.fO3Value = F32At(b, n, 128);
        p.fNo2Value = F32At(b, n, 132);
        p.fUvValue = F32At(b, n, 136);
        break;
    case MSG_REQ:
    case MSG_REQ_MULTI:
        p.nAreaReq = I32At(b, n, 28);
        p.nReserved = I32At(b, n, 32);
        break;
    default:
        break;
    }
    return p;
}

QString DescribePacket(const DecodedPacket& p)
{
    QString s;
    if (!p.valid)
        s = QStringLiteral("INVALID (") + p.problem + QStringLiteral(") ") + p.typeName + QStringLiteral(" size=") +
            QString::number(p.size);
    else
        s = p.typeName;

    switch (p.type) {
    case MSG_BIND:
        // The password never leaves the decoder as text: only how many bytes came.
        s += QStringLiteral(" ID=") + Quote8(p.loginId) +
             QStringLiteral(" PW=<%1 bytes>").arg(p.passwordBytes.size());
        break;
    case MSG_ADD:
        s += QStringLiteral(" nArea=%1 szDataTime=%2 szMangName=%3 szDataTerm=%4 szStationName=%5")
                 .arg(QString::number(p.nArea), Quote8(p.szDataTime), Quote8(p.szMangName), Quote8(p.szDataTerm),
                      QuoteUtf8(p.szStationName));
        s += QStringLiteral(" nPm10Value=%1 nPm25Value=%2 fCtValue=%3 fRhValue=%4 fO3Value=%5 fNo2Value=%6 fUvValue=%7")
                 .arg(QString::number(p.nPm10Value), QString::number(p.nPm25Value), FloatText(p.fCtValue),
                      FloatText(p.fRhValue), FloatText(p.fO3Value), FloatText(p.fNo2Value), FloatText(p.fUvValue));
        break;
    case MSG_REQ:
        s += QStringLiteral(" nAreaReq=%1").arg(p.nAreaReq);
        break;
    case MSG_REQ_MULTI:
        s += QStringLiteral(" nAreaReq=%1 nReserved=%2").arg(p.nAreaReq).arg(p.nReserved);
        break;
    default:
        break;
    }
    return s;
}
