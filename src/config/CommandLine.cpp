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
    if (args.size() == 1 && args.first() == QStringLiteral("--check")) {
        c.action = CommandLine::Action::Check;
        return c;
    }
    if (args.size() == 1 && args.first() == QStringLiteral("--help")) {
        c.action = CommandLine::Action::Help;
        c.text = QStringLiteral(
                     "norva-dudazur %1 - 미세먼지 측정값 중계 프로그램\n"
                     "\n"
                     "사용법: norva-dudazur [--help | --version | --check]\n"
                     "\n"
                     "  --help     이 도움말을 출력하고 끝냅니다\n"
                     "  --version  버전을 출력하고 끝냅니다\n"
                     "  --check    설치 점검: 중계기가 쓸 설정 파일을 읽고, 관측소마다 측정값을 한 번 읽고,\n"
                     "             서버마다 TCP 연결만 열었다가 닫은 뒤 (아무것도 보내지 않음) 결과를 출력합니다.\n"
                     "             모두 정상이면 종료 코드 0, 아니면 1, 설정 파일이 없거나 읽을 수 없으면 78.\n"
                     "             실행 중인 중계기와 함께 돌 수 있고, 설정 파일과 로그는 쓰지 않습니다\n"
                     "\n"
                     "인수 없이 시작하면 중계를 시작합니다. 설정은 설정 파일에서만 읽습니다.\n"
                     "  실행 파일 폴더에 쓸 수 있을 때: 실행 파일 옆의 norva-dudazur.INI, 로그 폴더도 그 옆\n"
                     "  그렇지 않을 때: $XDG_CONFIG_HOME/norva-dudazur/norva-dudazur.INI (기본 ~/.config),\n"
                     "                  로그는 $XDG_STATE_HOME/norva-dudazur (기본 ~/.local/state)\n"
                     "  systemd 서비스: $CONFIGURATION_DIRECTORY 와 $STATE_DIRECTORY 가 우선합니다\n"
                     "기본값 파일: 실행 파일 옆의 norva-dudazur.defaults.INI, 설치된 경우 다음으로\n"
                     "  /etc/norva-dudazur/norva-dudazur.defaults.INI\n"
                     "화면이 없으면 (DISPLAY, WAYLAND_DISPLAY 없음) 창 없이 동작합니다.\n"
                     "SIGTERM 또는 SIGINT 를 받으면 정상 종료합니다 (종료 코드 0).\n"
                     "설정 파일이 있는데 읽을 수 없으면 이유를 알리고, 화면이 없거나 서비스로 실행 중이면\n"
                     "종료 코드 78 로 끝납니다.\n")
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
    c.text = QStringLiteral("norva-dudazur: 알 수 없는 인수 '%1' (사용법: norva-dudazur [--help | --version | --check])\n")
                 .arg(given);
    return c;
}

bool NeedsOffscreenPlatform(const QString& display, const QString& waylandDisplay, const QString& qpaPlatform)
{
    return display.isEmpty() && waylandDisplay.isEmpty() && qpaPlatform.isEmpty();
}
