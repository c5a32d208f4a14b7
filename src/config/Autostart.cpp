#include "config/Autostart.h"

#include "config/Locations.h"
#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

QString AutostartEntryPath(const QString& xdgConfigHome, const QString& home)
{
    QString base = xdgConfigHome.section(QLatin1Char(':'), 0, 0);
    if (!QDir::isAbsolutePath(base))
        base = home + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/autostart/norva-dudazur.desktop"));
}

QString AutostartEntryPathFromSystem()
{
    return AutostartEntryPath(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
}

QString DesktopExecQuote(const QString& path)
{
    // The desktop's rule for the Exec key: an argument holding a reserved character is put in
    // double quotes, with ", `, $ and \ escaped by a backslash; the key's value is a
    // string, so each backslash is written twice; % stands for itself as %%.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = false;
    for (QChar c : path)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString out;
    for (QChar c : path) {
        if (c == QLatin1Char('%'))
            out += QStringLiteral("%%");
        else if (needsQuotes && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')))
            out += QStringLiteral("\\\\") + c;
        else if (needsQuotes && c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\\\\\");
        else
            out += c;
    }
    return needsQuotes ? QLatin1Char('"') + out + QLatin1Char('"') : out;
}

QByteArray AutostartEntryText(const QString& exePath)
{
    QString t;
    t += QStringLiteral("[Desktop Entry]\n");
    t += QStringLiteral("Type=Application\n");
    t += QStringLiteral("Name=Norva Dudazur air-quality relay\n");
    t += QStringLiteral("Name[ko]=노르바 미세먼지 중계기\n");
    t += QStringLiteral("Comment=Relays fine-dust readings to the home-network servers\n");
    t += QStringLiteral("Comment[ko]=미세먼지 측정값을 홈네트워크 서버에 등록합니다\n");
    t += QStringLiteral("Exec=") + DesktopExecQuote(exePath) + QLatin1Char('\n');
    t += QStringLiteral("Icon=norva-dudazur\n");
    t += QStringLiteral("Terminal=false\n");
    t += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return t.toUtf8();
}

bool AutostartEnabled(const QString& entryPath)
{
    QFile f(entryPath);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.trimmed() == "Hidden=true")
            return false;
    }
    return true;
}

void SetAutostart(const QString& entryPath, bool on, const QString& exePath)
{
    if (!on) {
        if (QFileInfo::exists(entryPath) && !QFile::remove(entryPath))
            throw Error(entryPath + QStringLiteral(": 지울 수 없음"));
        return;
    }
    MakePrivateFolder(QFileInfo(entryPath).path());
    QSaveFile f(entryPath);
    if (!f.open(QIODevice::WriteOnly) || f.write(AutostartEntryText(exePath)) < 0 || !f.commit())
        throw Error(entryPath + QStringLiteral(": ") + f.errorString());
}
