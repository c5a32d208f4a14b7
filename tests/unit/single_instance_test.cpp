#include "platform/SingleInstance.h"
#include "support/platform_child_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/stat.h>

namespace {

const QString kProbe = QStringLiteral(DUDAZUR_BINARY_DIR "/single-instance-probe");
const QString kSocketName = QStringLiteral("NORVA_DUDAZUR_RESTORE_MSG");

// Every test has a runtime folder of its own, handed to the probes as XDG_RUNTIME_DIR.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        ASSERT_TRUE(QFileInfo(kProbe).isExecutable()) << "build the target single-instance-probe: " << kProbe.toStdString();
        runtime_ = tmp_.filePath(QStringLiteral("run"));
    }

    std::unique_ptr<ChildProcess> Start(const QString& runtime = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.isEmpty() ? runtime_ : runtime);
        auto child = std::make_unique<ChildProcess>(kProbe, QStringList{}, env);
        EXPECT_TRUE(child->Started());
        return child;
    }

    // A later start that finds an instance running: it posts and ends with 0.
    void ExpectSecondPosts()
    {
        auto second = Start();
        EXPECT_EQ(second->WaitLine(QStringLiteral("second")), QStringLiteral("second"));
        EXPECT_EQ(second->WaitLine(QStringLiteral("posted")), QStringLiteral("posted"));
        EXPECT_EQ(second->WaitExit(), 0);
    }

    QTemporaryDir tmp_;
    QString runtime_;
};

TEST_F(SingleInstanceTest, SecondStartRestoresTheFirstAndEnds)
{
    auto first = Start();
    ASSERT_EQ(first->WaitLine(QStringLiteral("first")), QStringLiteral("first"));

    // Each later start is one restore request; none of them becomes an instance.
    for (int start = 0; start < 2; ++start) {
        ExpectSecondPosts();
        EXPECT_EQ(first->WaitLine(QStringLiteral("restore")), QStringLiteral("restore"));
    }
    EXPECT_EQ(first->Process().state(), QProcess::Running);
    EXPECT_FALSE(first->AllLines().contains(QStringLiteral("not listening")));
}

TEST_F(SingleInstanceTest, NewStartIsFirstOnceTheOldInstanceLetGo)
{
    struct Case {
        const char* name;
        bool kill;
    };
    for (const Case& c : {Case{"released, process still alive", false}, Case{"killed", true}}) {
        SCOPED_TRACE(c.name);
        auto old = Start();
        ASSERT_EQ(old->WaitLine(QStringLiteral("first")), QStringLiteral("first"));
        if (c.kill) {
            old->Signal(SIGKILL);
            old->WaitExit();
        } else {
            old->Process().write("release\n");
            ASSERT_EQ(old->WaitLine(QStringLiteral("released")), QStringLiteral("released"));
        }

        auto next = Start();
        ASSERT_EQ(next->WaitLine(QStringLiteral("first")), QStringLiteral("first"));
        ExpectSecondPosts();
        EXPECT_EQ(next->WaitLine(QStringLiteral("restore")), QStringLiteral("restore"));
        // The request goes to the holder only, never to the process that let go.
        EXPECT_FALSE(old->AllLines().contains(QStringLiteral("restore")));
    }
}

TEST_F(SingleInstanceTest, SocketLeftByAKilledInstanceDoesNotBlockTheNext)
{
    auto crashed = Start();
    ASSERT_EQ(crashed->WaitLine(QStringLiteral("first")), QStringLiteral("first"));
    crashed->Signal(SIGKILL);
    crashed->WaitExit();
    const QString socketPath = runtime_ + QLatin1Char('/') + kSocketName;
    ASSERT_TRUE(QFileInfo::exists(socketPath)) << "a killed instance should leave its socket behind";

    auto next = Start();
    ASSERT_EQ(next->WaitLine(QStringLiteral("first")), QStringLiteral("first"));
    ExpectSecondPosts();
    EXPECT_EQ(next->WaitLine(QStringLiteral("restore")), QStringLiteral("restore"));
    EXPECT_FALSE(next->AllLines().contains(QStringLiteral("not listening")));
}

TEST_F(SingleInstanceTest, SecondStartEndsQuietlyWhenTheHolderDoesNotListen)
{
    // The holder has the lock but no socket yet (still starting up): the request is lost,
    // the second start ends all the same.
    qputenv("XDG_RUNTIME_DIR", runtime_.toUtf8());
    SingleInstance holder(QStringLiteral("Norva_Dudazur_Dust_SingleInstance_Mutex"), kSocketName);
    const auto outcome = holder.Acquire();
    qunsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(outcome, SingleInstance::Outcome::First);

    auto second = Start();
    EXPECT_EQ(second->WaitLine(QStringLiteral("second")), QStringLiteral("second"));
    EXPECT_EQ(second->WaitLine(QStringLiteral("unreached")), QStringLiteral("unreached"));
    EXPECT_EQ(second->WaitExit(), 0);
}

TEST_F(SingleInstanceTest, NoGuardWhenTheRuntimeFolderCannotBeMade)
{
    // A regular file where a folder would have to be: no folder can be made below it,
    // not even by root.
    QFile blocker(tmp_.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString impossible = blocker.fileName() + QStringLiteral("/run");

    // Without a guard two instances run side by side.
    auto one = Start(impossible);
    auto two = Start(impossible);
    EXPECT_EQ(one->WaitLine(QStringLiteral("noguard")), QStringLiteral("noguard"));
    EXPECT_EQ(two->WaitLine(QStringLiteral("noguard")), QStringLiteral("noguard"));
    EXPECT_EQ(one->Process().state(), QProcess::Running);
    EXPECT_EQ(two->Process().state(), QProcess::Running);
}

// Without $XDG_RUNTIME_DIR the folder lives in the shared temporary folder, so it must be
// a private directory of ours and never somebody's symlink.
class FallbackFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        savedXdg_ = qgetenv("XDG_RUNTIME_DIR");
        savedTmp_ = qgetenv("TMPDIR");
        hadXdg_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        hadTmp_ = qEnvironmentVariableIsSet("TMPDIR");
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
    }
    void TearDown() override
    {
        hadXdg_ ? void(qputenv("XDG_RUNTIME_DIR", savedXdg_)) : void(qunsetenv("XDG_RUNTIME_DIR"));
        hadTmp_ ? void(qputenv("TMPDIR", savedTmp_)) : void(qunsetenv("TMPDIR"));
    }
    SingleInstance::Outcome AcquireOnce()
    {
        SingleInstance guard(QStringLiteral("Norva_Dudazur_Dust_SingleInstance_Mutex"), kSocketName);
        return guard.Acquire();
    }

    QTemporaryDir tmp_;
    QByteArray savedXdg_, savedTmp_;
    bool hadXdg_ = false, hadTmp_ = false;
};

TEST_F(FallbackFolderTest, MadePrivateInTheTemporaryFolder)
{
    const QString folder = SingleInstance::RuntimeFolder();
    EXPECT_EQ(folder, QDir(tmp_.path()).filePath(QStringLiteral("norva-dudazur-%1").arg(::geteuid())));
    EXPECT_EQ(AcquireOnce(), SingleInstance::Outcome::First);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing folder of ours that others could enter is closed again.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    EXPECT_EQ(AcquireOnce(), SingleInstance::Outcome::First);
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FallbackFolderTest, SymlinkInItsPlaceMeansNoGuard)
{
    const QString elsewhere = tmp_.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, SingleInstance::RuntimeFolder()));
    EXPECT_EQ(AcquireOnce(), SingleInstance::Outcome::NoGuard);
    EXPECT_TRUE(QDir(elsewhere).isEmpty()) << "nothing may be created through the link";
}

} // namespace
