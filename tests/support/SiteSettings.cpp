#include "support/SiteSettings.h"

#include <QFile>

SiteSettings SiteSettings::DatabaseSite(const DbParams& database, const QString& serverIp)
{
    SiteSettings s;
    s.saveCheck = true;
    s.autoCheck = true;
    s.interval = QStringLiteral("1");
    s.ip = serverIp;
    s.mode = 1;
    s.stations.clear();
    s.db = database;
    return s;
}

QString SiteSettings::Text() const
{
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    QString t = QStringLiteral("[Check]\nDebugCheck=%1\nSaveCheck=%2\nAutoCheck=%3\n")
                    .arg(flag(debugCheck), flag(saveCheck), flag(autoCheck));
    t += QStringLiteral("[Interval]\nInterval=%1\n").arg(interval);
    t += QStringLiteral("[Login]\nID=%1\nPW=%2\n").arg(id, pw);
    if (!id2.isEmpty())
        t += QStringLiteral("ID2=%1\n").arg(id2);
    if (!pw2.isEmpty())
        t += QStringLiteral("PW2=%1\n").arg(pw2);
    t += QStringLiteral("[IP]\nIP=%1\n").arg(ip);
    if (!ip2.isEmpty())
        t += QStringLiteral("IP2=%1\n").arg(ip2);
    t += QStringLiteral("[CollectMode]\nMode=%1\n").arg(mode);
    t += QStringLiteral("[SYSTEM]\n");
    int i = 1;
    for (const auto& [number, name] : stations) {
        t += QStringLiteral("ID%1=%2\nStationName%1=%3\n").arg(i).arg(number).arg(name);
        ++i;
    }
    if (db)
        t += QStringLiteral("[DB]\nIP=%1\nPort=%2\nID=%3\nPW=%4\nDataBase=%5\n")
                 .arg(db->Host)
                 .arg(db->Port)
                 .arg(db->User, db->Password, db->Database);
    if (metricsDir)
        t += QStringLiteral("[Metrics]\nTextfileDir=%1\n").arg(*metricsDir);
    return t;
}

QByteArray SiteSettings::Bytes() const
{
    return Text().replace(QLatin1Char('\n'), QStringLiteral("\r\n")).toUtf8();
}

bool SiteSettings::Write(const QString& path) const
{
    const QByteArray bytes = Bytes();
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}
