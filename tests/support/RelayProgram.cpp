#include "support/RelayProgram.h"

#include <QDir>
#include <QFile>

std::optional<QProcessEnvironment> PrepareRelayFolder(const QString& folder, const SiteSettings& settings)
{
    if (!QFile::copy(QStringLiteral(DUDAZUR_BINARY_DIR "/norva-dudazur"), folder + QStringLiteral("/norva-dudazur")))
        return std::nullopt;
    if (!settings.Write(folder + QStringLiteral("/norva-dudazur.INI")))
        return std::nullopt;
    const QString runtime = folder + QStringLiteral("/rt");
    if (!QDir().mkpath(runtime) ||
        !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return std::nullopt;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return env;
}
