// The window's handler for "로그인 시 자동 시작": the user's autostart entry, written or
// removed as the box says.

#include "app/TForm1.h"
#include "config/Autostart.h"
#include "platform/Error.h"

void TForm1::AutostartCheckClick()
{
    const QString entry = AutostartEntryPathFromSystem();
    const bool on = Checked(AutostartCheck);
    try {
        SetAutostart(entry, on, Env().ExePath);
    } catch (const Error& e) {
        // The box goes back to what the session will really do at the next login.
        SetChecked(AutostartCheck, AutostartEnabled(entry, Env().ExePath));
        AddLog(Prefix() + QStringLiteral("로그인 시 자동 시작 설정 실패: ") + e.Message());
        return;
    }
    AddLog(Prefix() + (on ? QStringLiteral("로그인 시 자동 시작 켬: ") : QStringLiteral("로그인 시 자동 시작 끔: ")) + entry);
}
