// The relay as an installed program: --help and --version answer without touching
// anything, other arguments are refused with exit code 2, and without a display the relay
// runs by itself, keeping its files where a service manager tells it.

#include "support/HourFiles.h"
#include "support/ChildProcess.h"
#include "support/SiteSettings.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// Runs a fresh copy of the program as a child process inside a temporary folder and judges it from
// outside: by exit code, by what it prints on each stream, by its hour files and by which files
// appear. The fixture points HOME and the runtime folder into that same temporary folder, so a
// stray file written there shows up in the listing. Tests that expect no traces take the listing
// before the child starts and compare it after the exit. A test that needs more variables adds
// them to the environment before it starts its child.
class InstallProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir().mkpath(dir_.filePath("bin")));
        ASSERT_TRUE(QDir().mkpath(dir_.filePath("rt")));
        exe_ = dir_.filePath("bin/norva-dudazur");
        // The copy fails if bin does not exist yet, so the folders come first; QFile::copy also
        // carries over the permissions, which keeps the copy executable.
        ASSERT_TRUE(QFile::copy(QStringLiteral(DUDAZUR_BINARY_DIR "/norva-dudazur"), exe_));
        env_ = QProcessEnvironment::systemEnvironment();
        // The home folder is named but not created, so its mere existence later means that the
        // program made it.
        env_.insert("HOME", dir_.filePath("home"));
        env_.insert("XDG_RUNTIME_DIR", dir_.filePath("rt"));
        // The environment starts as a copy of the caller's, so a desktop session or a service
        // running the tests would otherwise leak its display and folders into the child.
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                              "CONFIGURATION_DIRECTORY", "STATE_DIRECTORY"})
            env_.remove(v);
    }

    // Every file and folder below the test's folder, relative to it.
    QStringList Everything() const
    {
        QStringList all;
        // Hidden and System are needed to catch dot files, sockets and the like, which the default
        // filter would leave out.
        QDirIterator it(dir_.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            all << QDir(dir_.path()).relativeFilePath(it.next());
        // QDirIterator promises no order; without the sort two listings of the same folder could
        // compare unequal.
        all.sort();
        return all;
    }

    QByteArray HourFiles(const QString& folder) const { return ReadHourFiles(folder); }
    bool WaitForLog(const QString& folder, const QByteArray& needle, int ms = 15000) const
    {
        return WaitForHourFiles(folder, needle, ms);
    }

    // Deleted together with the fixture, after the ChildProcess objects local to a test body are
    // gone.
    QTemporaryDir dir_;
    QString exe_;
    QProcessEnvironment env_;
};

TEST_F(InstallProcessTest, HelpAndVersionPrintTheirTextAndTouchNothing)
{
    // Not empty even now: it holds bin, rt and the copied executable.
    const QStringList before = Everything();
    for (const QString& arg : {QStringLiteral("--version"), QStringLiteral("--help")}) {
        SCOPED_TRACE(arg.toStdString());
        ChildProcess p(exe_, {arg}, env_);
        ASSERT_EQ(p.WaitExit(10000), std::optional<int>(0));
        const QStringList out = p.AllLines();
        ASSERT_FALSE(out.isEmpty());
        EXPECT_TRUE(out.first().startsWith("norva-dudazur 1.")) << out.first().toStdString();
        if (arg == "--help") {
            EXPECT_TRUE(out.join('\n').contains("--version"));
        } else {
            EXPECT_EQ(out.size(), 1);
        }
        EXPECT_TRUE(p.Process().readAllStandardError().isEmpty());
        EXPECT_EQ(Everything(), before) << "no settings file, no log folder, no lock";
    }
}

TEST_F(InstallProcessTest, AnyOtherArgumentIsAUsageErrorWithExitCodeTwo)
{
    const QStringList before = Everything();
    // Two options that are valid alone are refused together, and so is -platform, which Qt would
    // otherwise take out of the arguments for itself.
    for (const QStringList& args : {QStringList{"--bogus"}, QStringList{"--help", "--version"},
                                    QStringList{"-platform", "offscreen"}, QStringList{"settings.INI"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        ChildProcess p(exe_, args, env_);
        ASSERT_EQ(p.WaitExit(10000), std::optional<int>(2));
        EXPECT_TRUE(p.AllLines().isEmpty()) << "nothing on stdout";
        const QByteArray err = p.Process().readAllStandardError();
        EXPECT_EQ(err.count('\n'), 1) << err.constData();
        EXPECT_TRUE(err.contains("--help | --version")) << err.constData();
        EXPECT_EQ(Everything(), before);
    }
}

TEST_F(InstallProcessTest, WithoutADisplayTheRelayRunsByItselfInTheServiceFolders)
{
    // What a systemd unit hands over; no platform is chosen for the relay.
    const QString conf = dir_.filePath("etc"), state = dir_.filePath("state");
    ASSERT_TRUE(QDir().mkpath(conf));
    ASSERT_TRUE(QDir().mkpath(state));
    ASSERT_TRUE(SiteSettings({.stations = {{1, "202동"}}}).Write(conf + "/norva-dudazur.INI"));
    env_.insert("CONFIGURATION_DIRECTORY", conf);
    env_.insert("STATE_DIRECTORY", state);

    ChildProcess first(exe_, {}, env_);
    // The second start below must find the first one already up, so the test waits for its start
    // line before going on.
    ASSERT_TRUE(WaitForLog(state, "Program START : ")) << first.Process().readAllStandardError().constData();
    EXPECT_EQ(QDir(dir_.filePath("bin")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"norva-dudazur"})
        << "nothing beside the executable";
    EXPECT_FALSE(QDir(dir_.filePath("home")).exists()) << "no XDG folder either";

    // A second start has no window to bring back; it ends at once, saying so, and the first
    // runs on.
    ChildProcess second(exe_, {}, env_);
    EXPECT_EQ(second.WaitExit(10000), std::optional<int>(0));
    EXPECT_EQ(second.Process().readAllStandardError(), QByteArray("이미 실행 중 - 창을 띄웠습니다\n"));
    QThread::msleep(300);
    EXPECT_EQ(first.Process().state(), QProcess::Running);

    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitExit(10000), std::optional<int>(0));
    // Read only after the exit, when the end line can no longer be still on its way; the leading
    // CR LF requires it to begin a line.
    EXPECT_TRUE(HourFiles(state).contains("\r\nProgram END : "));
}

} // namespace
