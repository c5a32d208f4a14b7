#include "config/CommandLine.h"

CommandLine ParseCommandLine(const QStringList& args, const QString& version)
{
    CommandLine c;
    if (args.isEmpty())
        return c;
    if (args.size() == 1 && args.first() == QStringLiteral("--version")) {
        c.action = CommandLine::Action::Version;
        c.text = QStringLiteral("norva-dudazur %1\n").arg(version);
        return c;
    }
    if (args.size() == 1 && args.first() == QStringLiteral("--help")) {
        c.action = CommandLine::Action::Help;
        c.text = QStringLiteral(
                     "norva-dudazur %1 - 미세먼지 측정값 중계 프로그램\n"
                     "\n"
                     "사용법: norva-dudazur [--help | --version]\n"
                     "\n"
                     "  --help     이 도움말을 출력하고 끝냅니다\n"
                     "  --version  버전을 출력하고 끝냅니다\n"
                     "\n"
                     "인수 없이 시작하면 중계를 시작합니다. 설정은 설정 파일에서만 읽습니다.\n"
                     "  실행 파일 폴더에 쓸 수 있을 때: 실행 파일 옆의 norva-dudazur.INI, 로그 폴더도 그 옆\n"
                     "  그렇지 않을 때: $XDG_CONFIG_HOME/norva-dudazur/norva-dudazur.INI (기본 ~/.config),\n"
                     "                  로그는 $XDG_STATE_HOME/norva-dudazur (기본 ~/.local/state)\n"
                     "  systemd 서비스: $CONFIGURATION_DIRECTORY 와 $STATE_DIRECTORY 가 우선합니다\n"
                     "기본값 파일: 실행 파일 옆의 norva-dudazur.defaults.INI, 설치된 경우 다음으로\n"
                     "  /etc/norva-dudazur/norva-dudazur.defaults.INI\n"
                     "화면이 없으면 (DISPLAY, WAYLAND_DISPLAY 없음) 창 없이 동작합니다.\n"
                     "SIGTERM 또는 SIGINT 를 받으면 정상 종료합니다 (종료 코드 0).\n")
                     .arg(version);
        return c;
    }
    c.action = CommandLine::Action::UsageError;
    c.exitCode = 2;
    // One line, whatever the arguments hold.
    QString given = args.join(QLatin1Char(' '));
    for (QChar& ch : given) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
            ch = QLatin1Char('?');
    }
    c.text = QStringLiteral("norva-dudazur: 알 수 없는 인수 '%1' (사용법: norva-dudazur [--help | --version])\n")
                 .arg(given);
    return c;
}

bool NeedsOffscreenPlatform(const QString& display, const QString& waylandDisplay, const QString& qpaPlatform)
{
    return display.isEmpty() && waylandDisplay.isEmpty() && qpaPlatform.isEmpty();
}
