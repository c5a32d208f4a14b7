#include "config/Autostart.h"

#include "config/Locations.h"
#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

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

namespace {

// A value of the desktop entry's string type: a backslash, a line break and a leading space
// are escaped.
QString DesktopStringEscape(const QString& value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char(' ') && i == 0)
            out += QStringLiteral("\\s");
        else
            out += c;
    }
    return out;
}

QString DesktopStringUnescape(const QString& value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar n = value.at(++i);
        if (n == QLatin1Char('s'))
            out += QLatin1Char(' ');
        else if (n == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (n == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (n == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else
            out += n;
    }
    return out;
}

// The first argument of an Exec value (already string-unescaped): up to the first space
// outside double quotes, where \", \`, \$ and \\ stand for the character; %% stands for %.
QString FirstExecArgument(const QString& exec)
{
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (c == QLatin1Char('%') && i + 1 < exec.size() && exec.at(i + 1) == QLatin1Char('%')) {
            out += c;
            ++i;
        } else if (quoted) {
            if (c == QLatin1Char('"'))
                quoted = false;
            else if (c == QLatin1Char('\\') && i + 1 < exec.size())
                out += exec.at(++i);
            else
                out += c;
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (!out.isEmpty())
                break;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

QByteArray AutostartEntryText(const QString& exePath)
{
    QString t;
    t += QStringLiteral("[Desktop Entry]\n");
    t += QStringLiteral("Type=Application\n");
    t += QStringLiteral("Name=Norva Dudazur air-quality relay\n");
    t += QStringLiteral("Name[ko]=노르바 미세먼지 중계기\n");
    t += QStringLiteral("Comment=Relays fine-dust readings to the home-network servers\n");
    t += QStringLiteral("Comment[ko]=미세먼지 측정값을 홈네트워크 서버에 등록합니다\n");
    t += QStringLiteral("TryExec=") + DesktopStringEscape(exePath) + QLatin1Char('\n');
    t += QStringLiteral("Exec=") + DesktopExecQuote(exePath) + QLatin1Char('\n');
    t += QStringLiteral("Icon=norva-dudazur\n");
    t += QStringLiteral("Terminal=false\n");
    t += QStringLiteral("StartupWMClass=Norva_Dudazur\n");
    t += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return t.toUtf8();
}

AutostartEntry ParseAutostartEntry(const QByteArray& text)
{
    AutostartEntry e;
    bool inMain = false;
    bool seenMain = false;
    bool off = false;
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMain = line == QStringLiteral("[Desktop Entry]");
            seenMain = seenMain || inMain;
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (!inMain || line.startsWith(QLatin1Char('#')) || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QStringLiteral("Hidden"))
            off = off || value == QStringLiteral("true");
        else if (key == QStringLiteral("X-GNOME-Autostart-enabled"))
            off = off || value == QStringLiteral("false");
        else if (key == QStringLiteral("Exec"))
            e.Program = FirstExecArgument(DesktopStringUnescape(value));
        else if (key == QStringLiteral("TryExec"))
            e.TryExec = DesktopStringUnescape(value);
    }
    e.Active = seenMain && !off;
    return e;
}

bool AutostartStartsExe(const AutostartEntry& entry, const QString& exePath,
                        const std::function<QString(const QString&)>& resolve)
{
    if (!entry.Active || entry.Program.isEmpty())
        return false;
    if (!entry.TryExec.isEmpty() && resolve(entry.TryExec).isEmpty())
        return false;
    const QString program = resolve(entry.Program);
    return !program.isEmpty() && program == resolve(exePath);
}

QString ResolveProgram(const QString& program)
{
    const QString path = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    return info.isFile() ? info.canonicalFilePath() : QString();
}

bool AutostartEnabled(const QString& entryPath, const QString& exePath)
{
    QFile f(entryPath);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    return AutostartStartsExe(ParseAutostartEntry(f.readAll()), exePath, ResolveProgram);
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
