/*
 * Checks the guard that makes a second start hand over to the running instance, partly between
 * real processes and partly by calls in this one. The probe program prints what happened to it:
 * first for the holder, second and then posted or unreached for a later start, restore when a
 * request reaches the holder. Two guards meet only when they settle on the same folder, which
 * follows from XDG_RUNTIME_DIR, HOME and TMPDIR, so the tests point these at temporary folders.
 * The later tests take the folder choice apart: the candidates, the verdict on each, and the
 * fallback from one to the next.
 */
#include "platform/SingleInstance.h"
#include "support/EventLoop.h"
#include "support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// DUDAZUR_BINARY_DIR has to be a string literal from the build, as it is joined to the file name
// at compile time.
const QString kProbe = QStringLiteral(DUDAZUR_BINARY_DIR "/single-instance-probe");
// Also the file name of the socket inside the guard's folder. Guards made in this process are
// given the same name, so that the probes can reach them.
const QString kSocketName = QStringLiteral("NORVA_DUDAZUR_RESTORE_MSG");

// Every test has a runtime folder of its own, handed to the probes as XDG_RUNTIME_DIR.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        ASSERT_TRUE(QFileInfo(kProbe).isExecutable()) << "build the target single-instance-probe: " << kProbe.toStdString();
        // Only the path is set here. The folder itself does not exist yet; the first guard that
        // wants it has to make it.
        runtime_ = tmp_.filePath(QStringLiteral("run"));
    }

    // Starts a probe with this process's environment except for the runtime folder; an empty
    // argument means the test's own. It returns without waiting for a line, so callers wait for
    // first or second before they rely on who holds the guard.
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

    // Takes the guard in this process, in the test's runtime folder.
    SingleInstance::Outcome AcquireHere(SingleInstance& guard)
    {
        // The variable is needed only during Acquire(), which settles the folder: a later Listen()
        // still puts its socket into runtime_ although the variable is gone by then.
        qputenv("XDG_RUNTIME_DIR", runtime_.toUtf8());
        const auto outcome = guard.Acquire();
        qunsetenv("XDG_RUNTIME_DIR");
        return outcome;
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
        // Two rounds show that the holder keeps listening after it has served a request.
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
    // Both rounds use the same runtime folder. The second can get first only because the probes of
    // the round before are gone, so old and next must stay local to the loop body.
    for (const Case& c : {Case{"released, process still alive", false}, Case{"killed", true}}) {
        SCOPED_TRACE(c.name);
        auto old = Start();
        ASSERT_EQ(old->WaitLine(QStringLiteral("first")), QStringLiteral("first"));
        if (c.kill) {
            old->Signal(SIGKILL);
            // A signal is delivered asynchronously. Without this wait the next probe could start
            // while the old one still holds the guard and would report second.
            old->WaitExit();
        } else {
            // The probe takes commands on its standard input. It lets go of the guard but keeps
            // running, so this round shows that the guard is tied to the release and not to the
            // end of the process.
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
    // SIGKILL cannot be caught, so no cleanup code runs and the socket file stays behind.
    crashed->Signal(SIGKILL);
    crashed->WaitExit();
    const QString socketPath = runtime_ + QLatin1Char('/') + kSocketName;
    // Confirms the starting point. If the file were missing, the rest would pass without testing a
    // leftover: binding a Unix socket to a path that already exists fails, so the next instance
    // has to deal with the old file first.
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
    SingleInstance holder(QStringLiteral("Norva_Dudazur_Dust_SingleInstance_Mutex"), kSocketName);
    ASSERT_EQ(AcquireHere(holder), SingleInstance::Outcome::First);

    auto second = Start();
    EXPECT_EQ(second->WaitLine(QStringLiteral("second")), QStringLiteral("second"));
    // The lost request shows in the printed word only, unreached in place of posted. The exit code
    // is 0 in both cases.
    EXPECT_EQ(second->WaitLine(QStringLiteral("unreached")), QStringLiteral("unreached"));
    EXPECT_EQ(second->WaitExit(), 0);
}

// What a caller may send: restore lines, also split across writes or several in one
// connection; anything else is ignored, and a caller that talks on without ever ending a
// line is cut off. The socket is the user's alone.
TEST_F(SingleInstanceTest, RestoreLinesAreTakenAsTheyComeAndChatterIsCutOff)
{
    SingleInstance holder(QStringLiteral("Norva_Dudazur_Dust_SingleInstance_Mutex"), kSocketName);
    ASSERT_EQ(AcquireHere(holder), SingleInstance::Outcome::First);
    ASSERT_TRUE(holder.Listen());
    int restores = 0;
    // The holder lives in this thread, so its signal arrives only while SpinFor or WaitUntil
    // handle events. A check made straight after a send would still see the old count.
    QObject::connect(&holder, &SingleInstance::restoreRequested, [&] { ++restores; });

    const QByteArray path = QFile::encodeName(runtime_ + QLatin1Char('/') + kSocketName);
    struct stat st {};
    // lstat looks at the path itself, so a symlink there would not pass for a socket. On Linux,
    // connecting needs write permission on the socket file, and 0600 leaves that to the owner.
    ASSERT_EQ(::lstat(path.constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Opens a raw connection to the holder. connect() returns once the connection is queued,
    // before anyone accepts it, so it does not block although the accepting side runs in this same
    // thread. addr starts zeroed, which supplies the terminator that memcpy leaves out; the path
    // must be shorter than sun_path.
    auto call = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(), path.size());
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    };
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    auto send = [](int fd, const QByteArray& bytes) {
        EXPECT_EQ(::send(fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL), bytes.size());
    };

    // The first write holds no line end, so nothing counts yet. The second completes restore (1),
    // then brings hello, which is ignored, restore with a carriage return before the line end (2),
    // and a last restore without a line end. The count must stop at 2.
    const int split = call();
    send(split, "rest");
    SpinFor(50);
    EXPECT_EQ(restores, 0);
    send(split, "ore\nhello\r\nrestore\r\nrestore");
    EXPECT_TRUE(WaitUntil([&] { return restores == 2; }));
    ::close(split); // the last line never ended: it does not count
    // Gives the holder time to notice the close, which is when it could wrongly take the
    // unfinished text for a line.
    SpinFor(50);
    EXPECT_EQ(restores, 2);

    const int chatter = call();
    // 300 bytes without a line end are more than the holder puts up with.
    send(chatter, QByteArray(300, 'x'));
    char byte;
    // recv returns 0 once the other side has closed. While the connection is open and silent it
    // returns -1 at once because of MSG_DONTWAIT, and the wait goes on.
    EXPECT_TRUE(WaitUntil([&] { return ::recv(chatter, &byte, 1, MSG_DONTWAIT) == 0; })) << "not cut off";
    ::close(chatter);
    EXPECT_EQ(restores, 2);
}

TEST_F(SingleInstanceTest, NoGuardWhenNoFolderCanBeMadeAndItSaysWhy)
{
    // A regular file where every folder would have to be: no folder can be made below it,
    // not even by root.
    QFile blocker(tmp_.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // All three variables must point below the file. If one were left alone, the guard could
    // settle in a real folder of the user running the tests.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), blocker.fileName() + QStringLiteral("/run"));
    env.insert(QStringLiteral("HOME"), blocker.fileName());
    env.insert(QStringLiteral("TMPDIR"), blocker.fileName());

    // Without a guard two instances run side by side, and each says so and why.
    ChildProcess one(kProbe, {}, env);
    ChildProcess two(kProbe, {}, env);
    // Both probes are alive at the same time, so the second one's noguard shows that the first
    // does not block it.
    for (ChildProcess* p : {&one, &two}) {
        EXPECT_EQ(p->WaitLine(QStringLiteral("noguard")), QStringLiteral("noguard"));
        const std::optional<QString> reason = p->WaitLine(QStringLiteral("reason "));
        ASSERT_TRUE(reason.has_value());
        // The reason must name each of the three folders tried, with its own cause. The cause is
        // Not a directory and not a missing permission, which is why it is the same for root.
        for (const QString& folder : {QStringLiteral("/run"), QStringLiteral("/.cache/norva-dudazur"),
                                      QStringLiteral("/norva-dudazur-%1").arg(::geteuid())})
            EXPECT_TRUE(reason->contains(blocker.fileName() + folder + QStringLiteral(": 만들 수 없음 (Not a directory)")))
                << reason->toStdString();
        EXPECT_EQ(p->Process().state(), QProcess::Running);
    }
}

// Another user's folder in the runtime folder's place: the guard moves to the home folder,
// and still holds between two real processes.
TEST_F(SingleInstanceTest, AnotherUsersRuntimeFolderIsPassedOver)
{
    // chown to another user needs root. Root can also write into any such folder, so it is the
    // ownership check that turns the folder down here, not a failed write.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hand a folder to another user";
    ASSERT_TRUE(QDir().mkpath(runtime_));
    ASSERT_EQ(::chown(QFile::encodeName(runtime_).constData(), 12345, 12345), 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
    env.insert(QStringLiteral("HOME"), tmp_.filePath(QStringLiteral("home")));
    // The home folder has to exist beforehand, since a missing one is not made. The
    // .cache/norva-dudazur part below it is left to the guard.
    ASSERT_TRUE(QDir().mkpath(tmp_.filePath(QStringLiteral("home"))));

    ChildProcess first(kProbe, {}, env);
    ASSERT_EQ(first.WaitLine(QStringLiteral("first")), QStringLiteral("first"));
    ChildProcess second(kProbe, {}, env);
    EXPECT_EQ(second.WaitLine(QStringLiteral("second")), QStringLiteral("second"));
    EXPECT_EQ(second.WaitLine(QStringLiteral("posted")), QStringLiteral("posted"));
    EXPECT_EQ(first.WaitLine(QStringLiteral("restore")), QStringLiteral("restore"));
    // Being passed over also means being left untouched: no file may appear in the other user's
    // folder.
    EXPECT_TRUE(QDir(runtime_).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(tmp_.filePath(QStringLiteral("home/.cache/norva-dudazur/NORVA_DUDAZUR_RESTORE_MSG"))));
}

TEST(SingleInstanceFolders, CandidatesInOrder)
{
    // CandidateFolders works on the strings alone, so these paths need not exist. Empty and
    // relative paths drop out, a trailing slash is not doubled (/home/site/ gives
    // /home/site/.cache/norva-dudazur), and the user id 1000 ends up in the temporary folder's
    // name.
    struct Case {
        const char* name;
        QString runtime, home, temp;
        QStringList expected;
    } const cases[] = {
        {"all three", "/run/user/1000", "/home/site", "/tmp",
         {"/run/user/1000", "/home/site/.cache/norva-dudazur", "/tmp/norva-dudazur-1000"}},
        {"no runtime folder", "", "/home/site/", "/var/tmp/",
         {"/home/site/.cache/norva-dudazur", "/var/tmp/norva-dudazur-1000"}},
        {"relative paths are no one's folder", "run", "home", "/tmp", {"/tmp/norva-dudazur-1000"}},
        {"home is the root folder", "/run/user/1000", "/", "/tmp",
         {"/run/user/1000", "/.cache/norva-dudazur", "/tmp/norva-dudazur-1000"}},
        {"nothing", "", "", "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SingleInstance::CandidateFolders(c.runtime, c.home, c.temp, 1000), c.expected) << c.name;
}

TEST(SingleInstanceFolders, OnlyAFolderNobodyElseCanWriteIsUsed)
{
    using V = SingleInstance::FolderVerdict;
    // Modes as lstat reports them, judged for user 1000. The symlink has mode 0777 and our owner,
    // yet the verdict is NotAFolder and not OpenToOthers, so the type counts before the write
    // bits. The sticky bit does not make up for write access by others, and even root's folder
    // counts as not owned.
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        V expected;
    } const cases[] = {
        {"private folder of ours", S_IFDIR | 0700, 1000, V::Usable},
        {"folder of ours others may read", S_IFDIR | 0755, 1000, V::Usable},
        {"group may write", S_IFDIR | 0770, 1000, V::OpenToOthers},
        {"anybody may write", S_IFDIR | 0777, 1000, V::OpenToOthers},
        {"sticky, like /tmp", S_IFDIR | 01777, 1000, V::OpenToOthers},
        {"another user's private folder", S_IFDIR | 0700, 1001, V::NotOwned},
        {"root's folder", S_IFDIR | 0755, 0, V::NotOwned},
        {"symlink to a folder", S_IFLNK | 0777, 1000, V::NotAFolder},
        {"regular file", S_IFREG | 0600, 1000, V::NotAFolder},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SingleInstance::JudgeFolder(c.mode, c.owner, 1000), c.expected) << c.name;
}

// The folders on disk, in-process: each test has its own runtime, home and temporary
// folders under one temporary folder.
class FolderChoiceTest : public ::testing::Test {
protected:
    // Saves the three variables before changing them, because the environment belongs to the whole
    // process and later tests pass it on to their probes.
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        for (const char* var : {"XDG_RUNTIME_DIR", "HOME", "TMPDIR"}) {
            // The flag is kept beside the value because qgetenv gives an empty array both for an
            // unset variable and for one set to nothing.
            saved_.push_back({var, qgetenv(var), qEnvironmentVariableIsSet(var)});
        }
        runtime_ = tmp_.filePath(QStringLiteral("run"));
        home_ = tmp_.filePath(QStringLiteral("home"));
        temp_ = tmp_.filePath(QStringLiteral("tmp"));
        // Home and temporary folder exist from the start, the runtime folder does not, so the
        // tests can see which of them the guard makes itself.
        ASSERT_TRUE(QDir().mkpath(temp_));
        ASSERT_TRUE(QDir().mkpath(home_));
        // These two paths repeat how the guard builds its candidates and must change together with
        // it.
        homeFolder_ = home_ + QStringLiteral("/.cache/norva-dudazur");
        tempFolder_ = temp_ + QStringLiteral("/norva-dudazur-%1").arg(::geteuid());
        qputenv("XDG_RUNTIME_DIR", runtime_.toUtf8());
        qputenv("HOME", home_.toUtf8());
        qputenv("TMPDIR", temp_.toUtf8());
    }
    void TearDown() override
    {
        for (const Saved& s : saved_)
            s.had ? void(qputenv(s.name, s.value)) : void(qunsetenv(s.name));
    }

    struct Result {
        SingleInstance::Outcome outcome;
        QString folder;
        QString reason;
    };
    // Makes one attempt with a fresh guard and copies out its result. The guard is destroyed on
    // return, so several calls in one test can each be First; kept alive, it would stand in the
    // way of the next.
    Result AcquireOnce()
    {
        SingleInstance guard(QStringLiteral("Norva_Dudazur_Dust_SingleInstance_Mutex"), kSocketName);
        const auto outcome = guard.Acquire();
        return {outcome, guard.Folder(), guard.GuardOffReason()};
    }

    static void MakeFolder(const QString& path, mode_t mode, uid_t owner)
    {
        ASSERT_TRUE(QDir().mkpath(path));
        // chmod sets the exact mode, since the umask would take bits such as group write away from
        // a folder made by mkpath. The owner changes only when it differs, so the cases that use
        // our own id need no root.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        if (owner != ::geteuid()) {
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), owner, owner), 0);
        }
    }

    struct Saved {
        const char* name;
        QByteArray value;
        bool had;
    };
    std::vector<Saved> saved_;
    QTemporaryDir tmp_;
    QString runtime_, home_, temp_, homeFolder_, tempFolder_;
};

TEST_F(FolderChoiceTest, RuntimeFolderFirstThenHomeThenTemporary)
{
    // The runtime folder is made when missing, private.
    Result r = AcquireOnce();
    EXPECT_EQ(r.outcome, SingleInstance::Outcome::First);
    EXPECT_EQ(r.folder, runtime_);
    EXPECT_TRUE(r.reason.isEmpty());
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(runtime_).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Each step takes away the candidate that worked before, so the choice has to move on to the
    // next one.
    qunsetenv("XDG_RUNTIME_DIR");
    r = AcquireOnce();
    EXPECT_EQ(r.outcome, SingleInstance::Outcome::First);
    EXPECT_EQ(r.folder, homeFolder_);
    ASSERT_EQ(::lstat(QFile::encodeName(homeFolder_).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A home that does not exist (a service user's "/nonexistent") is never made.
    const QString missingHome = tmp_.filePath(QStringLiteral("nonexistent"));
    qputenv("HOME", missingHome.toUtf8());
    r = AcquireOnce();
    EXPECT_EQ(r.outcome, SingleInstance::Outcome::First);
    EXPECT_EQ(r.folder, tempFolder_);
    EXPECT_FALSE(QFileInfo::exists(missingHome));

    // A home without a folder of its own for us.
    QFile file(tmp_.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // HOME is now a file, so nothing can be made below it. The temporary folder is still there
    // from the step before and is taken again, as it is ours and private.
    qputenv("HOME", file.fileName().toUtf8());
    r = AcquireOnce();
    EXPECT_EQ(r.outcome, SingleInstance::Outcome::First);
    EXPECT_EQ(r.folder, tempFolder_);
}

TEST_F(FolderChoiceTest, FolderOthersCanWriteOrTakeIsNeverUsed)
{
    const bool root = ::geteuid() == 0;
    // path points at the fixture's member, so the loop can tell by comparing addresses which
    // candidate is under test and set the environment to suit it.
    struct Case {
        const char* name;
        QString* path;
        mode_t mode;
        uid_t owner;
        const char* problem;
        bool needsRoot;
    } const cases[] = {
        {"runtime folder open to all", &runtime_, 0777, ::geteuid(), "다른 사용자도 쓸 수 있는 폴더", false},
        {"runtime folder of another user", &runtime_, 0700, 12345, "다른 사용자의 폴더", true},
        {"home folder writable by the group", &homeFolder_, 0770, ::geteuid(), "다른 사용자도 쓸 수 있는 폴더", false},
        {"home folder of another user", &homeFolder_, 0700, 12345, "다른 사용자의 폴더", true},
        // Another user who made the temporary folder first can no longer switch the guard
        // off unseen, nor take it over.
        {"temporary folder made first by another user", &tempFolder_, 0755, 12345, "다른 사용자의 폴더", true},
        {"temporary folder of ours open to all", &tempFolder_, 0777, ::geteuid(), "다른 사용자도 쓸 수 있는 폴더", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root)
            continue;
        // Clears all three places, so that no folder keeps the mode or owner of an earlier case.
        // This also removes home_ itself; only the home cases get it back, through MakeFolder. In
        // the runtime cases HOME thus names a missing folder, and the guard moves on to the
        // temporary one.
        QDir(runtime_).removeRecursively();
        QDir(home_).removeRecursively();
        QDir(tempFolder_).removeRecursively();
        MakeFolder(*c.path, c.mode, c.owner);
        // Only the temporary folder is left to try once the folder under test is refused
        // (or, when that is the one under test, nothing).
        if (c.path != &runtime_)
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", runtime_.toUtf8());
        if (c.path == &tempFolder_)
            qputenv("HOME", tmp_.filePath(QStringLiteral("plain-file")).toUtf8());
        else
            qputenv("HOME", home_.toUtf8());
        // Opening for writing creates the empty file that HOME names in the temporary folder
        // cases. It has to exist before the guard runs, as it is what rules the home folder out.
        QFile(tmp_.filePath(QStringLiteral("plain-file"))).open(QIODevice::WriteOnly);

        const Result r = AcquireOnce();
        EXPECT_NE(r.folder, *c.path);
        EXPECT_TRUE(QDir(*c.path).isEmpty()) << "something was made in the refused folder";
        // With the last candidate refused there is no guard, and the reason gives the folder and
        // its problem. In the other cases a later folder works, so the outcome is First and the
        // refusal is not reported.
        if (c.path == &tempFolder_) {
            EXPECT_EQ(r.outcome, SingleInstance::Outcome::NoGuard);
            EXPECT_TRUE(r.reason.contains(*c.path + QStringLiteral(": ") + QString::fromUtf8(c.problem)))
                << r.reason.toStdString();
        } else {
            EXPECT_EQ(r.outcome, SingleInstance::Outcome::First);
            EXPECT_TRUE(r.reason.isEmpty());
        }
    }
}

TEST_F(FolderChoiceTest, SymlinkInTheFoldersPlaceIsNotFollowed)
{
    const QString elsewhere = tmp_.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // The target is ours and private, so it would be accepted if the guard followed the link. Only
    // the link itself can be the cause of the refusal.
    ASSERT_EQ(::chmod(QFile::encodeName(elsewhere).constData(), 0700), 0);
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("HOME", tmp_.filePath(QStringLiteral("no-home")).toUtf8());
    // HOME names a plain file and the runtime folder is unset, so the link is the last candidate
    // and its refusal ends in NoGuard.
    QFile(tmp_.filePath(QStringLiteral("no-home"))).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(elsewhere, tempFolder_));

    const Result r = AcquireOnce();
    EXPECT_EQ(r.outcome, SingleInstance::Outcome::NoGuard);
    EXPECT_TRUE(r.reason.contains(tempFolder_ + QStringLiteral(": 폴더가 아님"))) << r.reason.toStdString();
    EXPECT_TRUE(QDir(elsewhere).isEmpty()) << "nothing may be created through the link";
}

} // namespace
