#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Parts of a SensorData text at every "/": empty parts count, a trailing one included;
// the empty text gives no parts.
inline QStringList SplitSensorData(const QString& text)
{
    if (text.isEmpty())
        return {};
    return text.split(QLatin1Char('/'), Qt::KeepEmptyParts);
}

// What a SensorData text gives the registration fields: its first four parts as they are
// (PM10, PM2.5, temperature, humidity).
struct SensorReading {
    QString pm10, pm25, ct, rh;
};

// None when the text has fewer than four parts: registering then would send the previous
// station's values under this station's number.
inline std::optional<SensorReading> ReadingFromSensorData(const QString& text)
{
    const QStringList parts = SplitSensorData(text);
    if (parts.size() < 4)
        return std::nullopt;
    return SensorReading{parts[0], parts[1], parts[2], parts[3]};
}
