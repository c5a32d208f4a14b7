/*
 * Feeds seeded random input to the packet builders, the decoder and the reply classifier, and
 * compares the results with expectations worked out here by other means: ReferenceInt for integer
 * texts, Utf8Length for where a name may be cut, and plain byte arithmetic for headers and error
 * codes. Each test makes its own Rng with a fixed seed, so its inputs do not depend on which other
 * tests ran. Every draw advances that one generator, so adding, removing or moving a draw changes
 * the inputs that follow it.
 */
#include "dudazur/packet/Packet.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringDecoder>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

// Deterministic randomized checks of the packet module: arbitrary bytes into the reply
// classifier and the decoder, arbitrary texts into the builders, with properties that hold
// for every input. Runs in the sanitizer build like any other test; the libFuzzer target
// in tests/fuzz explores the same properties without a fixed budget.

namespace {

// Rounds per test. A larger number keeps the earlier inputs and adds new ones after them.
constexpr int kIterations = 20000;

// Source of random input for one test. Its helpers all draw through Int, so the order of calls
// fixes the data.
class Rng {
public:
    explicit Rng(std::uint32_t seed) : gen_(seed) {}
    // Both bounds are included and lo must not exceed hi. The standard leaves the distribution's
    // algorithm open, so a seed repeats the same inputs with the same standard library.
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Int(0, 255)); }
    // Int gives 0 to 99, so 0 percent is never true and 100 percent is always true.
    bool Chance(int percent) { return Int(0, 99) < percent; }

    std::vector<std::uint8_t> Bytes(int maxLen)
    {
        // A length of 0 can be drawn, so empty buffers are among the inputs.
        std::vector<std::uint8_t> b(static_cast<std::size_t>(Int(0, maxLen)));
        for (auto& v : b)
            v = Byte();
        return b;
    }

    // Text from a mix of ASCII, Latin-1, Hangul, astral pairs and lone surrogates.
    QString Text(int maxUnits)
    {
        QString s;
        const int n = Int(0, maxUnits);
        // Lengths count UTF-16 units. A pair adds two at once, so the text can end one unit longer
        // than n.
        while (s.size() < n) {
            switch (Int(0, 5)) {
            case 0: case 1: s += QChar(char16_t(Int(0x20, 0x7E))); break;
            // U+FEFF is mixed in on purpose: as the first character it looks like a byte order
            // mark, which a UTF-8 decoder may swallow.
            case 2: s += QChar(char16_t(Chance(10) ? 0xFEFF : Int(0x80, 0x7FF))); break;
            case 3: s += QChar(char16_t(Int(0xAC00, 0xD7A3))); break;
            case 4: s += QString::fromUcs4(std::u32string(1, char32_t(Int(0x10000, 0x10FFFF))).data(), 1); break;
            // Each draw is a single surrogate, but a high one followed by a low one can still form
            // a valid pair by chance.
            default: s += QChar(char16_t(Int(0xD800, 0xDFFF))); break;
            }
        }
        return s;
    }

    QString FromAlphabet(const char* alphabet, int maxLen)
    {
        // The alphabet must not be empty, or the index range below would be 0 to -1.
        const int len = static_cast<int>(std::strlen(alphabet));
        QString s;
        const int n = Int(0, maxLen);
        for (int i = 0; i < n; ++i)
            s += QLatin1Char(alphabet[Int(0, len - 1)]);
        return s;
    }

private:
    std::mt19937 gen_;
};

// An independent reading of the integer rule, for cross-checking.
std::int32_t ReferenceInt(const QString& text)
{
    // Spaces are allowed in front but not behind. For "0x1A" the decimal branch takes the 0, fails
    // at the x, and the match falls back to the hexadecimal branch.
    static const QRegularExpression re(QStringLiteral("^ *([+-]?)(?:([0-9]+)|(?:\\$|x|X|0x|0X)([0-9a-fA-F]+))$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return 0;
    const bool negative = m.captured(1) == "-";
    // The decimal group needs at least one digit, so a length of 0 means the hexadecimal branch
    // matched.
    if (m.capturedLength(2)) {
        QString digits = m.captured(2);
        while (digits.size() > 1 && digits.startsWith('0'))
            digits.remove(0, 1);
        // No 32-bit value has more than ten decimal digits. Leading zeros are gone by now, so the
        // conversion below cannot overflow.
        if (digits.size() > 10)
            return 0;
        const long long v = digits.toLongLong();
        // The limits differ by sign: -2147483648 is kept, while 2147483648 becomes 0.
        if (negative ? v > 2147483648LL : v > 2147483647LL)
            return 0;
        return static_cast<std::int32_t>(negative ? -v : v);
    }
    QString digits = m.captured(3);
    while (digits.size() > 1 && digits.startsWith('0'))
        digits.remove(0, 1);
    // Eight hexadecimal digits fill 32 bits; a ninth significant digit makes the value 0.
    if (digits.size() > 8)
        return 0;
    std::uint32_t bits = digits.toUInt(nullptr, 16);
    // Hexadecimal text gives a bit pattern, so FFFFFFFF reads as -1. Negating while unsigned wraps
    // without overflow: 0x10 becomes 0xFFFFFFF0, which is -16.
    if (negative)
        bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
}

// Bytes that the character starting at unit i takes in UTF-8, or -1 when that unit is an unpaired
// surrogate. i must be below the text's size.
int Utf8Length(const QString& text, qsizetype i)
{
    const char16_t u = text[i].unicode();
    if (u >= 0xD800 && u <= 0xDBFF)
        return (i + 1 < text.size() && text[i + 1].unicode() >= 0xDC00 && text[i + 1].unicode() <= 0xDFFF) ? 4 : -1;
    if (u >= 0xDC00 && u <= 0xDFFF)
        return -1;
    return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

TEST(PacketRandom, RepliesOfArbitraryBytes)
{
    Rng rng(20230615);
    for (int it = 0; it < kIterations; ++it) {
        auto b = rng.Bytes(200);
        if (b.size() >= 8 && rng.Chance(50)) {
            // Bias towards the known types, which is where the rules differ.
            static const std::uint32_t types[] = {0, MSG_BIND_ACK, MSG_ALIVE_ACK, MSG_ADD_ACK, MSG_REQ_ACK,
                                                  MSG_REQ_MULTI_ACK, MSG_ERROR};
            // The 0 in the list stands for a reply without a type, whose meaning depends on its
            // length and on the login state.
            const std::uint32_t t = types[rng.Int(0, 6)];
            // The type sits in bytes 4 to 7, lowest byte first.
            for (int i = 0; i < 4; ++i)
                b[4 + i] = static_cast<std::uint8_t>(t >> (8 * i));
        }
        const std::size_t n = b.size();
        // The login state matters just for an untyped reply of 32 bytes: a login answer before the
        // login, a keep-alive answer after it.
        for (const bool bound : {false, true}) {
            const ReplyInfo r = ClassifyReply(b.data(), n, bound);
            ASSERT_EQ(r.type, ReplyType(b.data(), n));
            if (n < 8) {
                ASSERT_EQ(r.type, 0u);
            }
            const bool untyped32 = r.type == 0 && n == 32;
            ReplyKind expected;
            // The order carries the rules. An error comes before the length rule, so a 64-byte
            // error is not counted as two answers. The length rule comes before the request
            // answers, so a 32-byte MSG_REQ_ACK counts as a registration answer. An empty buffer
            // also meets the length rule, with a count of 0.
            if (n >= 8 && r.type == MSG_ERROR)
                expected = ReplyKind::Error;
            else if (r.type == MSG_BIND_ACK || (untyped32 && !bound))
                expected = ReplyKind::LoginAccepted;
            else if (r.type == MSG_ALIVE_ACK || (untyped32 && bound))
                expected = ReplyKind::AliveAnswered;
            else if (r.type == MSG_ADD_ACK || n % 32 == 0)
                expected = ReplyKind::AddAnswered;
            else if (r.type == MSG_REQ_ACK)
                expected = ReplyKind::ReqAnswered;
            else if (r.type == MSG_REQ_MULTI_ACK)
                expected = ReplyKind::ReqMultiAnswered;
            else
                expected = ReplyKind::Unknown;
            ASSERT_EQ(r.kind, expected) << "n=" << n;
            // The error code is the last four bytes, wherever the buffer ends; in an 8-byte reply
            // these are the type bytes themselves.
            if (r.kind == ReplyKind::Error)
                ASSERT_EQ(r.errCode, std::uint32_t(b[n - 4] | b[n - 3] << 8 | b[n - 2] << 16 | std::uint32_t(b[n - 1]) << 24));
            else
                ASSERT_EQ(r.errCode, 0u);
            // The division rounds down: a typed answer of 40 bytes counts 1, one of 16 bytes
            // counts 0.
            ASSERT_EQ(r.addCount, r.kind == ReplyKind::AddAnswered ? int(n / 32) : 0);
        }
    }
}

TEST(PacketRandom, DecoderOnArbitraryAndDamagedPackets)
{
    Rng rng(42);
    for (int it = 0; it < kIterations; ++it) {
        std::vector<std::uint8_t> b;
        // "p" and "w" are not hex digits, so the password is stored as plain text and a leak would
        // show it literally.
        const QString pw = QStringLiteral("pw") + QString::number(it);
        switch (rng.Int(0, 5)) {
        case 0: b = rng.Bytes(300); break;
        case 1: { const auto p = BuildBind(rng.Text(50), pw); b.assign(p.begin(), p.end()); break; }
        case 2: { const auto p = BuildAlive(); b.assign(p.begin(), p.end()); break; }
        case 3: { const auto p = BuildReq(rng.Text(5)); b.assign(p.begin(), p.end()); break; }
        case 4: { const auto p = BuildReqMulti(rng.Text(5)); b.assign(p.begin(), p.end()); break; }
        default: {
            AddFields f;
            f.szStationName = rng.Text(30);
            f.szDataTime = rng.Text(25);
            const auto p = BuildAdd(f);
            b.assign(p.begin(), p.end());
        }
        }
        // Half of the packets stay as built, so the valid outcome is tested as well as the invalid
        // one.
        if (rng.Chance(50)) {
            if (rng.Chance(50) && !b.empty()) {
                // The new length may equal the old one, so a cut does not always damage the
                // packet.
                b.resize(static_cast<std::size_t>(rng.Int(0, int(b.size()))));
            } else {
                for (int k = rng.Int(1, 3); k > 0 && !b.empty(); --k)
                    b[static_cast<std::size_t>(rng.Int(0, int(b.size()) - 1))] = rng.Byte();
            }
        }
        // Exact-size copy on the heap so that the sanitizers see any read past the end.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[b.size() + 1]);
        std::copy(b.begin(), b.end(), exact.get());
        const DecodedPacket d = DecodePacket(exact.get(), b.size());
        const std::size_t n = b.size();
        // Buffers too short for the field count as 0, which does not match the magic.
        const std::uint32_t magic = n >= 4 ? std::uint32_t(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24) : 0;
        const std::uint32_t body = n >= 12 ? std::uint32_t(b[8] | b[9] << 8 | b[10] << 16 | std::uint32_t(b[11]) << 24) : 0;
        const std::size_t want = RequestSize(d.type);
        // RequestSize gives 0 for a type that is no request, and that is tested before 28, the
        // header size, is subtracted. A MSG_REQ of 32 bytes must state a body of 4.
        ASSERT_EQ(d.valid, magic == PACKET_MAGIC && want != 0 && n == want && body == want - 28) << d.problem.toStdString();
        ASSERT_EQ(d.valid, d.problem.isEmpty());
        if (d.valid && d.type == MSG_BIND) {
            // The whole field is kept, including the zeros behind a short password.
            ASSERT_EQ(d.passwordBytes.size(), 40);
        }
        const QString text = DescribePacket(d);
        ASSERT_FALSE(text.isEmpty());
        ASSERT_FALSE(text.contains(pw)) << text.toStdString();
        // Line breaks inside text fields must come out escaped, so a description stays on one
        // line.
        ASSERT_FALSE(text.contains('\n'));
    }
}

TEST(PacketRandom, BuildersOnArbitraryTexts)
{
    Rng rng(7);
    for (int it = 0; it < kIterations; ++it) {
        const QString id = rng.Text(50);
        // Hex passwords run up to 90 digits, past the 80 that fill the field, with odd lengths
        // among them.
        const QString pw = rng.Chance(30) ? rng.FromAlphabet("0123456789abcdefABCDEF", 90) : rng.Text(50);
        const BindPacket bind = BuildBind(id, pw);
        const DecodedPacket db = DecodePacket(bind.data(), bind.size());
        ASSERT_TRUE(db.valid);
        QByteArray idBytes;
        // The login ID is stored as the low 8 bits of each UTF-16 unit, at most 40 of them.
        for (qsizetype i = 0; i < std::min<qsizetype>(40, id.size()); ++i)
            idBytes += char(id[i].unicode() & 0xFF);
        // The decoder ends the ID at its first zero byte, and a character such as U+AC00 has a low
        // byte of 0, so an ID can read back shorter than it was written.
        ASSERT_EQ(db.loginId, idBytes.left(idBytes.indexOf('\0') < 0 ? idBytes.size() : idBytes.indexOf('\0')));

        AddFields f;
        f.szStationName = rng.Text(30);
        f.szDataTime = rng.Text(30);
        f.nArea = rng.FromAlphabet(" +-$xX0123456789abcdefABCDEF", 12);
        f.nPm10Value = rng.FromAlphabet("0123456789", 11);
        // Exponents such as "9e99" go beyond single precision; the field must still hold a finite
        // number.
        f.fCtValue = rng.FromAlphabet("-0123456789.eE", 8);
        const AddPacket add = BuildAdd(f);
        const DecodedPacket da = DecodePacket(add.data(), add.size());
        ASSERT_TRUE(da.valid);
        ASSERT_EQ(da.nArea, ReferenceInt(f.nArea)) << f.nArea.toStdString();
        ASSERT_EQ(da.nPm10Value, ReferenceInt(f.nPm10Value)) << f.nPm10Value.toStdString();
        ASSERT_TRUE(std::isfinite(da.fCtValue)) << f.fCtValue.toStdString();

        // Station name: valid UTF-8, a prefix of the text, at most 20 bytes, and maximal.
        const QByteArray name = Utf8Prefix(f.szStationName);
        ASSERT_LE(name.size(), 20);
        // ConvertInitialBom keeps a leading U+FEFF as a character. Without it the decoded text
        // would lose that character and the comparisons below would fail.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        const QString back = utf8.decode(name);
        // A character cut in the middle would decode to a replacement character and encode to
        // other bytes.
        ASSERT_EQ(back.toUtf8(), name);
        ASSERT_EQ(f.szStationName.left(back.size()), back);
        if (back.size() < f.szStationName.size()) {
            const int next = Utf8Length(f.szStationName, back.size());
            // Stopping early is right in two cases: the next unit is an unpaired surrogate, or its
            // character does not fit, as with 18 bytes used and 3 more needed.
            ASSERT_TRUE(next < 0 || name.size() + next > 20);
        }
        // A name of 20 bytes fills the field with no zero behind it, so the decoder has to stop at
        // the field's end.
        ASSERT_EQ(da.szStationName, name.left(name.indexOf('\0') < 0 ? name.size() : name.indexOf('\0')));

        const QString area = rng.FromAlphabet(" +-$xX0123456789ABCDEF", 12);
        const ReqPacket req = BuildReq(area);
        ASSERT_EQ(DecodePacket(req.data(), req.size()).nAreaReq, ReferenceInt(area)) << area.toStdString();
    }
}

TEST(PacketRandom, SimpleDecimalsRoundToSinglePrecision)
{
    Rng rng(99);
    for (int it = 0; it < kIterations; ++it) {
        QString text = rng.Chance(30) ? QStringLiteral("-") : QString();
        // Up to six digits on each side of the point are more than a float can hold, so rounding
        // really takes place.
        text += QString::number(rng.Int(0, 999999));
        // The padding goes in front: 7 at width 3 becomes .007. Numbers already wider are not cut.
        if (rng.Chance(70))
            text += QLatin1Char('.') + QString::number(rng.Int(0, 999999)).rightJustified(rng.Int(1, 6), u'0');
        // The reference reads a double and then narrows it, and the field value must match that
        // result. strtod follows the C library's locale, which must use '.' here.
        const float expected = static_cast<float>(std::strtod(text.toLatin1().constData(), nullptr));
        ASSERT_EQ(FloatFieldValue(text), expected) << text.toStdString();
    }
}

} // namespace
