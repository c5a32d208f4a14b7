#include "config/SetupNotice.h"

#include "config/Settings.h"

namespace {

QString EditHint(const QString& what, const QString& path)
{
    return what + QStringLiteral(" - 설정 파일을 편집하세요: ") + path;
}

} // namespace

QString SettingsUnreadableText(const QString& path, const QString& reason)
{
    return QStringLiteral("설정 파일을 읽을 수 없음: %1 (%2)").arg(path, reason);
}

bool EndsOnSettingsFault(bool noScreen, bool underServiceManager)
{
    return noScreen || underServiceManager;
}

SetupHints SetupHintsFor(const QString& settingsPath, const QString& serverIp, bool databaseMode,
                         const QString& dbName, const QString& dbUser)
{
    SetupHints h;
    if (TrimControl(serverIp).isEmpty())
        h.server1 = EditHint(QStringLiteral("서버1 주소가 설정되지 않음"), settingsPath);
    if (databaseMode) {
        const bool noName = TrimControl(dbName).isEmpty();
        const bool noUser = TrimControl(dbUser).isEmpty();
        if (noName && noUser)
            h.database = EditHint(QStringLiteral("DB 이름과 사용자가 설정되지 않음"), settingsPath);
        else if (noName)
            h.database = EditHint(QStringLiteral("DB 이름이 설정되지 않음"), settingsPath);
        else if (noUser)
            h.database = EditHint(QStringLiteral("DB 사용자가 설정되지 않음"), settingsPath);
    }
    return h;
}

QString SecondStartText(bool reached)
{
    return reached ? QStringLiteral("이미 실행 중 - 창을 띄웠습니다")
                   : QStringLiteral("이미 실행 중 - 실행 중인 중계기에 연결할 수 없어 창을 띄우지 못했습니다");
}
