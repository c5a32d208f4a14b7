/*
 * Checks how the relay's recorded state is shown: the events given to a RelayStatus are turned
 * into rows, dots and Korean texts by the status window and the status line. Most tests report
 * link, read and registration events first, then build or refresh a view and compare what its
 * models and labels return. The window keeps its own snapshot of the status and takes a new one on
 * Refresh, while the status line is handed the status each time. Event times are fixed, so the
 * expected texts can be exact. The last tests cover the drawn icons, pixel by pixel, and the
 * Korean names of dialog buttons.
 */
#include "app/StationStatusView.h"
#include "app/StatusIcons.h"
#include "app/StatusLine.h"
#include "app/Translations.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// Base of the event times in these tests. Expected texts such as 14:00:49 are this time plus a
// number of seconds, so changing it means changing them too.
const QDateTime kT0(QDate(2024, 3, 5), QTime(14, 0, 0));

// 50 stations listed out of order, each with an outcome chosen by its number: sent to
// both, to server 1 only, a failed read, or never touched.
StatusDot Expected(int id)
{
    // The remainder cycles through four outcomes. Over 100 to 149 that makes 13 green (100, 104
    // ... 148), 13 amber, 12 red and 12 grey. The counts in the expected summaries come from this
    // split.
    switch (id % 4) {
    case 0: return StatusDot::Green;
    case 1: return StatusDot::Amber;
    case 2: return StatusDot::Red;
    default: return StatusDot::Grey;
    }
}

// Shared setup for three tests. Their expected cells, counts and last registration times follow
// from the number range, the formulas for the readings and the one-second steps used here.
void FillMixed(RelayStatus& st)
{
    StationTable table;
    for (int i = 0; i < 50; ++i)
        table.push_back(TStationName{100 + i, QStringLiteral("%1동 측정소").arg(100 + i)});
    // Shuffled so that the sorted rows seen later must come from the code under test and not from
    // the input order. The fixed seed keeps the order the same from run to run.
    std::shuffle(table.begin(), table.end(), std::mt19937(17));
    // Server 2 does not count as configured until this is called; the status line test below sees
    // an empty text for it before then.
    st.SetServerConfigured(2, true);
    st.SetStations(table);
    st.ServerConnecting(1);
    st.ServerConnected(1);
    st.ServerLoggedIn(1);
    // Server 2 is down with a reason and a time before the walk starts. This is what later gives
    // the partly sent stations their reason.
    st.ServerDown(2, QStringLiteral("오류 111"), kT0);
    st.BeginWalk(kT0);
    // The walk goes by number, so the servers' last registrations are those of 148 and 149.
    for (int id = 100; id < 150; ++id) {
        // One second per station number, so station 149 is read at 14:00:49.
        const QDateTime at = kT0.addSecs(id - 100);
        switch (Expected(id)) {
        case StatusDot::Green:
            st.StationRead(id, QString::number(id % 70), QString::number(id % 30), at);
            // The mask says which servers took the registration. The status records it as told,
            // even though server 2 was reported down above, and so the station still becomes
            // green.
            st.RegistrationSent(id, kServer1 | kServer2, at);
            break;
        case StatusDot::Amber:
            st.StationRead(id, QString::number(id % 70), QString::number(id % 30), at);
            st.RegistrationSent(id, kServer1, at);
            break;
        case StatusDot::Red: st.StationReadFailed(id, QStringLiteral("수집 실패"), at); break;
        // Untouched stations get no event at all, which leaves them out of the 38 in the summary.
        // Expected never returns violet or brown.
        case StatusDot::Grey:
        case StatusDot::Violet:
        case StatusDot::Brown: break;
        }
    }
    // The end of the walk, not the last reading, supplies the time in the summary: 60 seconds
    // after the start is 14:01:00.
    st.EndWalk(kT0.addSecs(60));
}

} // namespace

TEST(StatusViewTest, StationRowsByNumberWithOutcomeDots)
{
    RelayStatus st;
    FillMixed(st);
    // No Refresh follows, so the rows checked below must have been loaded by the constructor. The
    // status is declared first because the view goes back to it on each Refresh and must not
    // outlive it.
    StationStatusView view(st);
    view.show();
    EXPECT_EQ(view.windowTitle(), QStringLiteral("관측소 상태"));

    const StationStatusModel* m = view.StationModel();
    ASSERT_EQ(m->rowCount(), 50);
    for (int r = 0; r < 50; ++r) {
        const int id = m->index(r, StationStatusModel::ColNumber).data().toInt();
        // Fatal on a mismatch, because the checks after it, and the single cells read further
        // down, take row r to be station 100 + r.
        ASSERT_EQ(id, 100 + r) << "rows follow the station number";
        EXPECT_EQ(m->index(r, StationStatusModel::ColName).data().toString(), QStringLiteral("%1동 측정소").arg(id));
        EXPECT_EQ(m->index(r, StationStatusModel::ColOutcome).data(StationStatusModel::DotRole).toInt(),
                  static_cast<int>(Expected(id)))
            << "station " << id;
        EXPECT_FALSE(m->index(r, StationStatusModel::ColOutcome).data(Qt::DecorationRole).value<QIcon>().isNull());
    }
    // One of each kind, in full.
    auto cell = [&](int row, int col) { return m->index(row, col).data().toString(); };
    EXPECT_EQ(cell(0, StationStatusModel::ColOutcome), QStringLiteral("서버1, 서버2 전송"));  // 100
    // The readings follow from the number: 100 % 70 is 30 for PM10 and 100 % 30 is 10 for PM2.5.
    EXPECT_EQ(cell(0, StationStatusModel::ColPm10), QStringLiteral("30"));
    EXPECT_EQ(cell(0, StationStatusModel::ColPm25), QStringLiteral("10"));
    EXPECT_EQ(cell(0, StationStatusModel::ColReadAt), QStringLiteral("2024-03-05 14:00:00"));
    EXPECT_EQ(cell(1, StationStatusModel::ColReason), QStringLiteral("서버2 로그인 안 됨"));  // 101
    EXPECT_EQ(cell(2, StationStatusModel::ColOutcome), QStringLiteral("읽기 실패"));  // 102
    EXPECT_EQ(cell(2, StationStatusModel::ColReason), QStringLiteral("읽기 실패: 수집 실패"));
    // A failed read leaves the read time empty, although the failure itself was reported with a
    // time.
    EXPECT_EQ(cell(2, StationStatusModel::ColReadAt), QString());
    EXPECT_EQ(cell(3, StationStatusModel::ColOutcome), QStringLiteral("-"));  // 103

    const ServerStatusModel* s = view.ServerModel();
    ASSERT_EQ(s->rowCount(), 2);
    EXPECT_EQ(s->index(0, ServerStatusModel::ColServer).data().toString(), QStringLiteral("서버1"));
    EXPECT_EQ(s->index(0, ServerStatusModel::ColState).data().toString(), QStringLiteral("로그인됨"));
    EXPECT_EQ(s->index(0, 0).data(ServerStatusModel::DotRole).toInt(), static_cast<int>(StatusDot::Green));
    EXPECT_EQ(s->index(1, ServerStatusModel::ColState).data().toString(), QStringLiteral("연결 안 됨"));
    // The window gives the error's date as well; the status line shows the same error with the
    // time only.
    EXPECT_EQ(s->index(1, ServerStatusModel::ColError).data().toString(),
              QStringLiteral("오류 111 (2024-03-05 14:00:00)"));
    EXPECT_EQ(s->index(1, 0).data(ServerStatusModel::DotRole).toInt(), static_cast<int>(StatusDot::Red));

    // 26 is 13 green plus 13 amber, and 38 adds the 12 failed reads. Those 12 are the stations
    // named as not sent, and the 13 amber ones went to some servers only. The 12 untouched
    // stations appear in no count.
    EXPECT_EQ(view.Summary()->text(),
              QStringLiteral("관측소 26/38 전송 (마지막 수집 14:01:00) - 서버2 로그인 안 됨, 관측소 12곳 전송 안 됨, "
                             "관측소 13곳 일부 서버만 전송"));
}

// What the operator sees changes on Refresh only; a new station list resets the model,
// the same list only signals changed data.
TEST(StatusViewTest, RefreshTakesANewSnapshot)
{
    RelayStatus st;
    FillMixed(st);
    StationStatusView view(st);
    StationStatusModel* m = view.StationModel();
    // Connected after the view is built, so the first load is not counted.
    int resets = 0, changes = 0;
    QObject::connect(m, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(m, &QAbstractItemModel::dataChanged, [&] { ++changes; });

    st.BeginWalk(kT0.addSecs(120));
    st.RegistrationSent(103, kServer1 | kServer2, kT0.addSecs(121));
    st.EndWalk(kT0.addSecs(180));
    // The model still answers from the snapshot taken at construction, although the status has
    // already changed.
    EXPECT_EQ(m->index(3, StationStatusModel::ColOutcome).data().toString(), QStringLiteral("-"))
        << "no change before the refresh";
    view.Refresh();
    // The same 50 numbers are still listed, so the model keeps its rows and reports the new
    // contents with one dataChanged signal. A reset here would make an attached view drop its
    // selection.
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(m->index(3, StationStatusModel::ColOutcome).data().toString(), QStringLiteral("서버1, 서버2 전송"));

    // A registration for an unknown number adds a station to the status. The set of rows then
    // differs, so the model has to reset; 7 sorts before 100 and becomes row 0.
    st.RegistrationSent(7, kServer1, kT0.addSecs(200));  // read by hand, not in the table
    view.Refresh();
    EXPECT_EQ(resets, 1);
    ASSERT_EQ(m->rowCount(), 51);
    EXPECT_EQ(m->index(0, StationStatusModel::ColNumber).data().toInt(), 7);
}

// The answer column's dot: what the servers that took the last registration said to it.
TEST(StatusViewTest, AnswerDotFollowsWhatTheServersSaid)
{
    const unsigned kBoth = kServer1 | kServer2;
    const struct Case {
        const char* what;
        // Server bit masks: where the registration went, then which servers answered, refused it
        // or left it unanswered. A server in sentTo but in none of the other three is still
        // awaited.
        unsigned sentTo, answered, refused, unanswered;
        StatusDot dot;
    } cases[] = {
        {"answers awaited", kBoth, 0, 0, 0, StatusDot::Grey},
        {"every server answered", kBoth, kBoth, 0, 0, StatusDot::Green},
        {"one answered, one still to", kBoth, kServer1, 0, 0, StatusDot::Grey},
        {"one answered, one left it unanswered", kBoth, kServer1, 0, kServer2, StatusDot::Amber},
        {"refused by the only server", kServer2, 0, kServer2, 0, StatusDot::Red},
        {"left unanswered, the other still to answer", kBoth, 0, 0, kServer1, StatusDot::Red},
        {"an answer from a server it did not go to counts for nothing", kServer1, kServer2, 0, kServer1,
         StatusDot::Red},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayStatus st;
        st.SetServerConfigured(2, true);
        st.SetStations({TStationName{1, QStringLiteral("202동")}});
        st.RegistrationSent(1, c.sentTo, kT0);
        // No case sets two outcomes for the same server, so the order of the three calls within
        // one pass does not matter.
        for (int server = 1; server <= 2; ++server) {
            const unsigned bit = server == 1 ? kServer1 : kServer2;
            if (c.answered & bit)
                st.StationAnswered(1, server, kT0);
            if (c.refused & bit)
                st.StationRefused(1, server);
            if (c.unanswered & bit)
                st.StationUnanswered(1, server);
        }
        // The rule is checked twice, directly and through the model's role below, so the window
        // cannot show a different dot from the one the function gives.
        EXPECT_EQ(static_cast<int>(AnswerDotOf(*st.Station(1))), static_cast<int>(c.dot));
        StationStatusView view(st);
        const QModelIndex cell = view.StationModel()->index(0, StationStatusModel::ColAnswer);
        EXPECT_EQ(cell.data(StationStatusModel::AnswerDotRole).toInt(), static_cast<int>(c.dot));
        EXPECT_FALSE(cell.data(Qt::DecorationRole).value<QIcon>().isNull());
    }
    // Nothing sent gives no decoration at all, which differs from the grey dot of a registration
    // whose answer is awaited.
    RelayStatus none;
    none.SetStations({TStationName{1, QStringLiteral("202동")}});
    StationStatusView view(none);
    EXPECT_FALSE(view.StationModel()->index(0, StationStatusModel::ColAnswer).data(Qt::DecorationRole).isValid())
        << "no dot before anything went out";
}

// A walk that found the source gone: its stations are violet with the reason, the source
// line says so, and the changes are listed newest first; a registration left three
// intervals behind turns brown.
TEST(StatusViewTest, SkippedAndStaleStationsSourceAndChanges)
{
    RelayStatus st;
    // With a 10 second interval a registration turns stale once it is more than 30 seconds old.
    st.SetInterval(10);
    st.SetStations({{1, QStringLiteral("101동")}, {2, QStringLiteral("102동")}, {3, QStringLiteral("103동")}});
    st.ServerLoggedIn(1, kT0);
    st.StationRead(1, QStringLiteral("31"), QStringLiteral("12"), kT0);
    st.RegistrationSent(1, kServer1, kT0);
    st.StationRead(2, QStringLiteral("32"), QStringLiteral("13"), kT0.addSecs(40));
    st.RegistrationSent(2, kServer1, kT0.addSecs(40));
    st.BeginWalk(kT0.addSecs(50));
    st.SourceUnreachable(QStringLiteral("DB 연결 실패"), kT0.addSecs(50));
    st.StationSkipped(3, QStringLiteral("DB 연결 실패로 건너뜀"), kT0.addSecs(50));
    st.EndWalk(kT0.addSecs(50));

    StationStatusView view(st);
    // The time is passed in, so ages are counted to 14:00:55. Station 1 registered 55 seconds
    // earlier and is stale; station 2 registered 15 seconds earlier and is not.
    view.Refresh(kT0.addSecs(55));
    const StationStatusModel* m = view.StationModel();
    auto dot = [&](int row) { return static_cast<StatusDot>(m->index(row, 0).data(StationStatusModel::DotRole).toInt()); };
    auto cell = [&](int row, int col) { return m->index(row, col).data().toString(); };
    EXPECT_EQ(dot(0), StatusDot::Brown);
    EXPECT_EQ(cell(0, StationStatusModel::ColOutcome), QStringLiteral("서버1 전송 (오래됨)"));
    EXPECT_EQ(cell(0, StationStatusModel::ColReason), QStringLiteral("오래됨 - 30초 넘게 새 등록 없음"));
    EXPECT_EQ(dot(1), StatusDot::Green);
    EXPECT_EQ(dot(2), StatusDot::Violet);
    EXPECT_EQ(cell(2, StationStatusModel::ColOutcome), QStringLiteral("건너뜀"));
    EXPECT_EQ(cell(2, StationStatusModel::ColReason), QStringLiteral("DB 연결 실패로 건너뜀"));
    // Different enum values could still share a colour, so the colours themselves are compared for
    // the pairs an operator must tell apart.
    EXPECT_NE(DotColor(StatusDot::Violet), DotColor(StatusDot::Red));
    EXPECT_NE(DotColor(StatusDot::Brown), DotColor(StatusDot::Grey));

    EXPECT_EQ(view.SourceText()->text(), QStringLiteral("DB: 연결 안 됨 - DB 연결 실패 (14:00:50)"));
    ASSERT_EQ(view.ChangeList()->count(), 3);
    EXPECT_EQ(view.ChangeList()->item(0)->text(), QStringLiteral("2024-03-05 14:00:50  DB 연결 안 됨 - DB 연결 실패"));
    // The login at 14:00:00 is the oldest of the three changes and so comes last.
    EXPECT_EQ(view.ChangeList()->item(2)->text(), QStringLiteral("2024-03-05 14:00:00  서버1 로그인됨"));

    // Time alone turns the second station stale at the next refresh.
    view.Refresh(kT0.addSecs(71));
    // Station 2 is now 31 seconds old, just past the limit, with no new event reported.
    EXPECT_EQ(dot(1), StatusDot::Brown);
}

TEST(StatusViewTest, StatusLineShowsConfiguredServers)
{
    RelayStatus st;
    StatusLine line;
    line.Refresh(st);
    EXPECT_EQ(line.ServerText(1), QStringLiteral("서버1: 연결 안 됨 - 마지막 등록 없음"));
    EXPECT_EQ(line.ServerText(2), QString()) << "server 2 is not configured";
    EXPECT_EQ(line.WalkText(), QStringLiteral("관측소 수집 전"));
    EXPECT_EQ(line.SourceText(), QStringLiteral("DB: 확인 전"));
    EXPECT_EQ(line.SourceDot(), StatusDot::Grey);

    FillMixed(st);
    line.Refresh(st);
    // Station 149 is amber and went to server 1 only, at 14:00:49. The last one sent to both was
    // 148, which is why server 2 shows 14:00:48 below, and keeps showing it while down.
    EXPECT_EQ(line.ServerText(1), QStringLiteral("서버1: 로그인됨 - 마지막 등록 14:00:49"));
    EXPECT_EQ(line.ServerDot(1), StatusDot::Green);
    EXPECT_EQ(line.ServerText(2), QStringLiteral("서버2: 연결 안 됨 - 오류 111 (14:00:00) - 마지막 등록 14:00:48"));
    EXPECT_EQ(line.ServerDot(2), StatusDot::Red);
    EXPECT_EQ(line.WalkText(), QStringLiteral("관측소 26/38 전송 (마지막 수집 14:01:00)"));
    // Nothing reported the source as connected; the successful reads imply it, and the last of
    // them, for station 149, gives the time.
    EXPECT_EQ(line.SourceText(), QStringLiteral("DB: 연결됨 (마지막 수집 14:00:49)"));
    EXPECT_EQ(line.SourceDot(), StatusDot::Green);

    st.SourceUnreachable(QStringLiteral("DB 연결 실패"), kT0.addSecs(70));
    line.Refresh(st);
    EXPECT_EQ(line.SourceText(), QStringLiteral("DB: 연결 안 됨 - DB 연결 실패 (14:01:10)"));
    EXPECT_EQ(line.SourceDot(), StatusDot::Red);
}

TEST(StatusViewTest, TrayIconsCarryTheStateColour)
{
    // Samples two points of a 32 pixel image: one near the left edge at mid height, inside the
    // disc but clear of any badge, and one in the lower right, where the badge sits. Another size
    // would need other coordinates.
    auto centreAndCorner = [](const QIcon& icon) {
        const QImage img = icon.pixmap(32, 32).toImage();
        return std::pair{img.pixelColor(4, 16), img.pixelColor(24, 24)};
    };
    for (TrayState s : {TrayState::Normal, TrayState::Warning, TrayState::Fault}) {
        const QColor want = DotColor(DotOf(s));
        const auto [edge, corner] = centreAndCorner(TrayStateIcon(s));
        // rgb() leaves out alpha, so only the colour is compared.
        EXPECT_EQ(edge.rgb(), want.rgb()) << "the disc itself is coloured";

        // Over a base icon, the base stays and a badge carries the colour.
        QPixmap base(32, 32);
        base.fill(Qt::blue);
        // With a base icon given, the left point must keep the base's blue and only the lower
        // right may take the state's colour.
        const auto [baseEdge, badge] = centreAndCorner(TrayStateIcon(s, QIcon(base)));
        EXPECT_EQ(baseEdge.rgb(), QColor(Qt::blue).rgb());
        EXPECT_EQ(badge.rgb(), want.rgb());
    }
}

// The window and the tray draw the desktop entry's picture themselves; it must stay the
// picture the installed SVG shows, at the small sizes a tray uses and at the largest.
TEST(StatusViewTest, DrawnRelayIconIsTheInstalledSvg)
{
    const QIcon svg(QStringLiteral(DUDAZUR_SOURCE_DIR "/dist/norva-dudazur.svg"));
    if (svg.pixmap(16, 16).isNull())
        GTEST_SKIP() << "Qt's SVG icon engine (libqt6svg6) is not installed";
    const QIcon drawn = RelayIcon();
    for (int size : {16, 22, 32, 64}) {
        // Both images are brought to one premultiplied format. Fully transparent pixels are then
        // zero in every channel, so a colour hidden under zero alpha cannot count as a difference.
        const QImage want = svg.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QImage got = drawn.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // Fatal, because the loops below read size by size pixels from both images.
        ASSERT_EQ(got.size(), QSize(size, size));
        // Antialiased edges may differ a little from one rasteriser to the other; a moved
        // dot, a wrong colour or a missing rim differs by far more.
        double sum = 0;
        int worst = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QRgb a = want.pixel(x, y), b = got.pixel(x, y);
                for (int d : {qRed(a) - qRed(b), qGreen(a) - qGreen(b), qBlue(a) - qBlue(b), qAlpha(a) - qAlpha(b)}) {
                    sum += std::abs(d);
                    worst = std::max(worst, std::abs(d));
                }
            }
        // The mean over all four channels catches a broad shift; at 16 px the sum must stay below
        // 2 * 1024 = 2048.
        EXPECT_LT(sum / (size * size * 4), 2.0) << size << " px";
        // The largest single difference catches a small local fault that the mean would hide: at
        // 64 px one channel off by 255 adds only about 0.016 to the mean.
        EXPECT_LT(worst, 80) << size << " px";
    }
}

// Qt's Korean catalogue names the standard buttons; the close question's text asks for
// "예(Y)" and "아니오(N)", so its buttons are set to read exactly that.
TEST(StatusViewTest, KoreanQtTextsAndCloseQuestionButtons)
{
    // Installed on the application object before the boxes are made, so their standard buttons
    // find the Korean texts. Fatal, since the checks below depend on it.
    ASSERT_TRUE(InstallKoreanQtTranslation(*qApp)) << "qtbase_ko.qm missing (qt6-translations-l10n)";
    QMessageBox plain(QMessageBox::NoIcon, QStringLiteral("트레이로 최소화 할까요?"), QStringLiteral("?"),
                      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    EXPECT_EQ(plain.button(QMessageBox::Cancel)->text(), QStringLiteral("취소"));
    // The catalogue's own No reads 아니요(N), not the 아니오(N) that the question names.
    EXPECT_EQ(plain.button(QMessageBox::Yes)->text(), QStringLiteral("예(&Y)"));
    EXPECT_EQ(plain.button(QMessageBox::No)->text(), QStringLiteral("아니요(&N)"));

    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("트레이로 최소화 할까요?"), QStringLiteral("?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    SetKoreanYesNoCancel(box);
    QStringList shown;
    for (QAbstractButton* b : box.buttons())
        shown << b->text().remove(QLatin1Char('&'));
    // The order of a box's buttons depends on the platform's layout, so the texts are sorted
    // before they are compared.
    shown.sort();
    EXPECT_EQ(shown, QStringList({QStringLiteral("아니오(N)"), QStringLiteral("예(Y)"), QStringLiteral("취소")}));
    // The ampersand stripped above marks the shortcut key; here it is checked to be still in
    // place.
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QStringLiteral("예(&Y)"));
    EXPECT_EQ(box.button(QMessageBox::No)->text(), QStringLiteral("아니오(&N)"));
}
