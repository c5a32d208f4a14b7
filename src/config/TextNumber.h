#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// The integer text rule shared by the packet fields, the settings file and the digit
// boxes: leading spaces, an optional sign, then decimal digits within the signed 32-bit
// range, or a hexadecimal number after $, x, X, 0x or 0X whose value fits in 32 bits (its
// bit pattern is the value). Nothing may follow the number. Anything else is no number.
std::optional<std::int32_t> ParseIntText(const QString& text);

// Whether every character is an ASCII digit 0-9 (true for an empty text): the digit
// boxes' input and the log day folders' dates. Other scripts' digits do not count.
inline bool AllAsciiDigits(QStringView text)
{
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

inline std::int32_t IntTextOr(const QString& text, std::int32_t fallback)
{
    return ParseIntText(text).value_or(fallback);
}
