// The views follow the servers and the source as they change, not at the end of a walk;
// the stations a walk could not read are marked; the changes reach the desktop's
// notification service, or the tray's balloon when none answers. Loopback addresses
// 127.0.32.201..206 are this file's.

#include "app/StationStatusView.h"
#include "app/StatusIcons.h"
#include "app/StatusLine.h"
#include "support/ChildProcess.h"
#include "support/DbFaultProxy.h"
#include "support/Form1Probe.h"
#include "support/LinkSupport.h"
#include "support/TestDb.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

namespace {

const QString kSim1Host = QStringLiteral("127.0.32.201");
const QString kSim2Host = QStringLiteral("127.0.32.202");
const QString kProxyHost = QStringLiteral("127.0.32.203");
const QString kSim3Host = QStringLiteral("127.0.32.204");
const QString kSim4Host = QStringLiteral("127.0.32.205");

QString ServerCell(StationStatusView& v, int server)
{
    return v.ServerModel()->index(server - 1, ServerStatusModel::ColState).data().toString();
}

// Whether `done` comes true within `ms` of now.
bool Within(int ms, const std::function<bool()>& done)
{
    return WaitUntil(done, ms);
}

class LiveStatusTest : public ::testing::Test {
protected:
    FormFixture fx;
};

TEST_F(LiveStatusTest, BothServersStoppedShowDownInTheOpenViewWithinASecondWithoutAWalk)
{
    auto sim1 = StartSim(kSim1Host, {"--id", "gwuser", "--pw", "0A0B"});
    auto sim2 = StartSim(kSim2Host, {"--id", "gwuser", "--pw", "0A0B"});
    TForm1& f = fx.Create(SiteSettings{.ip = kSim1Host, .ip2 = kSim2Host}, [](TForm1Env& env) {
        env.NotificationBus = QStringLiteral("unix:path=/nonexistent/bus");
    });
    ASSERT_TRUE(SettleStartup(f));
    ASSERT_TRUE(ConnectAndBind(f)) << fx.ViewMessages().join('\n').toStdString();
    StationStatusView* view = OpenStationView(f);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(Within(1000, [&] { return ServerCell(*view, 1) == "로그인됨" && ServerCell(*view, 2) == "로그인됨"; }));
    const auto* line = f.findChild<StatusLine*>(QStringLiteral("StatusLine"));
    ASSERT_NE(line, nullptr);

    // Past the start's quiet minute: the losses are news for the desktop.
    fx.clock.AdvanceSecs(120);
    sim1->Stop();
    sim2->Stop();
    // Once the relay knows, every view follows within a second.
    ASSERT_TRUE(WaitUntil([&] {
        return Probe(f).Status().Server(1).state == ServerState::None &&
               Probe(f).Status().Server(2).state == ServerState::None;
    }));
    EXPECT_TRUE(Within(1000, [&] {
        return ServerCell(*view, 1) == "연결 안 됨" && ServerCell(*view, 2) == "연결 안 됨" &&
               line->ServerDot(1) == StatusDot::Red && line->ServerDot(2) == StatusDot::Red &&
               Probe(f).TrayIcon1()->toolTip().contains("서버2: 연결 안 됨");
    })) << ServerCell(*view, 1).toStdString() << " / " << Probe(f).TrayIcon1()->toolTip().toStdString();
    EXPECT_TRUE(view->Summary()->text().contains("로그인된 서버 없음")) << view->Summary()->text().toStdString();
    EXPECT_FALSE(Probe(f).Status().LastWalk().has_value()) << "no walk ran";
    EXPECT_FALSE(Probe(f).Walking());

    QStringList changes;
    for (int i = 0; i < view->ChangeList()->count(); ++i)
        changes << view->ChangeList()->item(i)->text().mid(21);  // without the time
    EXPECT_TRUE(changes.contains("서버1 연결 끊김")) << changes.join('\n').toStdString();
    EXPECT_TRUE(changes.contains("서버2 연결 끊김")) << changes.join('\n').toStdString();
    // No session bus: each loss goes to the balloon, once.
    EXPECT_TRUE(WaitUntil([&] { return Probe(f).NotesShown().size() >= 2; }));
    EXPECT_EQ(Probe(f).NotesShown(), QStringList({"balloon: 서버1 연결 끊김", "balloon: 서버2 연결 끊김"}));
}

// A station registered once and then never again turns stale on time in the open view,
// with nothing else happening, even when the view's timer fires before the station's time
// (as a long, coarse timer does): it waits again for the rest.
TEST_F(LiveStatusTest, AStationTurnsStaleOnTimeWithNothingElseHappening)
{
    // Interval 10 s: stale once the last registration is more than 30 s old.
    TForm1& f = fx.CreateSettled({.ip = QStringLiteral("127.0.32.206"), .stations = {{1, QStringLiteral("101동")}}});
    StationStatusView* view = OpenStationView(f);
    ASSERT_NE(view, nullptr);
    const auto outcome = [&] { return view->StationModel()->index(0, StationStatusModel::ColOutcome).data().toString(); };

    // The view takes it when the clock is 0.2 s short of the station's stale time, so its
    // timer fires while the clock, standing still, still says it is early.
    const QDateTime registered = fx.clock.Now();
    Probe(f).ReportStatus().RegistrationSent(1, kServer1, registered);
    fx.clock.Set(registered.addMSecs(30800));
    ASSERT_TRUE(Within(2000, [&] { return outcome() == QStringLiteral("서버1 전송"); })) << outcome().toStdString();
    // Long enough for the early timer and the refresh it asks for to have run.
    SpinFor(1500);
    EXPECT_EQ(outcome(), QStringLiteral("서버1 전송")) << "not stale before its time";

    fx.clock.Set(registered.addSecs(32));
    EXPECT_TRUE(Within(2000, [&] { return outcome() == QStringLiteral("서버1 전송 (오래됨)"); })) << outcome().toStdString();
}

// A database stopped under a running relay: the walk's stations turn red (the one that
// found it) and violet (the ones passed over) with the reason, never stay green; the source
// shows it; once it is back, so are they.
TEST_F(LiveStatusTest, DatabaseStoppedMarksTheStationsOfTheWalk)
{
    DUDAZUR_REQUIRE_TEST_DB();
    TestDatabase db;
    db.CreateRealTime();
    db.InsertRealTime("101동", "12/8/21.5/40/0/0");
    db.InsertRealTime("102동", "13/9/22.5/41/0/0");
    db.InsertRealTime("103동", "14/10/23.5/42/0/0");
    DbFaultProxy proxy;
    const DbParams direct = db.Params();
    ASSERT_TRUE(proxy.Listen(kProxyHost, direct.Host, static_cast<quint16>(direct.Port)));
    SimProcess sim(kSim3Host);
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();

    DbParams viaProxy = direct;
    viaProxy.Host = kProxyHost;
    viaProxy.Port = proxy.Port();
    // Ticks come from the test.
    fx.WriteSettings(SiteSettings{.interval = QStringLiteral("600"), .ip = sim.Address(), .mode = 1, .stations = {},
                                  .db = viaProxy});
    TForm1& f = fx.Create([&](TForm1Env& env) { env.ServerPort = sim.Port(); });
    ASSERT_TRUE(SettleStartup(f));
    ASSERT_TRUE(ConnectAndBind(f, 10000)) << fx.ViewMessages().join('\n').toStdString();
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    Probe(f).RunTick();
    StationStatusView* view = OpenStationView(f);
    ASSERT_NE(view, nullptr);
    const StationStatusModel* m = view->StationModel();
    ASSERT_EQ(m->rowCount(), 3);
    auto dots = [&] {
        QList<int> d;
        for (int r = 0; r < m->rowCount(); ++r)
            d << m->index(r, 0).data(StationStatusModel::DotRole).toInt();
        return d;
    };
    const int green = static_cast<int>(StatusDot::Green), red = static_cast<int>(StatusDot::Red),
              violet = static_cast<int>(StatusDot::Violet);
    EXPECT_EQ(dots(), QList<int>({green, green, green})) << fx.ViewMessages().join('\n').toStdString();

    // The server goes away: standing connections drop, new ones close in the handshake.
    proxy.SetFault(DbFaultProxy::Fault::CloseInHandshake);
    proxy.DropAll();
    Probe(f).RunTick();
    const auto* line = f.findChild<StatusLine*>(QStringLiteral("StatusLine"));
    ASSERT_TRUE(WaitUntil([&] { return dots() == QList<int>({red, violet, violet}); }))
        << fx.ViewMessages().join('\n').toStdString();
    auto cell = [&](int row, int col) { return m->index(row, col).data().toString(); };
    EXPECT_TRUE(cell(0, StationStatusModel::ColReason).startsWith("읽기 실패: ")) << cell(0, StationStatusModel::ColReason).toStdString();
    EXPECT_EQ(cell(1, StationStatusModel::ColReason), "DB 연결 실패로 건너뜀");
    EXPECT_EQ(cell(2, StationStatusModel::ColOutcome), "건너뜀");
    EXPECT_TRUE(view->SourceText()->text().startsWith("DB: 연결 안 됨 - DB 연결 실패")) << view->SourceText()->text().toStdString();
    EXPECT_TRUE(line->SourceText().startsWith("DB: 연결 안 됨")) << line->SourceText().toStdString();
    EXPECT_EQ(line->SourceDot(), StatusDot::Red);

    proxy.SetFault(DbFaultProxy::Fault::None);
    Probe(f).RunTick();
    EXPECT_TRUE(WaitUntil([&] { return dots() == QList<int>({green, green, green}); }))
        << fx.ViewMessages().join('\n').toStdString();
    EXPECT_TRUE(WaitUntil([&] { return line->SourceText().startsWith("DB: 연결됨"); })) << line->SourceText().toStdString();
    EXPECT_TRUE(view->ChangeList()->item(0)->text().endsWith("DB 연결됨"));
    EXPECT_TRUE(view->ChangeList()->item(1)->text().endsWith("DB 연결 안 됨 - DB 연결 실패"));
}

// A notification service of the test's own on a private bus: it answers, or it hangs.
class FakeNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    bool hang = false;
    QStringList titles;
    QList<uint> replaces;

public slots:
    uint Notify(const QString&, uint replacesId, const QString&, const QString& summary, const QString&,
                const QStringList&, const QVariantMap&, int)
    {
        titles << summary;
        replaces << replacesId;
        if (hang) {
            setDelayedReply(true);  // and never answered
            return 0;
        }
        return 40 + static_cast<uint>(titles.size());
    }
};

// A session bus of the test's own, so that no desktop's notification service is asked.
class PrivateBus {
public:
    bool Start()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return false;
        proc_ = std::make_unique<ChildProcess>(
            daemon, QStringList{"--session", "--nofork", "--print-address=1", "--address=unix:path=" + dir_.path() + "/bus"});
        if (!proc_->Started())
            return false;
        address_ = proc_->WaitLine(QStringLiteral("unix:")).value_or(QString()).trimmed();
        return !address_.isEmpty();
    }
    QString address_;

private:
    QTemporaryDir dir_;
    std::unique_ptr<ChildProcess> proc_;
};

// The service answers: each loss and return goes to the desktop, a party's note replacing
// its last one. It hangs: the event loop goes on meanwhile, the note reaches the balloon
// after the wait, and the next notes go straight to the balloon.
TEST_F(LiveStatusTest, NotesGoToTheDesktopServiceAndToTheBalloonWhenItHangs)
{
    PrivateBus bus;
    if (!bus.Start())
        GTEST_SKIP() << "dbus-daemon not available";
    QDBusConnection service = QDBusConnection::connectToBus(bus.address_, QStringLiteral("fake-notifications"));
    ASSERT_TRUE(service.isConnected());
    FakeNotifications fake;
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));

    auto sim = StartSim(kSim4Host, {"--id", "gwuser", "--pw", "0A0B"});
    TForm1& f = fx.Create(SiteSettings{.ip = kSim4Host}, [&](TForm1Env& env) {
        env.NotificationBus = bus.address_;
        env.NotificationWaitMs = 1500;
    });
    ASSERT_TRUE(SettleStartup(f));
    ASSERT_TRUE(ConnectAndBind(f));
    fx.clock.AdvanceSecs(120);

    auto bounce = [&] {
        sim->Stop();
        EXPECT_TRUE(WaitUntil([&] { return !Probe(f).FIsBound(); }));
        EXPECT_TRUE(sim->Start());
        EXPECT_TRUE(ConnectAndBind(f));
    };
    bounce();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).NotesShown().size() >= 2; }));
    EXPECT_EQ(Probe(f).NotesShown(), QStringList({"desktop: 서버1 연결 끊김", "desktop: 서버1 다시 로그인됨"}));
    EXPECT_EQ(fake.replaces, QList<uint>({0, 41})) << "the return replaces the loss";

    fake.hang = true;
    sim->Stop();
    ASSERT_TRUE(WaitUntil([&] { return fake.titles.size() == 3; }));
    // While the service keeps the call, the relay goes on.
    QElapsedTimer waited;
    waited.start();
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(100);
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).NotesShown().size() == 3; }, 10000));
    EXPECT_EQ(Probe(f).NotesShown().last(), "balloon: 서버1 연결 끊김");
    EXPECT_GE(ticks, 5) << "the event loop went on during the wait";
    EXPECT_GE(waited.elapsed(), 1000);

    EXPECT_TRUE(sim->Start());
    ASSERT_TRUE(ConnectAndBind(f));
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).NotesShown().size() == 4; }));
    EXPECT_EQ(Probe(f).NotesShown().last(), "balloon: 서버1 다시 로그인됨");
    EXPECT_EQ(fake.titles.size(), 3) << "the service that hung is not asked again at once";
}

} // namespace

#include "live_status_test.moc"
