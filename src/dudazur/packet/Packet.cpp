#include "dudazur/packet/Packet.h"

#include "config/TextNumber.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Header words and login/keep-alive constants, the same in every request.
constexpr std::uint32_t kHeaderWords[4] = {10, 100, 1000, 1234};
constexpr std::uint32_t kFixWords[6] = {123, 456, 789, 789, 789, 789};
constexpr std::uint32_t kAliveTailWords[3] = {12, 34, 56};

// MSG_ADD layout.
constexpr std::size_t kAddArea = 28;
constexpr std::size_t kAddDataTime = 32;
constexpr std::size_t kAddMangName = 52;
constexpr std::size_t kAddDataTerm = 72;
constexpr std::size_t kAddStationName = 92;
constexpr std::size_t kAddTextWidth = 20;
constexpr std::size_t kAddPm10 = 112;
constexpr std::size_t kAddPm25 = 116;
constexpr std::size_t kAddCt = 120;
constexpr std::size_t kAddRh = 124;
constexpr std::size_t kAddO3 = 128;
constexpr std::size_t kAddNo2 = 132;
constexpr std::size_t kAddUv = 136;
constexpr std::size_t kReqArea = 28;
constexpr std::size_t kAliveTail = 52;

static_assert(PACKET_HEADER_SIZE == 7 * 4);
static_assert(kBindLoginIdOffset == PACKET_HEADER_SIZE + 6 * 4);
static_assert(kBindLoginPwOffset == kBindLoginIdOffset + kBindTextWidth);
static_assert(kBindSize == kBindLoginPwOffset + kBindTextWidth);
static_assert(kAliveSize == kAliveTail + 3 * 4);
static_assert(kAddDataTime == kAddArea + 4);
static_assert(kAddMangName == kAddDataTime + kAddTextWidth);
static_assert(kAddDataTerm == kAddMangName + kAddTextWidth);
static_assert(kAddStationName == kAddDataTerm + kAddTextWidth);
static_assert(kAddPm10 == kAddStationName + kAddTextWidth);
static_assert(kAddUv == kAddCt + 4 * 4);
static_assert(kAddSize == kAddUv + 4);
static_assert(kReqSize == kReqArea + 4);
static_assert(kReqMultiSize == kReqArea + 8);
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

void PutU32(std::uint8_t* at, std::uint32_t v)
{
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v >> 16);
    at[3] = static_cast<std::uint8_t>(v >> 24);
}

void PutI32(std::uint8_t* at, std::int32_t v) { PutU32(at, static_cast<std::uint32_t>(v)); }

void PutF32(std::uint8_t* at, float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    PutU32(at, bits);
}

void PutFixWords(std::uint8_t* packet)
{
    for (std::size_t i = 0; i < 6; ++i)
        PutU32(packet + PACKET_HEADER_SIZE + 4 * i, kFixWords[i]);
}

int HexValue(char16_t u)
{
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Smallest magnitude that no longer rounds to FLT_MAX but to infinity (FLT_MAX plus half
// an ulp; the tie goes to the even neighbour, infinity).
constexpr double kFloatOverflowEdge = 0x1.ffffffp127;

// The float rule: spaces, an optional sign, digits with at most one decimal separator
// (the locale's), an optional exponent, spaces. No group separators, no names such as
// "nan" or "inf", no hexadecimal. Parsed here rather than through QLocale::toDouble because
// the system locale answers every query through a locked lookup, which made a
// registration's five floats cost microseconds.
float ParseFloatField(QStringView text, QStringView decimalPoint)
{
    char small[64];
    std::string large;
    char* out = small;
    if (text.size() + 1 > qsizetype(sizeof small)) {
        large.resize(static_cast<std::size_t>(text.size()) + 1);
        out = large.data();
    }
    char* const begin = out;

    qsizetype i = 0;
    const qsizetype n = text.size();
    const auto isSpace = [&](qsizetype k) { return text[k] == u' ' || text[k] == u'\t'; };
    const auto isDigit = [&](qsizetype k) { return text[k] >= u'0' && text[k] <= u'9'; };
    while (i < n && isSpace(i))
        ++i;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        if (text[i] == u'-')
            *out++ = '-';
        ++i;
    }
    int digits = 0;
    for (; i < n && isDigit(i); ++i, ++digits)
        *out++ = char(text[i].unicode());
    if (!decimalPoint.isEmpty() && text.mid(i).startsWith(decimalPoint)) {
        *out++ = '.';
        for (i += decimalPoint.size(); i < n && isDigit(i); ++i, ++digits)
            *out++ = char(text[i].unicode());
    }
    if (digits == 0)
        return 0.0f;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        *out++ = 'e';
        ++i;
        if (i < n && (text[i] == u'+' || text[i] == u'-'))
            *out++ = char(text[i++].unicode());
        int expDigits = 0;
        for (; i < n && isDigit(i); ++i, ++expDigits)
            *out++ = char(text[i].unicode());
        if (expDigits == 0)
            return 0.0f;
    }
    while (i < n && isSpace(i))
        ++i;
    if (i != n)
        return 0.0f;

    double value = 0;
    const auto r = std::from_chars(begin, out, value, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != out || !std::isfinite(value) || std::fabs(value) >= kFloatOverflowEdge)
        return 0.0f;  // beyond double, or beyond float after rounding; an underflow gives 0 too
    if (std::fabs(value) > double(FLT_MAX))
        return value < 0 ? -FLT_MAX : FLT_MAX;  // still rounds to the largest float
    return static_cast<float>(value);
}

// The system locale's separator, asked once: it does not change while the program runs.
const QString& SystemDecimalPoint()
{
    static const QString point = QLocale::system().decimalPoint();
    return point;
}

// The UTF-8 prefix rule writing into out (room for limit bytes); returns the count.
std::size_t PutUtf8Prefix(char* out, std::size_t limit, QStringView text)
{
    std::size_t used = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const char16_t u = text[i].unicode();
        char32_t cp;
        qsizetype units = 1;
        if (IsHighSurrogate(u) && i + 1 < n) {
            const char16_t next = text[i + 1].unicode();
            if (!IsLowSurrogate(next))
                break;  // a pair that is no character does not encode
            cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(next) - 0xDC00);
            units = 2;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            break;  // a lone surrogate does not encode
        } else {
            cp = u;
        }

        char bytes[4];
        std::size_t count;
        if (cp < 0x80) {
            bytes[0] = char(cp);
            count = 1;
        } else if (cp < 0x800) {
            bytes[0] = char(0xC0 | (cp >> 6));
            bytes[1] = char(0x80 | (cp & 0x3F));
            count = 2;
        } else if (cp < 0x10000) {
            bytes[0] = char(0xE0 | (cp >> 12));
            bytes[1] = char(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = char(0x80 | (cp & 0x3F));
            count = 3;
        } else {
            bytes[0] = char(0xF0 | (cp >> 18));
            bytes[1] = char(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = char(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = char(0x80 | (cp & 0x3F));
            count = 4;
        }
        if (count > limit - used)
            break;
        std::memcpy(out + used, bytes, count);
        used += count;
        i += units;
    }
    return used;
}

} // namespace

void PutHeader(std::uint8_t* packet, std::uint32_t type, std::size_t totalSize)
{
    PutU32(packet, PACKET_MAGIC);
    PutU32(packet + 4, type);
    PutU32(packet + 8, static_cast<std::uint32_t>(totalSize - PACKET_HEADER_SIZE));
    for (std::size_t i = 0; i < 4; ++i)
        PutU32(packet + 12 + 4 * i, kHeaderWords[i]);
}

std::size_t RequestSize(std::uint32_t type)
{
    switch (type) {
    case MSG_BIND: return kBindSize;
    case MSG_ALIVE: return kAliveSize;
    case MSG_ADD: return kAddSize;
    case MSG_REQ: return kReqSize;
    case MSG_REQ_MULTI: return kReqMultiSize;
    default: return 0;
    }
}

QString MessageTypeName(std::uint32_t type)
{
    switch (type) {
    case MSG_BIND: return QStringLiteral("MSG_BIND");
    case MSG_BIND_ACK: return QStringLiteral("MSG_BIND_ACK");
    case MSG_ALIVE: return QStringLiteral("MSG_ALIVE");
    case MSG_ALIVE_ACK: return QStringLiteral("MSG_ALIVE_ACK");
    case MSG_REQ: return QStringLiteral("MSG_REQ");
    case MSG_REQ_ACK: return QStringLiteral("MSG_REQ_ACK");
    case MSG_REQ_MULTI: return QStringLiteral("MSG_REQ_MULTI");
    case MSG_REQ_MULTI_ACK: return QStringLiteral("MSG_REQ_MULTI_ACK");
    case MSG_ADD: return QStringLiteral("MSG_ADD");
    case MSG_ADD_ACK: return QStringLiteral("MSG_ADD_ACK");
    case MSG_ERROR: return QStringLiteral("MSG_ERROR");
    default: return QStringLiteral("0x") + QString::number(type, 16).rightJustified(8, u'0').toUpper();
    }
}

BindPacket BuildBind(const QString& loginId, const QString& password)
{
    BindPacket p{};
    PutHeader(p.data(), MSG_BIND, kBindSize);
    PutFixWords(p.data());
    PutText8(p.data() + kBindLoginIdOffset, kBindTextWidth, loginId);
    PutPassword(p.data() + kBindLoginPwOffset, password);
    return p;
}

AlivePacket BuildAlive()
{
    AlivePacket p{};
    PutHeader(p.data(), MSG_ALIVE, kAliveSize);
    PutFixWords(p.data());
    for (std::size_t i = 0; i < 3; ++i)
        PutU32(p.data() + kAliveTail + 4 * i, kAliveTailWords[i]);
    return p;
}

AddPacket BuildAdd(const AddFields& f)
{
    AddPacket p{};
    std::uint8_t* b = p.data();
    PutHeader(b, MSG_ADD, kAddSize);
    PutI32(b + kAddArea, IntFieldValue(f.nArea));
    PutText8(b + kAddDataTime, kAddTextWidth, f.szDataTime);
    PutText8(b + kAddMangName, kAddTextWidth, f.szMangName);
    PutText8(b + kAddDataTerm, kAddTextWidth, f.szDataTerm);
    PutUtf8Prefix(reinterpret_cast<char*>(b + kAddStationName), kAddTextWidth, f.szStationName);
    PutI32(b + kAddPm10, IntFieldValue(f.nPm10Value));
    PutI32(b + kAddPm25, IntFieldValue(f.nPm25Value));
    const QString& point = SystemDecimalPoint();
    PutF32(b + kAddCt, ParseFloatField(f.fCtValue, point));
    PutF32(b + kAddRh, ParseFloatField(f.fRhValue, point));
    PutF32(b + kAddO3, ParseFloatField(f.fO3Value, point));
    PutF32(b + kAddNo2, ParseFloatField(f.fNo2Value, point));
    PutF32(b + kAddUv, ParseFloatField(f.fUvValue, point));
    return p;
}

ReqPacket BuildReq(const QString& areaText)
{
    ReqPacket p{};
    PutHeader(p.data(), MSG_REQ, kReqSize);
    PutI32(p.data() + kReqArea, IntFieldValue(areaText));
    return p;
}

ReqMultiPacket BuildReqMulti(const QString& areaText)
{
    ReqMultiPacket p{};
    PutHeader(p.data(), MSG_REQ_MULTI, kReqMultiSize);
    PutI32(p.data() + kReqArea, IntFieldValue(areaText));
    // nReserved stays 0.
    return p;
}

void PutText8(std::uint8_t* field, std::size_t width, const QString& text)
{
    const std::size_t n = std::min(width, static_cast<std::size_t>(text.size()));
    const QChar* units = text.constData();
    for (std::size_t i = 0; i < n; ++i)
        field[i] = static_cast<std::uint8_t>(units[i].unicode() & 0xFF);
    std::memset(field + n, 0, width - n);
}

void PutPassword(std::uint8_t* field40, const QString& password)
{
    const qsizetype len = password.size();
    bool hex = len >= 2 && len % 2 == 0;
    for (qsizetype i = 0; hex && i < len; ++i)
        hex = HexValue(password[i].unicode()) >= 0;
    if (!hex) {
        PutText8(field40, kBindTextWidth, password);
        return;
    }
    const std::size_t n = std::min(kBindTextWidth, static_cast<std::size_t>(len / 2));
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = HexValue(password[qsizetype(2 * i)].unicode());
        const int lo = HexValue(password[qsizetype(2 * i + 1)].unicode());
        field40[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    std::memset(field40 + n, 0, kBindTextWidth - n);
}

QByteArray Utf8Prefix(const QString& text, std::size_t limit)
{
    // A code unit gives at most 3 bytes (a surrogate pair, two units, gives 4).
    const std::size_t room = std::min(limit, 3 * static_cast<std::size_t>(text.size()));
    QByteArray out(static_cast<qsizetype>(room), Qt::Uninitialized);
    out.resize(static_cast<qsizetype>(PutUtf8Prefix(out.data(), room, text)));
    return out;
}

std::int32_t IntFieldValue(const QString& text) { return IntTextOr(text, 0); }

float FloatFieldValue(const QString& text) { return ParseFloatField(text, SystemDecimalPoint()); }

float FloatFieldValue(const QString& text, const QLocale& locale) { return ParseFloatField(text, locale.decimalPoint()); }

QString HexDump(const std::uint8_t* bytes, std::size_t count)
{
    static constexpr char16_t digits[] = u"0123456789ABCDEF";
    QString out(static_cast<qsizetype>(3 * count), Qt::Uninitialized);
    QChar* o = out.data();
    for (std::size_t i = 0; i < count; ++i) {
        *o++ = QChar(digits[bytes[i] >> 4]);
        *o++ = QChar(digits[bytes[i] & 0x0F]);
        *o++ = QChar(u',');
    }
    return out;
}

QString HexDumpMaskedLogin(const BindPacket& packet) { return HexDumpMaskedLogin(packet.data(), packet.size()); }

QString HexDumpMaskedLogin(const std::uint8_t* bytes, std::size_t count)
{
    QString out = HexDump(bytes, count);
    const std::size_t end = std::min(count, kBindLoginPwOffset + kBindTextWidth);
    for (std::size_t i = kBindLoginPwOffset; i < end; ++i) {
        out[qsizetype(3 * i)] = u'*';
        out[qsizetype(3 * i + 1)] = u'*';
    }
    return out;
}
