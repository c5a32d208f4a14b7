#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

// MODBUS TCP Read Holding Registers for one station: pure frame builders and readers.

inline constexpr int kModbusRequestSize = 12;
inline constexpr int kModbusAnswerSize = 15;
// The part of the answer that tells a normal answer from an exception answer: MBAP
// header (7), function code, byte count or exception code.
inline constexpr int kModbusAnswerHeadSize = 9;

// Starting address of a read: (id * 3) - 3 with automatic operation on, else the number in
// the miseAddress box (1 when it is no number), unchanged.
std::int64_t ModbusStartAddress(bool autoChk, std::int32_t stationId, const QString& miseAddressText);

// The 12-byte request: transaction 1, protocol 0, length 6, unit 1, function 3, the whole
// 16-bit starting address (high byte first), quantity 3. Throws Error when the address is
// outside 0..65533 (the three registers must fit).
QByteArray BuildReadHoldingRequest(std::int64_t startAddress);

// Checks the first 9 answer bytes. Throws Error naming the exception code and its meaning
// for an exception answer (function code with its high bit set), or naming what did not
// match for a function code other than 3 or a byte count other than 6. The transaction
// and unit identifiers are not checked.
void CheckModbusAnswerHead(const QByteArray& head);

// "1 (illegal function)", ... for an exception code.
QString ModbusExceptionText(std::uint8_t code);

struct ModbusReading {
    int pm10 = 0;  // low byte of the register at A + 2 (answer byte 14)
    int pm25 = 0;  // low byte of the register at A + 1 (answer byte 12)
};
ModbusReading ModbusReadingFromAnswer(const QByteArray& answer15);
