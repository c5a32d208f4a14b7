/*
 * Turns the outcomes of a site check into operator-facing Korean text and an exit code. A
 * connection try becomes a short result, and station counts become a CheckPart. A list of such
 * parts is then rendered as an aligned table, as single verdict lines and as one closing line. The
 * functions keep no state and depend only on their arguments, so they can be called in any order.
 * Both the exit code and the closing line look only at each part's ok flag, not at its text.
 */
#include "check/CheckRules.h"

#include <QStringList>

#include <algorithm>

namespace {

// The connect failures an installer meets, in words; the number stays for looking up.
QString ConnectFailureWords(int code)
{
    switch (code) {
    case 111:
        return QStringLiteral("연결 거부");
    case 110:
        return QStringLiteral("시간 초과");
    case 113:
        return QStringLiteral("호스트에 도달할 수 없음");
    case 101:
        return QStringLiteral("네트워크에 도달할 수 없음");
    case 104:
        return QStringLiteral("연결 재설정");
    case 99:
        return QStringLiteral("사용할 수 없는 주소");
    case 11001:
        return QStringLiteral("주소를 찾을 수 없음");
    // A code with no words of its own, such as 0, gets the general text; ConnectResult still adds
    // the number behind it.
    default:
        return QStringLiteral("연결 실패");
    }
}

// Pads by terminal columns, not by character count: "서버1" takes 5 columns, so in a width of 9 it
// gets 4 spaces. A text already wider than the column is left whole.
QString PadTo(const QString& text, int width)
{
    return text + QString(std::max(0, width - DisplayWidth(text)), QLatin1Char(' '));
}

} // namespace

QString ConnectResult(const ConnectProbe& p)
{
    switch (p.end) {
    case ConnectProbe::End::Connected:
        return QStringLiteral("정상");
    case ConnectProbe::End::Failed:
        return QStringLiteral("%1 (%2)").arg(ConnectFailureWords(p.code)).arg(p.code);
    case ConnectProbe::End::NoAnswer:
        return QStringLiteral("응답 없음 (%1초)").arg(p.waitedSecs);
    case ConnectProbe::End::NoAddress:
        return QStringLiteral("주소가 설정되지 않음");
    }
    // Reached only by a value outside the enum.
    return QString();
}

bool ConnectOk(const ConnectProbe& p)
{
    return p.end == ConnectProbe::End::Connected;
}

CheckPart StationsPart(int read, int total)
{
    CheckPart part;
    part.name = QStringLiteral("관측소");
    part.target = QStringLiteral("%1곳").arg(total);
    // Tested before the comparison below, because 0 == 0 would otherwise pass as a success; ok
    // keeps its default of false.
    if (total <= 0) {
        part.result = QStringLiteral("관측소 없음");
        return part;
    }
    part.ok = read == total;
    part.result = part.ok ? QStringLiteral("정상 (%1/%2)").arg(read).arg(total)
                          : QStringLiteral("읽기 실패 %1곳 (%2/%3 읽음)").arg(total - read).arg(read).arg(total);
    return part;
}

QString VerdictLine(const CheckPart& part)
{
    return part.name + QStringLiteral(": ") + part.result;
}

QString SummaryTable(const std::vector<CheckPart>& parts)
{
    const QString head[3] = {QStringLiteral("항목"), QStringLiteral("대상"), QStringLiteral("결과")};
    int w0 = DisplayWidth(head[0]);
    int w1 = DisplayWidth(head[1]);
    for (const CheckPart& p : parts) {
        w0 = std::max(w0, DisplayWidth(p.name));
        w1 = std::max(w1, DisplayWidth(p.target));
    }
    // The widths are final by now, header included. The last column needs no padding, as nothing
    // follows it.
    const auto row = [&](const QString& a, const QString& b, const QString& c) {
        return PadTo(a, w0) + QStringLiteral("  ") + PadTo(b, w1) + QStringLiteral("  ") + c + QLatin1Char('\n');
    };
    QString out = row(head[0], head[1], head[2]);
    for (const CheckPart& p : parts)
        out += row(p.name, p.target, p.result);
    return out;
}

int CheckExitCode(const std::vector<CheckPart>& parts)
{
    // An empty list gives 0, since all_of holds for no elements; OverallLine agrees and reports no
    // problem.
    return std::all_of(parts.begin(), parts.end(), [](const CheckPart& p) { return p.ok; }) ? 0 : 1;
}

QString OverallLine(const std::vector<CheckPart>& parts)
{
    QStringList bad;
    for (const CheckPart& p : parts) {
        if (!p.ok)
            bad << p.name;
    }
    if (bad.isEmpty())
        return QStringLiteral("결과: 모두 정상");
    return QStringLiteral("결과: 문제 %1건 - %2").arg(bad.size()).arg(bad.join(QStringLiteral(", ")));
}

int DisplayWidth(const QString& text)
{
    int width = 0;
    // Counting code points rather than QString's UTF-16 units keeps a surrogate pair from counting
    // twice. "DB" gives 2 and "관측소" 6; a code point outside the ranges below counts one column.
    for (const char32_t c : text.toUcs4()) {
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6);
        width += wide ? 2 : 1;
    }
    return width;
}

QString StationLine(const StationReadingText& s)
{
    QString line = QStringLiteral("  %1 %2: ").arg(s.id).arg(s.name);
    if (!s.ok)
        return line + QStringLiteral("읽기 실패 - ") + s.failure;
    line += QStringLiteral("PM10 %1, PM2.5 %2").arg(s.pm10, s.pm25);
    // One value is enough to show both labels, so the missing one appears as an empty text.
    if (!s.ct.isEmpty() || !s.rh.isEmpty())
        line += QStringLiteral(", 온도 %1, 습도 %2").arg(s.ct, s.rh);
    return line;
}
