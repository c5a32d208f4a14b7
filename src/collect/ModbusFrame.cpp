/*
 * Builds the 12-byte MODBUS TCP request for a station's three registers and turns the collector's
 * answer into two readings. Nothing here touches the socket or keeps state: the caller gets a
 * start address, builds the frame, sends it, has the first 9 bytes checked, and decodes once the
 * rest has arrived. Whatever cannot be used is thrown as an Error, which ends that station's read.
 */
#include "collect/ModbusFrame.h"

#include "config/TextNumber.h"
#include "platform/Error.h"

namespace {

constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kExceptionBit = 0x80;
constexpr int kRegisterCount = 3;
// The last start whose three registers still fit: 65533, 65534 and 65535.
constexpr std::int64_t kLastStartAddress = 0xFFFF - (kRegisterCount - 1);  // 65533

QString Hex2(std::uint8_t b)
{
    return QStringLiteral("0x") + QString::number(b, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

}  // namespace

std::int64_t ModbusStartAddress(bool autoChk, std::int32_t stationId, const QString& miseAddressText)
{
    // Each station owns three registers in a row: id 1 starts at 0, id 2 at 3. The product is
    // 64-bit, so a huge id reaches the range check unwrapped.
    if (autoChk)
        return static_cast<std::int64_t>(stationId) * 3 - 3;
    return ParseIntText(miseAddressText).value_or(1);
}

QByteArray BuildReadHoldingRequest(std::int64_t startAddress)
{
    // Checked before the narrowing below, which would otherwise wrap to another station's
    // registers. Id 0 gives -3 and is refused; id 21845 gives 65532 and passes.
    if (startAddress < 0 || startAddress > kLastStartAddress) {
        throw Error(QStringLiteral("MODBUS start address out of range: %1 (0..%2)")
                        .arg(startAddress)
                        .arg(kLastStartAddress));
    }
    const auto address = static_cast<std::uint16_t>(startAddress);
    QByteArray frame(kModbusRequestSize, '\0');
    frame[0] = 0x00;  // transaction 1
    frame[1] = 0x01;
    frame[2] = 0x00;  // protocol 0
    frame[3] = 0x00;
    frame[4] = 0x00;  // length of what follows
    frame[5] = 0x06;
    frame[6] = 0x01;  // unit
    frame[7] = static_cast<char>(kReadHoldingRegisters);
    // High byte first: 300 (0x012C) goes out as 0x01, 0x2C.
    frame[8] = static_cast<char>(address >> 8);
    frame[9] = static_cast<char>(address & 0xFF);
    frame[10] = 0x00;
    frame[11] = static_cast<char>(kRegisterCount);
    return frame;
}

QString ModbusExceptionText(std::uint8_t code)
{
    const char* meaning = nullptr;
    switch (code) {
    case 1: meaning = "illegal function"; break;
    case 2: meaning = "illegal data address"; break;
    case 3: meaning = "illegal data value"; break;
    case 4: meaning = "server device failure"; break;
    case 5: meaning = "acknowledge"; break;
    case 6: meaning = "server device busy"; break;
    case 8: meaning = "memory parity error"; break;
    case 10: meaning = "gateway path unavailable"; break;
    case 11: meaning = "gateway target failed to respond"; break;
    default: meaning = "unknown"; break;
    }
    return QStringLiteral("%1 (%2)").arg(code).arg(QLatin1String(meaning));
}

void CheckModbusAnswerHead(const QByteArray& head)
{
    if (head.size() < kModbusAnswerHeadSize) {
        throw Error(QStringLiteral("MODBUS answer too short: %1 bytes (%2 expected)")
                        .arg(head.size())
                        .arg(kModbusAnswerHeadSize));
    }
    const auto function = static_cast<std::uint8_t>(head[7]);
    const auto countOrCode = static_cast<std::uint8_t>(head[8]);
    // Tested before the plain comparison: a refused read comes back as 0x83, and only here is byte
    // 8 an exception code rather than a byte count.
    if (function & kExceptionBit) {
        throw Error(QStringLiteral("MODBUS exception answer: function %1, exception code %2")
                        .arg(Hex2(function), ModbusExceptionText(countOrCode)));
    }
    if (function != kReadHoldingRegisters) {
        throw Error(QStringLiteral("MODBUS answer with function code %1 (expected 0x03)").arg(Hex2(function)));
    }
    if (countOrCode != 2 * kRegisterCount) {
        throw Error(QStringLiteral("MODBUS answer with byte count %1 (expected %2)")
                        .arg(countOrCode)
                        .arg(2 * kRegisterCount));
    }
}

ModbusReading ModbusReadingFromAnswer(const QByteArray& answer15)
{
    if (answer15.size() < kModbusAnswerSize) {
        throw Error(QStringLiteral("MODBUS answer too short: %1 bytes (%2 expected)")
                        .arg(answer15.size())
                        .arg(kModbusAnswerSize));
    }
    ModbusReading reading;
    // Data starts at byte 9, two bytes a register, so 14 and 12 are the low bytes of the third and
    // second registers. The cast keeps 200 from becoming -56 where char is signed.
    reading.pm10 = static_cast<std::uint8_t>(answer15[14]);
    reading.pm25 = static_cast<std::uint8_t>(answer15[12]);
    return reading;
}
