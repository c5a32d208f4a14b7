#pragma once

#include <QFile>
#include <QJsonObject>
#include <QString>

// The record file: one compact JSON object per line, flushed line by line so that a test
// reading the file sees every event as soon as it happened. Adds "time" to every line.
class SimRecorder {
public:
    // Appends to path; an empty path records nothing.
    bool Open(const QString& path, QString* error);
    void Write(QJsonObject line);

private:
    QFile file_;
};
