#include "config/Locations.h"

#include "platform/Error.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kAppFolder = QStringLiteral("norva-dudazur");

// Folders where the system keeps its programs. Root may write them, yet the relay's
// settings (with passwords) and logs do not belong there.
bool IsSystemProgramFolder(const QString& folder)
{
    static const QStringList system = {QStringLiteral("/usr/bin"),       QStringLiteral("/usr/sbin"),
                                       QStringLiteral("/bin"),           QStringLiteral("/sbin"),
                                       QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/local/sbin"),
                                       QStringLiteral("/usr/games"),     QStringLiteral("/usr/libexec")};
    return system.contains(QDir::cleanPath(folder));
}

// systemd hands over a colon-separated list when a unit names several folders; the relay
// uses the first. XDG variables with a relative path are to be ignored.
QString AbsoluteFirst(const QString& value)
{
    const QString first = value.section(QLatin1Char(':'), 0, 0);
    return QDir::isAbsolutePath(first) ? QDir::cleanPath(first) : QString();
}

QString XdgOr(const QString& xdgValue, const QString& home, const QString& fallback)
{
    const QString set = AbsoluteFirst(xdgValue);
    return set.isEmpty() ? QDir::cleanPath(home + QLatin1Char('/') + fallback) : set;
}

} // namespace

Locations LocationsFor(const LocationInputs& in)
{
    const QFileInfo exe(in.ExePath);
    const QString exeFolder = exe.absolutePath();
    // The executable's path with its extension replaced, as a copy of the relay has always
    // named its files.
    const QString besideExe = exeFolder + QLatin1Char('/') + exe.completeBaseName();

    Locations l;
    l.Portable = in.ExeFolderWritable && !IsSystemProgramFolder(exeFolder);
    l.DefaultsFiles << besideExe + QStringLiteral(".defaults.INI");
    if (!l.Portable)
        l.DefaultsFiles << kSystemDefaultsFile;

    const QString unitConfig = AbsoluteFirst(in.ConfigurationDirectory);
    if (!unitConfig.isEmpty())
        l.SettingsFile = unitConfig + QStringLiteral("/norva-dudazur.INI");
    else if (l.Portable)
        l.SettingsFile = besideExe + QStringLiteral(".INI");
    else
        l.SettingsFile = XdgOr(in.XdgConfigHome, in.Home, QStringLiteral(".config")) + QLatin1Char('/') + kAppFolder +
                         QStringLiteral("/norva-dudazur.INI");

    const QString unitState = AbsoluteFirst(in.StateDirectory);
    if (!unitState.isEmpty())
        l.LogFolder = unitState;
    else if (l.Portable)
        l.LogFolder = exeFolder;
    else
        l.LogFolder = XdgOr(in.XdgStateHome, in.Home, QStringLiteral(".local/state")) + QLatin1Char('/') + kAppFolder;
    return l;
}

LocationInputs LocationInputsFromSystem(const QString& exePath)
{
    LocationInputs in;
    in.ExePath = QFileInfo(exePath).absoluteFilePath();
    const QByteArray folder = QFile::encodeName(QFileInfo(in.ExePath).absolutePath());
    // Only a folder the system refuses to write for this user makes the relay an installed
    // one; any other trouble (a folder that has gone) keeps the files where they always
    // were, and writing them reports it.
    in.ExeFolderWritable = ::access(folder.constData(), W_OK | X_OK) == 0 ||
                           (errno != EACCES && errno != EROFS && errno != EPERM);
    in.Home = QDir::homePath();
    in.XdgConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    in.XdgStateHome = qEnvironmentVariable("XDG_STATE_HOME");
    in.ConfigurationDirectory = qEnvironmentVariable("CONFIGURATION_DIRECTORY");
    in.StateDirectory = qEnvironmentVariable("STATE_DIRECTORY");
    return in;
}

QString FirstExisting(const QStringList& files)
{
    for (const QString& f : files) {
        if (QFileInfo::exists(f))
            return f;
    }
    return QString();
}

void MakePrivateFolder(const QString& folder, const QString& home)
{
    const QString clean = QDir::cleanPath(folder);
    if (QFileInfo(clean).isDir())
        return;
    if (!home.isEmpty() && clean == QDir::cleanPath(home))
        throw Error(QStringLiteral("%1: 홈 폴더가 없음").arg(clean));
    const QString parent = QFileInfo(clean).path();
    if (parent != clean)
        MakePrivateFolder(parent, home);
    if (::mkdir(QFile::encodeName(clean).constData(), 0700) != 0 && errno != EEXIST)
        throw Error(QStringLiteral("%1: %2").arg(clean, QString::fromLocal8Bit(std::strerror(errno))));
}

void MakePrivateFolder(const QString& folder)
{
    MakePrivateFolder(folder, QDir::homePath());
}
