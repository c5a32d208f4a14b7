#pragma once

#include <QString>

#include <vector>

// The rules of the installer's check (norva-dudazur --check): what each part of the site
// is called, what its result says, how the summary table looks and what the check ends
// with. No socket, no file: the check's runner (check/SiteCheck) feeds these.

// One part of the site the check tried: the settings file, the source (DB or collector),
// its stations, each configured server.
struct CheckPart {
    QString name;    // "설정 파일", "DB", "수집기", "관측소", "서버1", "서버2"
    QString target;  // what was tried: a path, "127.0.0.1:3306/dust", "10.0.0.5:15010", "3곳"
    bool ok = false;
    QString result;  // "정상", "연결 거부 (111)", ...
};

// How a try at a TCP connection to a server ended.
struct ConnectProbe {
    enum class End {
        Connected,    // the connection stood; it was closed at once, nothing sent
        Failed,       // the system's error number in `code` (11001: the name does not resolve)
        NoAnswer,     // no answer within `waitedSecs`
        NoAddress,    // the settings give no address
    };
    End end = End::NoAnswer;
    int code = 0;
    int waitedSecs = 0;
};

// "정상", "연결 거부 (111)", "주소를 찾을 수 없음 (11001)", "응답 없음 (8초)",
// "주소가 설정되지 않음", ...
QString ConnectResult(const ConnectProbe& probe);
bool ConnectOk(const ConnectProbe& probe);

// The stations' part: all read is "정상 (n/m)"; some not "읽기 실패 k곳 (n/m 읽음)"; none at
// all to read is a failure of its own ("관측소 없음").
CheckPart StationsPart(int read, int total);

// "DB: 정상", "서버2: 연결 거부 (111)".
QString VerdictLine(const CheckPart& part);

// The summary: a header and one row per part, columns aligned for a terminal (a Korean
// character takes two columns), lines ended by "\n".
QString SummaryTable(const std::vector<CheckPart>& parts);

// 0 when every part is fine, else 1.
int CheckExitCode(const std::vector<CheckPart>& parts);
// "결과: 모두 정상" or "결과: 문제 2건 - DB, 서버2".
QString OverallLine(const std::vector<CheckPart>& parts);

// Columns a text takes in a terminal: East Asian wide characters (Hangul, CJK) two.
int DisplayWidth(const QString& text);

// One station's line: "  1 202동: PM10 12, PM2.5 8, 온도 21.5, 습도 40" (what the source gave;
// the collector gives the two dust values only), or "  2 205동: 읽기 실패 - <why>".
struct StationReadingText {
    int id = 0;
    QString name;
    bool ok = false;
    QString pm10, pm25, ct, rh;  // ct and rh empty: not given by the source
    QString failure;
};
QString StationLine(const StationReadingText& s);
