#include "support/RelayProgram.h"

#include <QDir>
#include <QFile>

QString DbSection(const DbParams& db)
{
    return QStringLiteral("[DB]\nIP=%1\nPort=%2\nID=%3\nPW=%4\nDataBase=%5\n")
        .arg(db.Host)
        .arg(db.Port)
        .arg(db.User, db.Password, db.Database);
}

QByteArray DatabaseSiteSettings(const DbParams& db, const QString& serverIp)
{
    QString text = QStringLiteral("[Check]\nDebugCheck=0\nSaveCheck=1\nAutoCheck=1\n"
                                  "[Interval]\nInterval=1\n[Login]\nID=gwuser\nPW=0A0B\n"
                                  "[IP]\nIP=%1\n[CollectMode]\nMode=1\n[SYSTEM]\n")
                       .arg(serverIp)
                   + DbSection(db);
    return text.replace(QLatin1Char('\n'), QStringLiteral("\r\n")).toUtf8();
}

std::optional<QProcessEnvironment> PrepareRelayFolder(const QString& folder, const QByteArray& settings)
{
    if (!QFile::copy(QStringLiteral(DUDAZUR_BINARY_DIR "/norva-dudazur"), folder + QStringLiteral("/norva-dudazur")))
        return std::nullopt;
    QFile ini(folder + QStringLiteral("/norva-dudazur.INI"));
    if (!ini.open(QIODevice::WriteOnly) || ini.write(settings) != settings.size())
        return std::nullopt;
    const QString runtime = folder + QStringLiteral("/rt");
    if (!QDir().mkpath(runtime) ||
        !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return std::nullopt;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return env;
}
