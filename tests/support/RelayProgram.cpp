#include "support/RelayProgram.h"

#include <QDir>
#include <QFile>

QByteArray DatabaseSiteSettings(const DbParams& db, const QString& serverIp)
{
    return QStringLiteral("[Check]\r\nDebugCheck=0\r\nSaveCheck=1\r\nAutoCheck=1\r\n"
                          "[Interval]\r\nInterval=1\r\n[Login]\r\nID=gwuser\r\nPW=0A0B\r\n"
                          "[IP]\r\nIP=%1\r\n[CollectMode]\r\nMode=1\r\n[SYSTEM]\r\n"
                          "[DB]\r\nIP=%2\r\nPort=%3\r\nID=%4\r\nPW=%5\r\nDataBase=%6\r\n")
        .arg(serverIp, db.Host)
        .arg(db.Port)
        .arg(db.User, db.Password, db.Database)
        .toUtf8();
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
