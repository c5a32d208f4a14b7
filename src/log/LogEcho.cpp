#include "log/LogEcho.h"

bool EchoLogToStderr(const QString& platformName, const QByteArray& invocationId, const QByteArray& journalStream)
{
    if (platformName == u"offscreen" || platformName == u"minimal")
        return true;
    return !invocationId.isEmpty() || !journalStream.isEmpty();
}

QByteArray StderrLogLine(const QString& line)
{
    QByteArray out = line.toUtf8();
    out.replace('\r', "\\r");
    out.replace('\n', "\\n");
    out += '\n';
    return out;
}
