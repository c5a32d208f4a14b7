// The window's notice to the companion program on a real (private) X display: the
// registration finds the companion window by its exact title and posts it 1025 or 1026,
// with and without a window manager. Addresses 127.0.0.148..149.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/LinkSupport.h"
#include "support/LinkX11.h"
#include "support/SimProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <csignal>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QString kTitle = QStringLiteral("미세먼지 모니터링 시스템");

class CompanionFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(QStringLiteral(DUDAZUR_BINARY_DIR "/companion-window")).isExecutable())
            << "build the target companion-window";
        x = std::make_unique<LinkXDisplay>();
        ASSERT_TRUE(x->Ready()) << "the private X server (Xvfb) did not come up";
        hadDisplay = qEnvironmentVariableIsSet("DISPLAY");
        savedDisplay = qgetenv("DISPLAY");
        // The relay's own notifier looks at $DISPLAY of this process.
        qputenv("DISPLAY", x->Display().toUtf8());
    }
    void TearDown() override
    {
        fx.reset();
        hadDisplay ? void(qputenv("DISPLAY", savedDisplay)) : void(qunsetenv("DISPLAY"));
    }

    // A window with the real X11 notifier and debug logging on.
    TForm1& Make(const QString& ip)
    {
        fx = std::make_unique<FormFixture>();
        return fx->CreateSettled({.debugCheck = true, .ip = ip}, [](TForm1Env& env) { env.notifier = nullptr; });
    }

    // Runs the same story with or without a window manager: a near miss alone hears
    // nothing; the companion hears 1026 while nobody is bound and 1025 once a server is.
    void NoticeStory(const QString& address)
    {
        auto sim = std::make_unique<SimProcess>(address, 15010);
        ASSERT_TRUE(sim->Start()) << sim->Output().toStdString();
        TForm1& f = Make(address);
        Probe(f).Type(Probe(f).szStationName(), QStringLiteral("202동"));

        ChildProcess* nearMiss = x->OpenWindow(kTitle + QLatin1Char(' '));
        ASSERT_NE(nearMiss, nullptr);
        f.addBtnClick();
        EXPECT_TRUE(fx->ViewMessages().isEmpty()) << "no companion: no line about a notice";

        ChildProcess* companion = x->OpenWindow(kTitle);
        ASSERT_NE(companion, nullptr);
        if (withWindowManager) {
            ASSERT_TRUE(WaitUntil([&] { return x->Framed(x->WindowId(companion)); }, 10000))
                << "openbox did not frame the companion window";
        }

        NextWalk(f);
        f.addBtnClick();
        EXPECT_EQ(Heard(*companion), QStringLiteral("notice 1026 0 0"));
        EXPECT_EQ(fx->ViewMessages(), QStringList{"윈도우 메시지 전송."});

        ASSERT_TRUE(ConnectAndBind(f));
        f.ClrBtnClick();
        f.addBtnClick();
        const QStringList lines = fx->ViewMessages(); // before the server's answer comes
        EXPECT_EQ(Heard(*companion), QStringLiteral("notice 1025 1 1"));
        ASSERT_EQ(lines.size(), 3);
        EXPECT_TRUE(lines[0].startsWith("[서버1] Send Add : Tx>> "));
        EXPECT_EQ(lines.mid(1), QStringList({"[서버1] 정보 등록 패킷 전송 완료 : 202동", "윈도우 메시지 전송."}));
        EXPECT_FALSE(Heard(*companion, 300)) << "one notice per registration";

        // A burst of registrations within one refresh period: each is heard, once.
        f.ClrBtnClick();
        for (int i = 0; i < 3; ++i)
            f.addBtnClick();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Heard(*companion), QStringLiteral("notice 1025 1 1")) << "notice " << i;
        EXPECT_FALSE(Heard(*companion, 300)) << "one notice per registration";
        EXPECT_EQ(fx->ViewMessages().count(QStringLiteral("윈도우 메시지 전송.")), 3);
        EXPECT_FALSE(nearMiss->WaitLine(QStringLiteral("notice "), 0)) << "the near miss was notified";
    }

    // The window sends its notices on a later turn of its event loop: the loop runs while
    // the next notice is waited for.
    static std::optional<QString> Heard(ChildProcess& w, int ms = 5000)
    {
        const QDeadlineTimer deadline(ms);
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (auto line = w.WaitLine(QStringLiteral("notice "), 20))
                return line;
            if (deadline.hasExpired())
                return std::nullopt;
        }
    }

    // The window searched for the companion in the registration above; a search runs again
    // in the next walk of the collection cycle.
    static void NextWalk(TForm1& f)
    {
        f.Env().notifier->EndWalk();
        f.Env().notifier->BeginWalk();
    }

    std::unique_ptr<LinkXDisplay> x;
    std::unique_ptr<FormFixture> fx;
    bool withWindowManager = false;
    bool hadDisplay = false;
    QByteArray savedDisplay;
};

TEST_F(CompanionFormTest, CompanionWindowOnABareDisplayHearsEachRegistration)
{
    NoticeStory(QStringLiteral("127.0.0.148"));
}

TEST_F(CompanionFormTest, CompanionWindowFramedByOpenboxHearsEachRegistration)
{
    ASSERT_TRUE(x->StartWindowManager()) << "openbox is needed (Debian package openbox)";
    withWindowManager = true;
    NoticeStory(QStringLiteral("127.0.0.149"));
}

// A companion that comes after the relay started, changes its title, is replaced and goes
// away: each registration notifies the window that has the title at that moment, found by
// the search of the walk it runs in. Address 127.0.0.148.
TEST_F(CompanionFormTest, NoticeFollowsTheWindowThatHasTheTitle)
{
    TForm1& f = Make(QStringLiteral("127.0.0.148"));
    Probe(f).Type(Probe(f).szStationName(), QStringLiteral("202동"));
    auto logged = [&] {
        const QStringList lines = fx->ViewMessages();
        f.ClrBtnClick();
        return lines;
    };
    const QStringList noticeLine{QStringLiteral("윈도우 메시지 전송.")};
    f.addBtnClick();
    EXPECT_TRUE(logged().isEmpty()) << "no companion yet";

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), x->Display());
    ChildProcess first(QStringLiteral(DUDAZUR_BINARY_DIR "/companion-window"),
                       {QStringLiteral("--title"), kTitle, QStringLiteral("--retitle"), QStringLiteral("메모장"),
                        QStringLiteral("--timeout"), QStringLiteral("120")},
                       env);
    ASSERT_TRUE(first.WaitLine(QStringLiteral("ready "), 10000));
    NextWalk(f);
    f.addBtnClick();
    EXPECT_EQ(Heard(first), QStringLiteral("notice 1026 0 0"));
    EXPECT_EQ(logged(), noticeLine);

    first.Signal(SIGUSR1);
    ASSERT_TRUE(first.WaitLine(QStringLiteral("retitled")));
    f.addBtnClick();
    EXPECT_TRUE(logged().isEmpty()) << "the window no longer has the title";

    ChildProcess* second = x->OpenWindow(kTitle);
    ASSERT_NE(second, nullptr);
    NextWalk(f);
    f.addBtnClick();
    EXPECT_EQ(Heard(*second), QStringLiteral("notice 1026 0 0"));
    EXPECT_EQ(logged(), noticeLine);
    EXPECT_FALSE(Heard(first, 300)) << "the renamed window was notified";

    second->Stop();
    EXPECT_TRUE(WaitUntil([&] {
        f.addBtnClick();
        return logged().isEmpty();
    }, 5000)) << "a companion that is gone was still notified";
}

} // namespace
