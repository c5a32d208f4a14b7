/*
 * Checks the MODBUS/TCP frame functions against frames written out as hex text. The cases follow
 * one exchange: a station number or typed text becomes a start address, the address becomes a
 * 12-byte read request, the first nine bytes of the answer are judged, and the whole answer yields
 * two readings. Hex turns table text into bytes, and ErrorOf turns a thrown Error into its
 * message, so a table row can state either an outcome or a piece of the expected message.
 */
#include "collect/ModbusFrame.h"
#include "platform/Error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

// fromHex skips characters that are not hex digits instead of failing, so a slip in a table row
// gives a different frame, not an error.
QByteArray Hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Returns a marker text when nothing was thrown, so a test that expects an error fails on the text
// comparison. Exceptions of other types pass through to the test framework.
QString ErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& e) {
        return e.Message();
    }
    return QStringLiteral("<no error>");
}

}  // namespace

TEST(ModbusFrame, RequestCarriesTheWholeStartAddressHighByteFirst)
{
    struct Case {
        std::int64_t address;
        const char* request;
    };
    // 258 is 0x0102, two different non-zero bytes, so a swapped or dropped high byte shows. 65533
    // is the last start at which three registers still fit, the third being 65535.
    const Case cases[] = {
        {0, "00 01 00 00 00 06 01 03 00 00 00 03"},
        {9, "00 01 00 00 00 06 01 03 00 09 00 03"},
        {255, "00 01 00 00 00 06 01 03 00 FF 00 03"},
        {258, "00 01 00 00 00 06 01 03 01 02 00 03"},
        {65533, "00 01 00 00 00 06 01 03 FF FD 00 03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const QByteArray request = BuildReadHoldingRequest(c.address);
        EXPECT_EQ(request.size(), kModbusRequestSize);
        // Both sides are compared as spaced upper-case hex so that a failure prints readable
        // bytes.
        EXPECT_EQ(request.toHex(' ').toUpper(), Hex(c.request).toHex(' ').toUpper());
    }
}

TEST(ModbusFrame, StartAddressOutsideTheRegisterSpaceIsAnError)
{
    // 65534 is refused because its third register would be 65536. The last value, 6442450938, is
    // the start address of station 2147483647.
    for (std::int64_t address : {std::int64_t{-1}, std::int64_t{-3}, std::int64_t{65534}, std::int64_t{65536},
                                 std::int64_t{3} * 2147483647 - 3}) {
        SCOPED_TRACE(address);
        const QString message = ErrorOf([&] { BuildReadHoldingRequest(address); });
        EXPECT_THAT(message.toStdString(), HasSubstr("MODBUS start address out of range"));
        // The full 64-bit number must appear, which it would not if the address were narrowed
        // before the message is built.
        EXPECT_THAT(message.toStdString(), HasSubstr(QString::number(address).toStdString()));
    }
}

TEST(ModbusFrame, StartAddressFollowsAutomaticOperationOrTheAddressBox)
{
    // Automatic operation: three registers per station from 0, in 64 bits so that large or
    // negative station numbers reach the range check instead of wrapping.
    EXPECT_EQ(ModbusStartAddress(true, 1, QStringLiteral("55")), 0);
    // Station n starts at 3n - 3: 4 gives 9, and 87 gives 258.
    EXPECT_EQ(ModbusStartAddress(true, 4, QString()), 9);
    EXPECT_EQ(ModbusStartAddress(true, 87, QString()), 258);
    EXPECT_EQ(ModbusStartAddress(true, 2147483647, QString()), std::int64_t{2147483647} * 3 - 3);
    EXPECT_EQ(ModbusStartAddress(true, 0, QString()), -3);

    // By hand: the box's number as it stands, 1 when it holds no number.
    struct Case {
        const char* text;
        std::int64_t address;
    };
    // A leading space and the $ mark for hexadecimal are accepted, while "12x" is no number as a
    // whole and gives 1. -5 passes through here; refusing negative addresses is left to
    // BuildReadHoldingRequest.
    const Case cases[] = {
        {"1", 1}, {"9", 9}, {"258", 258}, {"", 1}, {"abc", 1}, {"12x", 1}, {" 7", 7}, {"$10", 16}, {"-5", -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Station 87 alone would give 258, so taking the station instead of the text shows in the
        // other rows.
        EXPECT_EQ(ModbusStartAddress(false, 87, QString::fromUtf8(c.text)), c.address);
    }
}

TEST(ModbusFrame, AnswerHeadChecks)
{
    struct Case {
        const char* head;
        const char* error;  // nullptr: accepted
    };
    // In an accepted head the length 9 counts the unit, the function, the byte count and six data
    // bytes. 0x83 is function 3 with the top bit set, followed by the exception code; 0x84 belongs
    // to another function and is reported as such.
    const Case cases[] = {
        {"00 01 00 00 00 09 01 03 06", nullptr},
        // Identifiers are not ours to judge: another transaction or unit still reads.
        {"00 07 00 00 00 09 05 03 06", nullptr},
        {"00 01 00 00 00 03 01 83 02", "exception code 2 (illegal data address)"},
        {"00 01 00 00 00 03 01 83 01", "exception code 1 (illegal function)"},
        {"00 01 00 00 00 03 01 83 0B", "exception code 11 (gateway target failed to respond)"},
        {"00 01 00 00 00 03 01 83 07", "exception code 7 (unknown)"},
        {"00 01 00 00 00 03 01 84 04", "function 0x84"},
        {"00 01 00 00 00 09 01 04 06", "function code 0x04 (expected 0x03)"},
        {"00 01 00 00 00 07 01 03 04", "byte count 4 (expected 6)"},
        {"00 01 00 00 00 09 01 03", "too short: 8 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const QString message = ErrorOf([&] { CheckModbusAnswerHead(Hex(c.head)); });
        if (c.error)
            EXPECT_THAT(message.toStdString(), HasSubstr(c.error));
        else
            EXPECT_EQ(message, QStringLiteral("<no error>"));
    }
}

TEST(ModbusFrame, ExceptionTexts)
{
    const std::pair<int, const char*> known[] = {
        {1, "1 (illegal function)"},         {2, "2 (illegal data address)"},
        {3, "3 (illegal data value)"},       {4, "4 (server device failure)"},
        {5, "5 (acknowledge)"},              {6, "6 (server device busy)"},
        {8, "8 (memory parity error)"},      {10, "10 (gateway path unavailable)"},
        {11, "11 (gateway target failed to respond)"}, {0, "0 (unknown)"},
        {9, "9 (unknown)"},                  {255, "255 (unknown)"},
    };
    // Codes without a text of their own keep their number, in decimal: 0x0B reads as 11.
    for (const auto& [code, text] : known)
        EXPECT_EQ(ModbusExceptionText(static_cast<std::uint8_t>(code)), QString::fromUtf8(text));
}

TEST(ModbusFrame, ReadingTakesTheLowBytesOfTheSecondAndThirdRegister)
{
    // Register data begins at byte 9, so the low bytes of the second and third register are bytes
    // 12 and 14: 0x0F is 15 and 0x19 is 25.
    const ModbusReading sample = ModbusReadingFromAnswer(Hex("00 01 00 00 00 09 01 03 06 00 07 00 0F 00 19"));
    EXPECT_EQ(sample.pm25, 15);
    EXPECT_EQ(sample.pm10, 25);

    // Registers 20 (A + 1) and 300 (A + 2): only the low bytes count.
    const ModbusReading wrapped = ModbusReadingFromAnswer(Hex("00 01 00 00 00 09 01 03 06 FF FF 00 14 01 2C"));
    // 300 is 0x012C, and its low byte 0x2C is 44.
    EXPECT_EQ(wrapped.pm25, 20);
    EXPECT_EQ(wrapped.pm10, 44);

    // Values above 127 must come out unsigned.
    const ModbusReading high = ModbusReadingFromAnswer(Hex("00 01 00 00 00 09 01 03 06 00 00 AB FF CD FE"));
    EXPECT_EQ(high.pm25, 255);
    EXPECT_EQ(high.pm10, 254);

    // 14 bytes, one short of the 15 needed, although the head itself is complete.
    EXPECT_THAT(ErrorOf([] { ModbusReadingFromAnswer(Hex("00 01 00 00 00 09 01 03 06 00 07 00 0F 00")); })
                    .toStdString(),
                HasSubstr("too short"));
}
