/*
 * Pins the exact bytes and texts of the packet module with fixed cases. Builders are checked byte
 * by byte at fixed offsets, then the rules for logins, names and numbers, and the decoder is run
 * on what the builders made and on damaged copies. For the other direction, Reply and Framed make
 * server answers by hand, which go through ClassifyReply, ScanReplies and IncompleteReplyTail.
 * Small helpers turn numbers into little-endian bytes and back, so that the expected values do not
 * come from the code under test.
 */
#include "dudazur/packet/Packet.h"
#include "support/PacketSample.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builders return arrays whose type includes their size; as Bytes they can be compared with a list
// of any length.
template <std::size_t N>
Bytes ToBytes(const std::array<std::uint8_t, N>& a) { return Bytes(a.begin(), a.end()); }

// Writes each word as four bytes, lowest first: 1234 is 0x4D2 and becomes D2 04 00 00.
Bytes Le(std::initializer_list<std::uint32_t> words)
{
    Bytes out;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return out;
}

// The left side is taken by value, so joining leaves both operands unchanged and the same sample
// can be used in several rows.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Nothing is checked against the buffer's end; from + count must stay within it.
Bytes Slice(const std::uint8_t* p, std::size_t from, std::size_t count) { return Bytes(p + from, p + from + count); }

// The top byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted by
// 24 does not fit a signed int.
std::uint32_t U32(const std::uint8_t* p, std::size_t at)
{
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | std::uint32_t(p[at + 3]) << 24;
}

// Copies the bits instead of converting the number, so the result is the value the field really
// stores.
float F32(const std::uint8_t* p, std::size_t at)
{
    const std::uint32_t bits = U32(p, at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The four words at offsets 12 to 27, behind the magic, the type and the body length.
const Bytes kHeaderWords = Le({10, 100, 1000, 1234});

// --- fixed vectors ---------------------------------------------------------------------

TEST(PacketVectors, AliveIsTheSame64BytesEveryTime)
{
    // The third word, 0x24, is the body length: 36 bytes behind the 28-byte header make 64.
    const Bytes expected = {0x78, 0x56, 0x34, 0x12, 0x04, 0x00, 0x00, 0x39, 0x24, 0x00, 0x00, 0x00,
                            0x0A, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00,
                            0xD2, 0x04, 0x00, 0x00, 0x7B, 0x00, 0x00, 0x00, 0xC8, 0x01, 0x00, 0x00,
                            0x15, 0x03, 0x00, 0x00, 0x15, 0x03, 0x00, 0x00, 0x15, 0x03, 0x00, 0x00,
                            0x15, 0x03, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00,
                            0x38, 0x00, 0x00, 0x00};
    EXPECT_EQ(ToBytes(BuildAlive()), expected);
    // Two calls must agree, so no counter or clock may enter the packet.
    EXPECT_EQ(BuildAlive(), BuildAlive());
}

TEST(PacketVectors, ReqAndReqMultiForArea1)
{
    // The body length is 4, and the area number is the one body word, at offset 28.
    const Bytes req = {0x78, 0x56, 0x34, 0x12, 0xB4, 0x00, 0x00, 0x39, 0x04, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,
                       0x64, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0xD2, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(ToBytes(BuildReq("1")), req);

    // The body length is 8: the area number and a second word that stays 0.
    const Bytes multi = {0x78, 0x56, 0x34, 0x12, 0xB6, 0x00, 0x00, 0x39, 0x08, 0x00, 0x00, 0x00,
                         0x0A, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00,
                         0xD2, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(ToBytes(BuildReqMulti("1")), multi);
    // A dump takes three characters per byte, two digits and a comma: 32 bytes give 96, 36 give
    // 108.
    EXPECT_EQ(HexDump(BuildReq("1")).size(), 96);
    EXPECT_EQ(HexDump(BuildReqMulti("1")).size(), 108);

    // Text that holds no number is not refused; the area is sent as 0.
    EXPECT_EQ(U32(BuildReq("").data(), 28), 0u);
    EXPECT_EQ(U32(BuildReqMulti("x").data(), 28), 0u);
}

TEST(PacketVectors, BindLayout)
{
    const BindPacket p = BuildBind("relay", "secret");
    EXPECT_EQ(HexDump(p.data(), 8), "78,56,34,12,00,00,00,39,");
    // 104 is six words of 4 bytes plus 40 bytes each for the ID and the password, which makes 132
    // bytes with the header.
    EXPECT_EQ(Slice(p.data(), 8, 4), Le({104}));
    EXPECT_EQ(Slice(p.data(), 12, 16), kHeaderWords);
    EXPECT_EQ(Slice(p.data(), 28, 24), Le({123, 456, 789, 789, 789, 789}));
    // The ID field covers offsets 52 to 91 and the password field 92 to 131. Unused bytes are
    // zero.
    EXPECT_EQ(Slice(p.data(), 52, 6), (Bytes{'r', 'e', 'l', 'a', 'y', 0}));
    // "secret" is not made of hex digits, so its characters are stored as they are.
    EXPECT_EQ(Slice(p.data(), 92, 7), (Bytes{'s', 'e', 'c', 'r', 'e', 't', 0}));
    EXPECT_EQ(Slice(p.data(), 99, 33), Bytes(33, 0));
}

TEST(PacketVectors, AddLayoutFromTheTwelveTexts)
{
    // The expected values below follow the texts in SampleAddFields, so a change to the sample
    // needs a change here.
    const AddPacket p = BuildAdd(SampleAddFields());
    const std::uint8_t* b = p.data();
    // The body of 112 bytes is the area (4), four texts of 20 bytes, two integers (8) and five
    // floats (20). With the header the packet has 140.
    EXPECT_EQ(Slice(b, 0, 12), (Bytes{0x78, 0x56, 0x34, 0x12, 0xBC, 0x00, 0x00, 0x39, 112, 0, 0, 0}));
    EXPECT_EQ(Slice(b, 12, 16), kHeaderWords);
    EXPECT_EQ(U32(b, 28), 1u);
    // The time has 19 characters, which leaves room for one zero byte. The length is given so that
    // this zero is compared too.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(b + 32), 20), QByteArray("2023-06-15 17:09:09\0", 20));
    EXPECT_EQ(b[52], '0');
    EXPECT_EQ(Slice(b, 53, 19), Bytes(19, 0));
    EXPECT_EQ(b[72], '0');
    EXPECT_EQ(Slice(b, 73, 19), Bytes(19, 0));
    // The name takes six bytes in UTF-8, three digits and one syllable of three bytes, so 14 zeros
    // follow.
    const QByteArray name = QStringLiteral("202동").toUtf8();
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(b + 92), name.size()), name);
    EXPECT_EQ(Slice(b, 92 + name.size(), 20 - name.size()), Bytes(20 - name.size(), 0));
    EXPECT_EQ(U32(b, 112), 26u);
    EXPECT_EQ(U32(b, 116), 12u);
    // 21.5 is 1.34375 times 16, which is 0x41AC0000 in single precision, stored lowest byte first.
    EXPECT_EQ(Slice(b, 120, 4), (Bytes{0x00, 0x00, 0xAC, 0x41}));  // 21.5
    EXPECT_EQ(F32(b, 124), 40.0f);
    // The last three floats are 0, whose bytes are all zero.
    EXPECT_EQ(Slice(b, 128, 12), Bytes(12, 0));
}

TEST(PacketVectors, LongTextsNeverSpillIntoTheNextField)
{
    // The four text fields lie next to each other from 32 to 111. Thirty letters must be cut at
    // 20, and a full field has no zero at its end, so a reader has to go by the field's size.
    AddFields f = SampleAddFields();
    f.szDataTime = QString(30, u'T');
    f.szMangName = QString(30, u'M');
    f.szDataTerm = QString(30, u'D');
    f.szStationName = QString(30, u'S');
    const AddPacket p = BuildAdd(f);
    EXPECT_EQ(Slice(p.data(), 32, 20), Bytes(20, 'T'));
    EXPECT_EQ(Slice(p.data(), 52, 20), Bytes(20, 'M'));
    EXPECT_EQ(Slice(p.data(), 72, 20), Bytes(20, 'D'));
    EXPECT_EQ(Slice(p.data(), 92, 20), Bytes(20, 'S'));
    // The integer right behind the last text shows whether the station name ran over.
    EXPECT_EQ(U32(p.data(), 112), 26u);
}

// --- login ID and password --------------------------------------------------------------

struct LoginCase {
    const char* name;
    QString id;
    QString password;
    Bytes idField;  // the 40 bytes at 52
    Bytes pwField;  // the 40 bytes at 92
};

// Fills up with zeros to the field's size. A longer input would be cut without notice.
Bytes Pad40(Bytes b)
{
    b.resize(40, 0);
    return b;
}

// Bytes 1, 8, 15 and so on, which do not repeat within the first 256, so a shifted or doubled byte
// shows. Seq(40) is the beginning of Seq(41), which the row with 82 digits relies on.
Bytes Seq(std::size_t count)
{
    Bytes b;
    for (std::size_t i = 0; i < count; ++i)
        b.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return b;
}

// Each byte is padded to two digits; without that, 1 and 8 would join into one byte "18".
QString HexOf(const Bytes& b)
{
    QString s;
    for (auto v : b)
        s += QString::number(v, 16).rightJustified(2, u'0');
    return s;
}

TEST(PacketLogin, IdAndPasswordRules)
{
    // A password is decoded as hex when its length is even and it consists of hex digits;
    // otherwise its characters are stored. So "7" and "ABC" stay text because their lengths are
    // odd. An ID is never decoded: U+00E9 gives E9, U+AC00 gives 00, and U+1F600, the pair D83D
    // DE00, gives 3D 00.
    const std::vector<LoginCase> cases = {
        {"id of 40 fills the field", QString(40, u'a'), "", Bytes(40, 'a'), Bytes(40, 0)},
        {"id of 41 is cut at 40", QString(40, u'a') + "Z", "", Bytes(40, 'a'), Bytes(40, 0)},
        {"id is never hex-decoded", "0A0B", "", Pad40({'0', 'A', '0', 'B'}), Bytes(40, 0)},
        {"id non-ASCII: low 8 bits", QStringLiteral("é가"), "", Pad40({0xE9, 0x00}), Bytes(40, 0)},
        {"id outside BMP: one byte per surrogate", QString::fromUcs4(U"\U0001F600"), "", Pad40({0x3D, 0x00}),
         Bytes(40, 0)},
        {"hex password, both cases", "id", "00ffA0", Pad40({'i', 'd'}), Pad40({0x00, 0xFF, 0xA0})},
        {"hex password of 80 digits fills 40 bytes", "id", HexOf(Seq(40)), Pad40({'i', 'd'}), Seq(40)},
        {"hex password of 82 digits sends its first 80", "id", HexOf(Seq(41)), Pad40({'i', 'd'}), Seq(40)},
        {"odd length hex is text", "id", "ABC", Pad40({'i', 'd'}), Pad40({'A', 'B', 'C'})},
        {"one non-hex char makes all text", "id", "0102g3", Pad40({'i', 'd'}), Pad40({'0', '1', '0', '2', 'g', '3'})},
        {"single char is text", "id", "7", Pad40({'i', 'd'}), Pad40({'7'})},
        {"long text password cut at 40", "id", QString(45, u'p'), Pad40({'i', 'd'}), Bytes(40, 'p')},
        {"text password of 41 with hex-looking parts", "id", "AB" + QString(39, u'-'), Pad40({'i', 'd'}),
         Bytes({'A', 'B'}) + Bytes(38, '-')},
        {"empty password leaves zeros", "id", "", Pad40({'i', 'd'}), Bytes(40, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BindPacket p = BuildBind(c.id, c.password);
        EXPECT_EQ(Slice(p.data(), 52, 40), c.idField);
        EXPECT_EQ(Slice(p.data(), 92, 40), c.pwField);
        // The magic and the type have to be the same whatever the texts are.
        EXPECT_EQ(Slice(p.data(), 0, 8), (Bytes{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0x39}));
    }
}

TEST(PacketLogin, PutText8WritesOnlyItsField)
{
    std::uint8_t buf[8];
    // The filler differs from both letters and zeros, so each byte that was written can be told
    // from one left alone.
    std::memset(buf, 0xEE, sizeof buf);
    PutText8(buf + 1, 4, "abcdef");
    // The field is bytes 1 to 4. Six letters are cut to four, with no zero added behind them.
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0xEE, 'a', 'b', 'c', 'd', 0xEE, 0xEE, 0xEE}));
    // Writing a shorter text over a longer one must clear the rest, or "bcd" would remain behind
    // the x.
    PutText8(buf + 1, 4, "x");
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0xEE, 'x', 0, 0, 0, 0xEE, 0xEE, 0xEE}));
}

TEST(PacketLogin, MaskedDumpHidesExactlyThePasswordBytes)
{
    // This password is even in length and all hex digits, so it is stored as 01, 23, 45 and so on,
    // the form that must not appear in the masked dump.
    const BindPacket p = BuildBind("relay", "0123456789ABCDEF");
    const QString masked = HexDumpMaskedLogin(p);
    const QString plain = HexDump(p);
    ASSERT_EQ(masked.size(), 132 * 3);
    EXPECT_EQ(masked.left(92 * 3), plain.left(92 * 3));
    QString stars;
    for (int i = 0; i < 40; ++i)
        stars += "**,";
    // The zeros behind the password are masked as well, so the dump does not give away its length.
    EXPECT_EQ(masked.mid(92 * 3), stars);
    EXPECT_FALSE(masked.contains("01,23,45"));
    // Truncated buffers mask what they hold and no more.
    EXPECT_EQ(HexDumpMaskedLogin(p.data(), 94).right(6), "**,**,");
    // 50 bytes end before the password field at 92, so there is nothing to mask.
    EXPECT_EQ(HexDumpMaskedLogin(p.data(), 50), HexDump(p.data(), 50));
}

// --- station name ------------------------------------------------------------------------

TEST(PacketText, Utf8Prefix)
{
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // The limit is 20 bytes, and characters are taken whole. Seven syllables of 3 bytes need 21,
    // so six remain. After 18 letters the next syllable would also reach 21; the "b" behind it
    // would fit, but taking it would leave a gap, so the name ends there. An unpaired surrogate
    // ends the name too.
    struct Case {
        const char* name;
        QString text;
        QByteArray expected;
    } cases[] = {
        {"ascii fits", "Station", "Station"},
        {"ascii cut at 20", QString(25, u'a'), QByteArray(20, 'a')},
        {"seven Hangul syllables keep six", QStringLiteral("가나다라마바사"), QStringLiteral("가나다라마바").toUtf8()},
        {"five 4-byte chars make 20", emoji.repeated(5), emoji.repeated(5).toUtf8()},
        {"sixth 4-byte char dropped", emoji.repeated(6), emoji.repeated(5).toUtf8()},
        {"no char is split, later short char not taken", QString(18, u'a') + QStringLiteral("가b"), QByteArray(18, 'a')},
        {"lone low surrogate ends the name", QString("ab") + QChar(0xDC00) + "cd", "ab"},
        {"high surrogate at the end ends the name", QString("ab") + QChar(0xD83D), "ab"},
        {"high surrogate before a non-surrogate ends the name", QString("ab") + QChar(0xD83D) + "cd", "ab"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8Prefix(c.text), c.expected);
    }
    // With a limit of 5, one syllable of 3 bytes fits and the second would need 6.
    EXPECT_EQ(Utf8Prefix(QStringLiteral("가나"), 5), QStringLiteral("가").toUtf8());
    // The first character needs 4 bytes, so the result is empty even though the "a" alone would
    // fit.
    EXPECT_EQ(Utf8Prefix(emoji + "a", 3), QByteArray());
}

TEST(PacketText, StationNameInPacket)
{
    AddFields f = SampleAddFields();
    f.szStationName = QStringLiteral("가나다라마바사");
    AddPacket p = BuildAdd(f);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(p.data() + 92), 18), QStringLiteral("가나다라마바").toUtf8());
    // Six syllables take 18 of the 20 bytes, and the two left over at 110 and 111 must be zero.
    EXPECT_EQ(Slice(p.data(), 110, 2), Bytes(2, 0));

    // Five characters of 4 bytes fill the field exactly, with no zero behind them.
    f.szStationName = QString::fromUcs4(U"\U0001F600").repeated(5);
    p = BuildAdd(f);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(p.data() + 92), 20), f.szStationName.toUtf8());
    // The next field must keep its value although the name reaches right up to it.
    EXPECT_EQ(U32(p.data(), 112), 26u);
}

// --- numbers ------------------------------------------------------------------------------

TEST(PacketNumbers, IntegerFields)
{
    // The whole text must be a number: spaces may stand in front, but "26 " and "12.5" give 0.
    // Decimal values must fit 32 bits. Hexadecimal values are taken as a bit pattern of up to
    // eight digits, so 0xFFFFFFFF is -1 and 0x100000000 gives 0. A bare "0x" has no digits and
    // gives 0.
    struct Case {
        QString text;
        std::int32_t value;
    } cases[] = {
        {"26", 26},           {"$1A", 26},          {"0x1A", 26},          {"x1a", 26},
        {"  26", 26},         {"26 ", 0},           {"12.5", 0},           {"abc", 0},
        {"", 0},              {" ", 0},             {"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX},
        {"2147483648", 0},    {"0xFFFFFFFF", -1},   {"$80000000", INT32_MIN}, {"0x100000000", 0},
        {"$123456789", 0},    {"+7", 7},            {"-0x10", -16},        {"0x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(IntFieldValue(c.text), c.value);
        AddFields f = SampleAddFields();
        f.nPm10Value = c.text;
        // The same text goes through BuildAdd, which shows that the field at offset 112 follows
        // the same rule as the function.
        EXPECT_EQ(static_cast<std::int32_t>(U32(BuildAdd(f).data(), 112)), c.value);
    }
}

TEST(PacketNumbers, FloatFieldsWithTheSystemSeparator)
{
    // The test runs under the C locale, whose separator is '.', as ko_KR's.
    ASSERT_EQ(QLocale::system().decimalPoint(), ".");
    // The text may have spaces around it but must otherwise be one plain decimal number. Group
    // separators, hexadecimal forms, trailing letters and an exponent without digits give 0. So do
    // "nan", "inf" and values too large for a float, such as 1e39, which is how the field stays
    // finite. 1e-400 is too small to hold and is 0 as well.
    struct Case {
        QString text;
        float value;
    } cases[] = {
        {"21.5", 21.5f},   {"-3.25", -3.25f}, {"40", 40.0f},  {"0.1", 0.1f},  {"1e3", 1000.0f},
        {"1e39", 0.0f},    {"-1e39", 0.0f},   {"1e400", 0.0f}, {"nan", 0.0f}, {"inf", 0.0f},
        {"-inf", 0.0f},    {"NaN", 0.0f},     {"", 0.0f},     {"abc", 0.0f},  {"21,5", 0.0f},
        {"1,000", 0.0f},   {"$1A", 0.0f},     {"0x1A", 0.0f}, {"12.5.1", 0.0f}, {"3.4028235e38", FLT_MAX},
        {" 21.5 ", 21.5f}, {"+1.5", 1.5f},    {"1.", 1.0f},   {".5", 0.5f},   {"1e", 0.0f},
        {"e5", 0.0f},      {"- 1", 0.0f},     {".", 0.0f},    {"-", 0.0f},    {"1e-400", 0.0f},
        {"2.5E+2", 250.0f}, {"0.1f", 0.0f},   {QString(100, u'0') + "1.25", 1.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const float v = FloatFieldValue(c.text);
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_EQ(v, c.value);
    }
}

TEST(PacketNumbers, FloatFieldsFollowTheGivenLocale)
{
    const QLocale german(QLocale::German, QLocale::Germany);
    // In German the comma separates the decimals.
    EXPECT_EQ(FloatFieldValue("21,5", german), 21.5f);
    // The point is the group separator in German, and it is refused here instead of being read as
    // 215.
    EXPECT_EQ(FloatFieldValue("21.5", german), 0.0f);
    const QLocale korean(QLocale::Korean, QLocale::SouthKorea);
    EXPECT_EQ(FloatFieldValue("21.5", korean), 21.5f);
}

// --- hex dump -----------------------------------------------------------------------------

TEST(PacketDump, HexDumpFormat)
{
    const std::uint8_t bytes[] = {0x00, 0x0A, 0xFF, 0x10};
    // Upper-case digits, with a comma behind the last byte as well.
    EXPECT_EQ(HexDump(bytes, 4), "00,0A,FF,10,");
    EXPECT_EQ(HexDump(bytes, 0), "");
    EXPECT_EQ(HexDump(QByteArray("\x01\x02", 2)), "01,02,");
    // 140 bytes at three characters each.
    EXPECT_EQ(HexDump(BuildAdd(SampleAddFields())).size(), 420);
}

// --- replies ------------------------------------------------------------------------------

Bytes Reply(std::size_t n, std::uint32_t type, std::uint32_t lastWord = 0)
{
    Bytes b(n, 0);
    // Below eight bytes there is no room for a type, so the buffer stays all zeros and the type
    // argument has no effect.
    if (n >= 8)
        for (int i = 0; i < 4; ++i)
            b[4 + i] = static_cast<std::uint8_t>(type >> (8 * i));
    // From 12 bytes on, the last word lies clear of the type in bytes 4 to 7. In shorter replies
    // it would overwrite part of the type, so it is left out.
    if (n >= 12 && lastWord)
        for (int i = 0; i < 4; ++i)
            b[n - 4 + i] = static_cast<std::uint8_t>(lastWord >> (8 * i));
    return b;
}

// The rows fix which rule wins where several apply: errors come first, then login and keep-alive
// answers, then MSG_ADD_ACK or a length divisible by 32, and the two request answers last. That is
// why MSG_REQ_ACK is a request answer at 36 bytes and a registration answer at 32.
TEST(PacketReply, ClassificationTable)
{
    // The first four members describe the buffer and the login state, and the last three the
    // expected result. The count is the length divided by 32, rounded down, so 40 bytes give 1 and
    // 16 bytes give 0.
    struct Case {
        std::size_t n;
        std::uint32_t type;
        std::uint32_t last;
        bool bound;
        ReplyKind kind;
        std::uint32_t errCode;
        int addCount;
    } cases[] = {
        {7, MSG_ERROR, 0, false, ReplyKind::Unknown, 0, 0},       // too short for a type
        {7, 0, 0, false, ReplyKind::Unknown, 0, 0},
        {8, MSG_ERROR, 0, false, ReplyKind::Error, 0x39002710, 0},  // the code overlaps the type
        {8, MSG_BIND_ACK, 0, false, ReplyKind::LoginAccepted, 0, 0},
        {16, MSG_ADD_ACK, 0, true, ReplyKind::AddAnswered, 0, 0},
        {16, 0, 0, true, ReplyKind::Unknown, 0, 0},
        {32, 0, 0, false, ReplyKind::LoginAccepted, 0, 0},
        {32, 0, 0, true, ReplyKind::AliveAnswered, 0, 0},
        {32, MSG_BIND_ACK, 0, true, ReplyKind::LoginAccepted, 0, 0},
        {32, MSG_ALIVE_ACK, 0, false, ReplyKind::AliveAnswered, 0, 0},
        {32, MSG_ADD_ACK, 0, true, ReplyKind::AddAnswered, 0, 1},
        {32, MSG_REQ_ACK, 0, true, ReplyKind::AddAnswered, 0, 1},  // length rule first
        {32, MSG_REQ_MULTI_ACK, 0, true, ReplyKind::AddAnswered, 0, 1},
        {32, MSG_ERROR, 1, true, ReplyKind::Error, 1, 0},
        {36, MSG_REQ_ACK, 0, true, ReplyKind::ReqAnswered, 0, 0},
        {36, MSG_REQ_MULTI_ACK, 0, true, ReplyKind::ReqMultiAnswered, 0, 0},
        {36, 0, 0, false, ReplyKind::Unknown, 0, 0},
        {40, MSG_ADD_ACK, 0, true, ReplyKind::AddAnswered, 0, 1},
        {40, MSG_ERROR, 2, true, ReplyKind::Error, 2, 0},
        {40, MSG_ERROR, 3, false, ReplyKind::Error, 3, 0},
        {40, MSG_ERROR, 5, true, ReplyKind::Error, 5, 0},
        {64, 0, 0, false, ReplyKind::AddAnswered, 0, 2},
        {64, 0, 0, true, ReplyKind::AddAnswered, 0, 2},
        {64, MSG_ALIVE_ACK, 0, true, ReplyKind::AliveAnswered, 0, 0},
        {96, MSG_ADD_ACK, 0, true, ReplyKind::AddAnswered, 0, 3},
        {96, MSG_REQ_ACK, 0, true, ReplyKind::AddAnswered, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " type=" << std::hex << c.type << " bound=" << c.bound);
        const Bytes b = Reply(c.n, c.type, c.last);
        const ReplyInfo info = ClassifyReply(b.data(), b.size(), c.bound);
        EXPECT_EQ(info.kind, c.kind);
        // A buffer too short for a type reports 0, whatever type the row names.
        EXPECT_EQ(info.type, c.n >= 8 ? c.type : 0u);
        EXPECT_EQ(info.errCode, c.errCode);
        EXPECT_EQ(info.addCount, c.addCount);
    }
}

TEST(PacketReply, ErrorCodeIsTheLastFourBytesWhereverTheChunkEnds)
{
    // The last four bytes of 40 are 36 to 39, and the lowest one comes first.
    Bytes b = Reply(40, MSG_ERROR);
    b[36] = 0x02;
    EXPECT_EQ(ClassifyReply(b.data(), b.size(), true).errCode, 2u);
    // 13 is not a multiple of four, so the code does not lie on a word boundary.
    b = Reply(13, MSG_ERROR);
    b[9] = 0x01;  // bytes 9..12
    EXPECT_EQ(ClassifyReply(b.data(), b.size(), true).errCode, 1u);
}

// --- reply scanning: one read event takes a large buffer, which may hold many replies ---

Bytes Repeat(const Bytes& one, int times)
{
    // Starts from an empty buffer, so zero repetitions give an empty chunk.
    Bytes out;
    for (int i = 0; i < times; ++i)
        out = out + one;
    return out;
}

// A chunk that is one reply is never cut: its one part is exactly ClassifyReply's.
TEST(PacketReplyScan, AChunkOfOneReplyKeepsItsClassification)
{
    // The rows cover lengths with and without room for a type, typed and untyped. The untyped 64
    // bytes are one part that counts two answers. 1025 is not divisible by 32, so that buffer is
    // of unknown kind, yet it too comes back as a single part.
    const struct {
        std::size_t n;
        std::uint32_t type, last;
    } replies[] = {
        {5, 0, 0},           {8, MSG_ERROR, 0},    {16, MSG_ADD_ACK, 0},     {32, 0, 0},
        {32, MSG_BIND_ACK, 0}, {32, MSG_ALIVE_ACK, 0}, {32, MSG_REQ_ACK, 0},  {32, MSG_ERROR, 1},
        {36, MSG_REQ_ACK, 0}, {36, MSG_REQ_MULTI_ACK, 0}, {40, MSG_ADD_ACK, 0}, {40, MSG_ERROR, 2},
        {64, 0, 0},          {64, MSG_ALIVE_ACK, 0}, {64, MSG_ERROR, 3},      {1025, 0, 0},
    };
    for (const auto& r : replies) {
        for (bool bound : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n=" << r.n << " type=" << std::hex << r.type << " bound=" << bound);
            const Bytes b = Reply(r.n, r.type, r.last);
            const std::vector<ReplyPart> parts = ScanReplies(b.data(), b.size(), bound);
            // Stops the test here when the count is wrong, since the lines below read the first
            // part.
            ASSERT_EQ(parts.size(), 1u);
            const ReplyInfo whole = ClassifyReply(b.data(), b.size(), bound);
            EXPECT_EQ(parts[0].offset, 0u);
            EXPECT_EQ(parts[0].length, r.n);
            EXPECT_EQ(parts[0].info.kind, whole.kind);
            EXPECT_EQ(parts[0].info.type, whole.type);
            EXPECT_EQ(parts[0].info.errCode, whole.errCode);
            EXPECT_EQ(parts[0].info.addCount, whole.addCount);
        }
    }
    // No bytes give no parts, and a null pointer is accepted together with a length of 0.
    EXPECT_TRUE(ScanReplies(nullptr, 0, false).empty());
}

// A reply as a server frames it: the magic, the type and nBodyLen = size - 28.
Bytes Framed(std::size_t n, std::uint32_t type, std::uint32_t lastWord = 0)
{
    // n must be at least the header size, or the subtraction below would wrap around. The first 12
    // bytes are then overwritten; the last word lies beyond them and is kept. For 36 bytes the
    // stated body length is 8.
    Bytes b = Reply(n, type, lastWord);
    const std::uint32_t words[] = {PACKET_MAGIC, type, static_cast<std::uint32_t>(n - PACKET_HEADER_SIZE)};
    for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 4; ++i)
            b[4 * w + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
    return b;
}

TEST(PacketReplyScan, BurstsOfAnswersAndErrorsAmongThem)
{
    // These samples have neither the magic nor a body length, so no header says where they end. In
    // the rows built from them each part starts at a multiple of 32.
    const Bytes add = Reply(32, MSG_ADD_ACK);
    const Bytes zero = Reply(32, 0);
    const Bytes alive = Reply(32, MSG_ALIVE_ACK);
    // What one part should be. The offset is left out because the loop below adds it up from the
    // lengths.
    struct Part {
        ReplyKind kind;
        std::size_t length;
        std::uint32_t errCode;
        int addCount;
    };
    // The login state is given once for the whole chunk. A single untyped answer in front of an
    // error is read as a keep-alive answer when logged in, while two in a row are a batch of two
    // registration answers. The row with a full read buffer expects one part of REPLY_READ_CHUNK
    // bytes, which needs that size to be a multiple of 32.
    const struct Case {
        const char* what;
        Bytes chunk;
        bool bound;
        std::vector<Part> parts;
    } cases[] = {
        {"60 typed answers: one batch", Repeat(add, 60), true, {{ReplyKind::AddAnswered, 1920, 0, 60}}},
        {"60 untyped answers: one batch", Repeat(zero, 60), true, {{ReplyKind::AddAnswered, 1920, 0, 60}}},
        {"a full read buffer of answers", Repeat(add, REPLY_READ_CHUNK / 32), true,
         {{ReplyKind::AddAnswered, REPLY_READ_CHUNK, 0, int(REPLY_READ_CHUNK / 32)}}},
        {"answers, then an error", Repeat(add, 3) + Reply(32, MSG_ERROR, 2), true,
         {{ReplyKind::AddAnswered, 96, 0, 3}, {ReplyKind::Error, 32, 2, 0}}},
        {"one answer, then an error", add + Reply(32, MSG_ERROR, 1), true,
         {{ReplyKind::AddAnswered, 32, 0, 1}, {ReplyKind::Error, 32, 1, 0}}},
        {"untyped answers, then a 40-byte error at the end", Repeat(zero, 2) + Reply(40, MSG_ERROR, 2), true,
         {{ReplyKind::AddAnswered, 64, 0, 2}, {ReplyKind::Error, 40, 2, 0}}},
        {"a keep-alive answer before the error", zero + Reply(32, MSG_ERROR, 5), true,
         {{ReplyKind::AliveAnswered, 32, 0, 0}, {ReplyKind::Error, 32, 5, 0}}},
        {"an error, then answers", Reply(32, MSG_ERROR, 5) + Repeat(add, 2), true,
         {{ReplyKind::Error, 32, 5, 0}, {ReplyKind::AddAnswered, 64, 0, 2}}},
        {"errors and answers mixed",
         Repeat(add, 2) + Reply(32, MSG_ERROR, 2) + Reply(32, MSG_ALIVE_ACK) + Reply(32, MSG_ERROR, 1), true,
         {{ReplyKind::AddAnswered, 64, 0, 2},
          {ReplyKind::Error, 32, 2, 0},
          {ReplyKind::AliveAnswered, 32, 0, 0},
          {ReplyKind::Error, 32, 1, 0}}},
        {"a refused login, then an accepted one", Reply(32, MSG_ERROR, 2) + Reply(32, MSG_BIND_ACK), true,
         {{ReplyKind::Error, 32, 2, 0}, {ReplyKind::LoginAccepted, 32, 0, 0}}},
        // Untyped bytes after an error cannot be told from the error's own tail.
        {"an error followed by untyped bytes stays one error", Reply(32, MSG_ERROR, 2) + Reply(32, 0, 7), true,
         {{ReplyKind::Error, 64, 7, 0}}},
        // Where the answer type changes, each answer is its own, with its own count.
        {"a registration's answer, then a keep-alive's", add + alive, true,
         {{ReplyKind::AddAnswered, 32, 0, 1}, {ReplyKind::AliveAnswered, 32, 0, 0}}},
        {"a keep-alive's answer amid registrations'", Repeat(add, 2) + alive + Repeat(add, 3), true,
         {{ReplyKind::AddAnswered, 64, 0, 2}, {ReplyKind::AliveAnswered, 32, 0, 0}, {ReplyKind::AddAnswered, 96, 0, 3}}},
        {"untyped answers, then a typed one", Repeat(zero, 2) + alive, true,
         {{ReplyKind::AddAnswered, 64, 0, 2}, {ReplyKind::AliveAnswered, 32, 0, 0}}},
        {"a login acceptance, then a keep-alive's answer", Reply(32, MSG_BIND_ACK) + alive, false,
         {{ReplyKind::LoginAccepted, 32, 0, 0}, {ReplyKind::AliveAnswered, 32, 0, 0}}},
        // Answers that are not 32 bytes long are cut where their headers say they end.
        {"an information answer, then a keep-alive's", Framed(36, MSG_REQ_ACK) + Framed(32, MSG_ALIVE_ACK), true,
         {{ReplyKind::ReqAnswered, 36, 0, 0}, {ReplyKind::AliveAnswered, 32, 0, 0}}},
        {"a multiple information answer, then an error", Framed(40, MSG_REQ_MULTI_ACK) + Framed(32, MSG_ERROR, 4), true,
         {{ReplyKind::ReqMultiAnswered, 40, 0, 0}, {ReplyKind::Error, 32, 4, 0}}},
        {"framed registration answers stay one batch", Repeat(Framed(32, MSG_ADD_ACK), 4), true,
         {{ReplyKind::AddAnswered, 128, 0, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<ReplyPart> parts = ScanReplies(c.chunk.data(), c.chunk.size(), c.bound);
        // The loop reads both lists by the same index, so a different count has to stop the test
        // first.
        ASSERT_EQ(parts.size(), c.parts.size());
        std::size_t offset = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            SCOPED_TRACE(i);
            // Each part must begin where the one before it ended, with no gap and no overlap.
            EXPECT_EQ(parts[i].offset, offset);
            EXPECT_EQ(parts[i].length, c.parts[i].length);
            EXPECT_EQ(parts[i].info.kind, c.parts[i].kind);
            EXPECT_EQ(parts[i].info.errCode, c.parts[i].errCode);
            EXPECT_EQ(parts[i].info.addCount, c.parts[i].addCount);
            offset += parts[i].length;
        }
        // The parts together must cover the chunk to its end, so no received byte is dropped.
        EXPECT_EQ(offset, c.chunk.size());
    }
}

// Where a read ends inside a reply, what has only begun waits for its rest; anything the
// relay cannot wait for is judged at once.
TEST(PacketReplyScan, IncompleteTailIsTheBeginningOfAReplyOnly)
{
    const Bytes bind = Framed(32, MSG_BIND_ACK);
    const Bytes req = Framed(36, MSG_REQ_ACK);
    const Bytes zero = Reply(32, 0);
    // The first n bytes of a buffer; n must not be larger than the buffer.
    auto left = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
    // The tail is the number of bytes at the end that should wait for the next read. Whole replies
    // in front do not count: 32 complete bytes and 20 of the next give 20. Even one byte waits if
    // it could start the magic, and zeros wait while they are fewer than 32. In the row with a
    // body beyond the largest, 0x20 in byte 9 adds 8192 to the length of 4.
    const struct {
        const char* what;
        Bytes bytes;
        std::size_t tail;
    } rows[] = {
        {"nothing", {}, 0},
        {"a whole framed answer", bind, 0},
        {"framed answers of 36 and 32 bytes", req + bind, 0},
        {"the first byte of the magic", left(bind, 1), 1},
        {"the magic and part of a type", left(bind, 6), 6},
        {"shorter than the header", left(bind, 10), 10},
        {"a header, the body not yet", left(bind, 28), 28},
        {"a whole answer, then a beginning", bind + left(req, 20), 20},
        {"untyped zero bytes, not yet 32", left(zero, 16), 16},
        {"an untyped answer and half of the next", zero + left(zero, 16), 16},
        {"an untyped answer, then a framed beginning", zero + left(bind, 3), 3},
        // Judged at once: not the beginning of anything the relay knows.
        {"other bytes", Bytes{1, 2, 3, 4, 5}, 0},
        {"a magic with an unknown type", left(Framed(32, 0x11111111), 8), 0},
        {"a body beyond the largest", [&] { Bytes b = Framed(32, MSG_ADD_ACK); b[9] = 0x20; return left(b, 20); }(), 0},
        {"zero bytes after a framed answer are its tail, not an answer", Framed(28, MSG_ADD_ACK) + left(zero, 4), 0},
        {"a whole reply of a header with a body length of 0", Reply(96, MSG_ADD_ACK), 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(IncompleteReplyTail(r.bytes.data(), r.bytes.size()), r.tail) << r.what;
    // The full length comes from the header: 28 bytes plus the stated body of 8.
    EXPECT_EQ(ReplyHeaderLength(req.data(), req.size()), 36u);
    // Without the magic the header gives no length, and the result is 0.
    EXPECT_EQ(ReplyHeaderLength(zero.data(), zero.size()), 0u);
}

TEST(PacketReply, ErrorMeanings)
{
    // The Korean texts say that the ID does not match, that the password does not match, and that
    // the field already exists.
    EXPECT_EQ(ErrorMeaning(1), QStringLiteral("아이디 불일치"));
    EXPECT_EQ(ErrorMeaning(2), QStringLiteral("비밀번호 불일치"));
    EXPECT_EQ(ErrorMeaning(3), QStringLiteral("해당 필드 존재"));
    // This text means not logged in, or another error. Code 0 gets it as well, so it serves for a
    // code without a meaning of its own.
    EXPECT_EQ(ErrorMeaning(5), QStringLiteral("로그인 미수행 상태 또는 기타 오류"));
    EXPECT_EQ(ErrorMeaning(0), QStringLiteral("로그인 미수행 상태 또는 기타 오류"));
}

// --- decoder ------------------------------------------------------------------------------

TEST(PacketDecode, RoundTripOfEveryRequest)
{
    // The password is four hex digits, so it is stored as the two bytes A1 and B2 with 38 zeros
    // behind them.
    const BindPacket bind = BuildBind("relay01", "A1B2");
    DecodedPacket d = DecodePacket(bind.data(), bind.size());
    EXPECT_TRUE(d.valid) << d.problem.toStdString();
    EXPECT_EQ(d.typeName, "MSG_BIND");
    EXPECT_EQ(d.loginId, "relay01");
    EXPECT_EQ(d.passwordBytes, QByteArray("\xA1\xB2", 2) + QByteArray(38, '\0'));
    const QString bindText = DescribePacket(d);
    // The password appears as a byte count alone, and that count is the field's size, not the
    // password's length.
    EXPECT_EQ(bindText, "MSG_BIND ID=\"relay01\" PW=<40 bytes>");

    const AddPacket add = BuildAdd(SampleAddFields());
    d = DecodePacket(add.data(), add.size());
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.nArea, 1);
    EXPECT_EQ(d.szDataTime, "2023-06-15 17:09:09");
    EXPECT_EQ(d.szStationName, QStringLiteral("202동").toUtf8());
    EXPECT_EQ(d.nPm10Value, 26);
    EXPECT_EQ(d.fCtValue, 21.5f);
    // Floats are written without needless decimals, so 40 has no point. The station name is shown
    // as readable UTF-8.
    EXPECT_EQ(DescribePacket(d),
              QStringLiteral("MSG_ADD nArea=1 szDataTime=\"2023-06-15 17:09:09\" szMangName=\"0\" szDataTerm=\"0\" "
                             "szStationName=\"202동\" nPm10Value=26 nPm25Value=12 fCtValue=21.5 fRhValue=40 "
                             "fO3Value=0 fNo2Value=0 fUvValue=0"));

    const AlivePacket alive = BuildAlive();
    EXPECT_EQ(DescribePacket(DecodePacket(alive.data(), alive.size())), "MSG_ALIVE");
    const ReqPacket req = BuildReq("-5");
    EXPECT_EQ(DescribePacket(DecodePacket(req.data(), req.size())), "MSG_REQ nAreaReq=-5");
    // $10 is hexadecimal, so the decoded area is 16.
    const ReqMultiPacket multi = BuildReqMulti("$10");
    EXPECT_EQ(DescribePacket(DecodePacket(multi.data(), multi.size())), "MSG_REQ_MULTI nAreaReq=16 nReserved=0");
}

TEST(PacketDecode, DescribeNeverShowsThePassword)
{
    // The second text is "topsecret" written in hex digits, so both packets carry the same
    // password bytes, once stored as text and once decoded.
    for (const QString& pw : {QStringLiteral("topsecret"), QStringLiteral("746F70736563726574")}) {
        const BindPacket bind = BuildBind("relay", pw);
        const QString text = DescribePacket(DecodePacket(bind.data(), bind.size()));
        EXPECT_FALSE(text.contains("topsecret")) << text.toStdString();
        // 74,6F is how the first two password bytes would look in a hex dump.
        EXPECT_FALSE(text.contains("74,6F")) << text.toStdString();
        // Also when the packet is cut short inside the password.
        const QString cut = DescribePacket(DecodePacket(bind.data(), 100));
        EXPECT_FALSE(cut.contains("tops")) << cut.toStdString();
        // The password starts at 92, so 100 bytes hold eight of it, and the count names the bytes
        // present.
        EXPECT_TRUE(cut.contains("PW=<8 bytes>")) << cut.toStdString();
    }
}

TEST(PacketDecode, InvalidBuffers)
{
    // The rows damage one property at a time, so each problem text can be tied to its cause.
    const AddPacket add = BuildAdd(SampleAddFields());
    struct Case {
        const char* name;
        Bytes bytes;
        QString problemPart;
    };
    Bytes badMagic = ToBytes(add);
    badMagic[0] = 0;
    Bytes unknownType = ToBytes(BuildReq("1"));
    unknownType[4] = 0xB5;  // an answer type, not a request
    Bytes wrongBodyLen = ToBytes(BuildReq("1"));
    // The packet still has 32 bytes, which calls for a body length of 4.
    wrongBodyLen[8] = 8;
    Bytes longer = ToBytes(BuildReq("1"));
    // One byte too many is refused as well: the size must match the type exactly.
    longer.push_back(0);
    const Case cases[] = {
        {"empty", {}, "shorter than the header"},
        {"short", Bytes(add.begin(), add.begin() + 27), "shorter than the header"},
        {"bad magic", badMagic, "bad magic"},
        {"answer type", unknownType, "not a request type: MSG_REQ_ACK"},
        {"cut add", Bytes(add.begin(), add.begin() + 100), "size 100, MSG_ADD has 140"},
        {"longer req", longer, "size 33"},
        {"wrong body length", wrongBodyLen, "nBodyLen 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the empty row the pointer may be null, together with a length of 0.
        const DecodedPacket d = DecodePacket(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(d.valid);
        // A part of the text is enough, so the wording around it may change.
        EXPECT_TRUE(d.problem.contains(c.problemPart)) << d.problem.toStdString();
        EXPECT_TRUE(DescribePacket(d).startsWith("INVALID (")) << DescribePacket(d).toStdString();
    }
    // A cut registration still shows what it holds; fields beyond the end read as 0.
    const DecodedPacket cut = DecodePacket(add.data(), 95);
    EXPECT_EQ(cut.nArea, 1);
    // The name starts at 92, so 95 bytes hold its three digits and nothing of the syllable behind
    // them.
    EXPECT_EQ(cut.szStationName, "202");
    EXPECT_EQ(cut.nPm10Value, 0);
    Bytes unknown(40, 0);
    // The magic is right but the type is unknown, so its name falls back to eight hex digits.
    unknown[0] = 0x78, unknown[1] = 0x56, unknown[2] = 0x34, unknown[3] = 0x12, unknown[4] = 0xAB;
    EXPECT_EQ(DecodePacket(unknown.data(), unknown.size()).typeName, "0x000000AB");
}

TEST(PacketDecode, UnprintableTextIsEscaped)
{
    AddFields f = SampleAddFields();
    // The time text is stored as one byte per character, so U+00E9 becomes the single byte E9.
    f.szDataTime = QString("a\"b") + QChar(0x01) + QChar(0xE9);
    const AddPacket p = BuildAdd(f);
    const QString text = DescribePacket(DecodePacket(p.data(), p.size()));
    // A quote gets a backslash, and bytes outside printable ASCII become \x with two upper-case
    // digits. This keeps the end of the quoted text clear.
    EXPECT_TRUE(text.contains("szDataTime=\"a\\\"b\\x01\\xE9\"")) << text.toStdString();
}

} // namespace
