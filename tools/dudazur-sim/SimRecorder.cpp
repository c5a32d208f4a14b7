/*
 * Appends events as JSON lines to the file given to Open; with an empty path the file stays closed
 * and Write does nothing.
 */
#include "SimRecorder.h"

#include <QDateTime>
#include <QJsonDocument>

bool SimRecorder::Open(const QString& path, QString* error)
{
    if (path.isEmpty())
        return true;
    file_.setFileName(path);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = file_.errorString();
        return false;
    }
    return true;
}

void SimRecorder::Write(QJsonObject line)
{
    if (!file_.isOpen())
        return;
    // line is a copy, so the caller's object gets no "time".
    line.insert(QStringLiteral("time"), QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
    file_.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    file_.flush();
}
