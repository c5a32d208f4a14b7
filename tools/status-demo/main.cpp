// status-demo OUTDIR: puts the station view (50 stations of mixed outcomes), the status
// line under a log view, the three tray icon states with their tooltips, and the close
// question on screen, and saves each as OUTDIR/17-*.png. Talks to no server and no source.

#include "app/StationStatusView.h"
#include "app/StatusIcons.h"
#include "app/StatusLine.h"
#include "app/Translations.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QToolTip>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// Every time in the sample data is an offset in seconds from 14:00 today, so the clock times
// repeat from run to run while the date moves.
const QDateTime kT0(QDate::currentDate(), QTime(14, 0, 0));

// Keeps events flowing for the whole of ms, with no early exit. Showing a window only starts the
// work: its frame, layout and painting arrive through events, so a grab taken straight after
// show() could miss them.
void Spin(int ms)
{
    QDeadlineTimer d(ms);
    while (!d.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The image format follows the suffix of name. A null pixmap or an unwritable path gives false and
// a "FAILED" line.
bool Save(const QPixmap& pm, const QString& dir, const char* name)
{
    const QString path = dir + QLatin1Char('/') + QLatin1String(name);
    const bool ok = pm.save(path);
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

// The screen area of a top-level window, its frame included.
QPixmap GrabFramed(QWidget& w)
{
    // The grab copies screen pixels, so whatever covers the window ends up in the picture. Call it
    // after Spin, because the frame's size is known only once the window manager has added it.
    const QRect r = w.frameGeometry();
    return w.screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height());
}

void FillMixed(RelayStatus& st)
{
    static const char* const kNames[] = {"101동", "102동", "103동", "어린이집", "관리사무소", "놀이터", "정문", "후문",
                                         "경로당", "체육관"};
    StationTable table;
    // Ids run from 1 to 50 while the ten names repeat: stations 1, 11, 21, 31 and 41 share a name
    // and differ by id alone.
    for (int i = 0; i < 50; ++i)
        table.push_back(TStationName{i + 1, QStringLiteral("%1 측정소").arg(QString::fromUtf8(kNames[i % 10]))});
    st.SetServerConfigured(2, true);
    st.SetStations(table);
    st.ServerLoggedIn(1);
    st.ServerDown(2, QStringLiteral("오류 111"), kT0.addSecs(110));
    st.BeginWalk(kT0.addSecs(120));
    for (int id = 1; id <= 50; ++id) {
        // Station 1 is stamped 14:02:01 and station 48 14:02:48, which keeps each outcome between
        // BeginWalk at 14:02:00 and EndWalk at 14:02:55.
        const QDateTime at = kT0.addSecs(120 + id);
        const QString pm10 = QString::number(18 + (id * 7) % 60), pm25 = QString::number(6 + (id * 5) % 30);
        // The first matching branch wins. 11, 22, 33 and 44 fail to collect, 13, 26 and 39 have no
        // data, 17 and 34 have a format error, and 49 and 50 are skipped, which leaves 39 stations
        // with readings.
        if (id % 11 == 0) {
            st.StationReadFailed(id, QStringLiteral("수집 실패"), at);
        } else if (id % 13 == 0) {
            st.StationReadFailed(id, QStringLiteral("DB 데이터 없음"), at);
        } else if (id % 17 == 0) {
            st.StationReadFailed(id, QStringLiteral("형식 오류"), at);
        } else if (id == 49 || id == 50) {
            // left out of this walk: never read since the start
        } else {
            st.StationRead(id, pm10, pm25, at);
            // Of the stations read, multiples of three register with server 1 only: station 3
            // does, station 4 goes to both. 33 and 39 never get here, having failed above.
            st.RegistrationSent(id, id % 3 == 0 ? kServer1 : (kServer1 | kServer2), at);
        }
    }
    st.EndWalk(kT0.addSecs(175));
}

// Both servers are logged in and both stations registered with each of them inside one finished
// walk, so nothing in this status is a failure.
void FillNormal(RelayStatus& st)
{
    st.SetServerConfigured(2, true);
    st.SetStations({{1, QStringLiteral("101동")}, {2, QStringLiteral("102동")}});
    st.ServerLoggedIn(1);
    st.ServerLoggedIn(2);
    st.BeginWalk(kT0);
    st.RegistrationSent(1, kServer1 | kServer2, kT0.addSecs(131));
    st.RegistrationSent(2, kServer1 | kServer2, kT0.addSecs(131));
    st.EndWalk(kT0.addSecs(132));
}

// Both servers are down, and no station or walk is ever entered.
void FillFault(RelayStatus& st)
{
    st.SetServerConfigured(2, true);
    st.ServerDown(1, QStringLiteral("오류 111"), kT0.addSecs(100));
    st.ServerDown(2, QStringLiteral("오류 111"), kT0.addSecs(101));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Windows come and go block by block below, and a moment with none open must not count as the
    // end of the program.
    QApplication::setQuitOnLastWindowClosed(false);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // The result is not checked here; if the directory cannot be made, the saves into it report
    // the failure.
    QDir().mkpath(out);
    InstallKoreanQtTranslation(app);
    bool ok = true;

    // These live outside the blocks because several pictures share them: the mixed status feeds
    // the station view, the status line and both tray sections.
    RelayStatus st, normal, fault;
    FillMixed(st);
    FillNormal(normal);
    FillFault(fault);

    // The station view.
    {
        StationStatusView view(st);
        view.move(40, 40);
        view.resize(1000, 700);
        view.show();
        Spin(800);
        // &= on bool still evaluates Save when ok is already false, so one failed picture does not
        // hold back the rest.
        ok &= Save(GrabFramed(view), out, "17-station-view.png");
    }

    // The status line under a log view, as the main window will place it.
    {
        QWidget w;
        w.setWindowTitle(QStringLiteral("노르바vo미세먼지"));
        auto* log = new QPlainTextEdit(&w);
        // A single arg() call fills both %1 places. The time, 14:02:55, equals the end of the walk
        // in FillMixed.
        log->setPlainText(QStringLiteral("[%1] [서버1] 정보 등록(ADD) 완료\n[%1] [서버2] Socket Error>> 111")
                              .arg(kT0.addSecs(175).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
        auto* line = new StatusLine(&w);
        line->Refresh(st);
        auto* v = new QVBoxLayout(&w);
        // Stretch 1 gives the log the spare height, leaving the status line at its natural height.
        v->addWidget(log, 1);
        v->addWidget(line);
        w.move(40, 40);
        w.resize(835, 220);
        w.show();
        Spin(600);
        ok &= Save(GrabFramed(w), out, "17-status-line.png");
    }

    // The three icon states side by side, each with the tooltip of a status in that state.
    {
        QWidget w;
        w.setWindowTitle(QStringLiteral("트레이 아이콘 상태"));
        auto* grid = new QGridLayout(&w);
        // cases and titles are paired by index, so keep their order in step. The icon is computed
        // from the status itself and would change without the title following.
        const RelayStatus* cases[] = {&normal, &st, &fault};
        const char* titles[] = {"정상", "경고", "장애"};
        for (int i = 0; i < 3; ++i) {
            const TrayState s = TrayStateOf(*cases[i]);
            const QIcon icon = TrayStateIcon(s);
            auto* big = new QLabel(&w);
            big->setPixmap(icon.pixmap(64, 64));
            auto* small = new QLabel(&w);
            small->setPixmap(icon.pixmap(22, 22));
            auto* badge = new QLabel(&w);
            // A plain square stands in for the application icon, showing what the two-argument
            // form makes of a base icon.
            QPixmap base(32, 32);
            base.fill(QColor(0x37, 0x47, 0x4f));
            badge->setPixmap(TrayStateIcon(s, QIcon(base)).pixmap(32, 32));
            // Escaping comes before the line breaks are replaced; the other way round, the
            // inserted <br> tags would be escaped and shown as text.
            auto* text = new QLabel(QStringLiteral("<b>%1</b><br>").arg(QString::fromUtf8(titles[i])) +
                                        TrayToolTip(*cases[i]).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")),
                                    &w);
            grid->addWidget(big, i, 0);
            grid->addWidget(small, i, 1);
            grid->addWidget(badge, i, 2);
            grid->addWidget(text, i, 3);
        }
        w.move(40, 40);
        w.show();
        Spin(600);
        ok &= Save(GrabFramed(w), out, "17-tray-states.png");
    }

    // The real notification area: the icon in each state with its tooltip shown beside it.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        QSystemTrayIcon tray;
        const RelayStatus* cases[] = {&normal, &st, &fault};
        const char* files[] = {"17-tray-normal.png", "17-tray-warning.png", "17-tray-fault.png"};
        for (int i = 0; i < 3; ++i) {
            // The icon is set before the first show(), since a tray entry without one has nothing
            // to display.
            tray.setIcon(TrayStateIcon(TrayStateOf(*cases[i])));
            tray.setToolTip(TrayToolTip(*cases[i]));
            tray.show();
            Spin(800);
            // Read after the wait, because the notification area has to place the icon before its
            // position means anything.
            const QRect g = tray.geometry();
            std::printf("tray icon at %d,%d %dx%d\n", g.x(), g.y(), g.width(), g.height());
            // Shown by hand, 8 pixels below the icon, so no mouse has to hover over it.
            QToolTip::showText(g.bottomLeft() + QPoint(0, 8), tray.toolTip());
            Spin(600);
            // The tray's corner of the screen, wide enough for the tooltip.
            const QRect screen = QGuiApplication::primaryScreen()->geometry();
            // The strip reaches about 40 pixels past the icon and is clipped to the screen. On a
            // 1920-pixel-wide screen with g.right() at 1900, it starts at 1380 and shrinks from
            // 560 to 540 pixels.
            const QRect area = QRect(g.right() - 520, 0, 560, 200).intersected(screen);
            ok &= Save(QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()),
                       out, files[i]);
            QToolTip::hideText();
        }
        tray.hide();
    } else {
        // Not counted as a failure: ok stays as it was and the three tray files are simply not
        // written.
        std::printf("no notification area on this display\n");
    }

    // The close question with the buttons the text names.
    {
        const QChar q = QLatin1Char('"');
        const QString text = q + QStringLiteral("예(Y)") + q + QStringLiteral("를 클릭하면, 프로그램이 트레이로 최소화 됩니다.") +
                             QStringLiteral("\r\n\r\n") + q + QStringLiteral("아니오(N)") + q +
                             QStringLiteral("를 클릭하면 프로그램이 종료됩니다. ");
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("트레이로 최소화 할까요?"), text,
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        SetKoreanYesNoCancel(box);
        box.move(120, 120);
        // show() returns at once, where exec() would block until somebody answered, so Spin can
        // run and the grab can follow.
        box.show();
        Spin(800);
        ok &= Save(GrabFramed(box), out, "17-close-question.png");
    }
    // The exit code tells only whether every attempted picture was saved, not whether it looks
    // right.
    return ok ? 0 : 1;
}
