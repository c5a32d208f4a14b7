#pragma once

#include <QString>
#include <QStringList>

// Parts of a SensorData text at every "/": empty parts count, a trailing one included;
// the empty text gives no parts.
inline QStringList SplitSensorData(const QString& text)
{
    if (text.isEmpty())
        return {};
    return text.split(QLatin1Char('/'), Qt::KeepEmptyParts);
}
