#include "log/LogEcho.h"

#include <QStringView>

#include <array>
#include <sys/stat.h>
#include <unistd.h>

bool EchoLogToStderr(const QString& platformName, const QByteArray& invocationId, const QByteArray& journalStream)
{
    if (platformName == u"offscreen" || platformName == u"minimal")
        return true;
    return !invocationId.isEmpty() || !journalStream.isEmpty();
}

bool StderrIsJournal(const QByteArray& journalStream, dev_t stderrDevice, ino_t stderrInode)
{
    const qsizetype colon = journalStream.indexOf(':');
    if (colon <= 0)
        return false;
    bool devOk = false;
    bool inoOk = false;
    const qulonglong dev = journalStream.left(colon).toULongLong(&devOk);
    const qulonglong ino = journalStream.mid(colon + 1).toULongLong(&inoOk);
    return devOk && inoOk && dev == static_cast<qulonglong>(stderrDevice) && ino == static_cast<qulonglong>(stderrInode);
}

bool StderrIsJournalFromSystem()
{
    struct stat st = {};
    if (::fstat(STDERR_FILENO, &st) != 0)
        return false;
    return StderrIsJournal(qgetenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
}

namespace {

struct Start {
    QStringView text;
    int priority;
};

// Matched in order against the start of the message; the first match decides. A message
// that reports a failure no entry knows is at least a warning, so that a new failure line
// never hides among the notices.
constexpr std::array kStarts{
    // Retries and stations passed over come first: some of them also say "실패".
    Start{u"DB 연결 실패로 남은 관측소", 4},
    Start{u"MODBUS 수집기 연결 실패로 남은 관측소", 4},
    Start{u"로그인 실패 ", 4},
    Start{u"재로그인 시도", 4},
    Start{u"BIND 대기 중", 4},
    Start{u"연결된 서버 없음 - 전송 안 함", 4},
    Start{u"로그인 안 됨 - 전송 안 함", 4},
    Start{u"인증 해제 상태 - 연결 종료", 4},
    Start{u"중복 실행 방지 꺼짐", 4},
    Start{u"로그 폴더를 열 수 없음", 4},
    // Settings left empty: the relay runs and says what to edit.
    Start{u"서버1 주소가 설정되지 않음", 4},
    Start{u"DB 이름이 설정되지 않음", 4},
    Start{u"DB 사용자가 설정되지 않음", 4},
    Start{u"DB 이름과 사용자가 설정되지 않음", 4},
    // Failures of the server links.
    Start{u"오류 패킷 발생 >> ", 3},
    Start{u"로그인 응답 없음 ", 3},
    Start{u"서버 수신 없음 ", 3},
    Start{u"등록 응답 없음 ", 3},
    // Of the database, the readings and the registrations.
    Start{u"MariaDB 연결 실패", 3},
    Start{u"DB 관측소 로드 실패", 3},
    Start{u"DB 데이터 없음", 3},
    Start{u"DB 데이터 형식 오류", 3},
    Start{u"미세먼지 수집 실패", 3},
    Start{u"정보 등록 패킷 전송 오류", 3},
    // Of the log file, the metrics file and the settings.
    Start{u"로그 파일 기록 실패", 3},
    Start{u"메트릭 파일 기록 실패", 3},
    Start{u"로그인 시 자동 시작 설정 실패", 3},
    Start{u"설정 파일을 읽을 수 없음", 3},
};

QStringView Message(QStringView line)
{
    // "[yyyy-mm-dd hh:nn:ss] " and, for lines about one server, "[서버N] ".
    for (int i = 0; i < 2 && line.startsWith(u'['); ++i) {
        const qsizetype end = line.indexOf(u"] ");
        if (end < 0)
            break;
        line = line.mid(end + 2);
    }
    return line;
}

} // namespace

int JournalPriority(const QString& line)
{
    const QStringView message = Message(line);
    // A server's socket lines name the server before their text: "서버1 Socket Error>> 111".
    if (message.contains(u" Socket Error>> ") || message.contains(u" 소켓 접속 예외: "))
        return 3;
    if (message.contains(u" 미연결 - 재연결 시도"))
        return 4;
    if (message.startsWith(u"로그 파일 기록 재개"))
        return message.contains(u"지워진 줄") ? 4 : 6;
    for (const Start& s : kStarts) {
        if (message.startsWith(s.text))
            return s.priority;
    }
    // "... 실패: <reason>" is how the relay words a failure; a station's name alone
    // ("실패동") does not count.
    return message.contains(u"실패: ") || message.contains(u"오류: ") ? 4 : 6;
}

QByteArray StderrLogLine(const QString& line, int priority)
{
    QByteArray out;
    if (priority >= 0)
        out = '<' + QByteArray::number(priority) + '>';
    out += line.toUtf8();
    out.replace('\r', "\\r");
    out.replace('\n', "\\n");
    out += '\n';
    return out;
}
