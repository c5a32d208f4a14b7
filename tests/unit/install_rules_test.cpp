/*
 * Pins down how the relay picks the places for its settings, defaults and logs, how it reads its
 * command line, and how it writes and recognises its login autostart entry. The decisions are
 * tested as functions of plain values: tables hold invented paths, arguments and entry texts, and
 * each row is compared with its expected result. Where the disk itself matters, as with folder
 * modes or a written entry, a test works in a temporary folder. Entry text travels both ways, from
 * path to quoted text and back, so writer and parser have to change together.
 */
#include "config/Autostart.h"
#include "config/CommandLine.h"
#include "config/Locations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <map>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// ---- where the files go ----

struct PlaceCase {
    const char* what;
    LocationInputs in;
    bool portable;
    const char* settings;
    QStringList defaults;
    const char* logs;
};

// Fills the inputs by hand in place of LocationInputsFromSystem, so no row depends on the
// environment of the machine running the tests. An argument left out becomes an empty string,
// which is how the rows express a variable that is not set.
LocationInputs Inputs(const char* exe, bool writable, const char* xdgConfig = "", const char* xdgState = "",
                      const char* unitConfig = "", const char* unitState = "")
{
    LocationInputs in;
    in.ExePath = QString::fromUtf8(exe);
    in.ExeFolderWritable = writable;
    in.Home = QStringLiteral("/home/op");
    in.XdgConfigHome = QString::fromUtf8(xdgConfig);
    in.XdgStateHome = QString::fromUtf8(xdgState);
    in.ConfigurationDirectory = QString::fromUtf8(unitConfig);
    in.StateDirectory = QString::fromUtf8(unitState);
    return in;
}

const QString kEtc = QStringLiteral("/etc/norva-dudazur/norva-dudazur.defaults.INI");

// The rows together fix the precedence: a systemd folder first, then the executable's own folder
// for a portable copy, then an absolute XDG path, then the folders under the home. A systemd
// folder is used as it is, while an XDG one gets a subfolder: /etc/a:/etc/b gives
// /etc/a/norva-dudazur.INI, but /x/conf gives /x/conf/norva-dudazur/norva-dudazur.INI.
TEST(Locations, TableOfCases)
{
    // Settings and logs are decided separately, so a row may take one from systemd and the other
    // from the home. For a portable copy the file name follows the executable, relay.exe giving
    // relay.INI. The trailing slash of /x/state/ must not survive as a double one.
    const PlaceCase cases[] = {
        {"portable copy: everything beside the executable, named after it",
         Inputs("/opt/site/relay.exe", true), true, "/opt/site/relay.INI", {"/opt/site/relay.defaults.INI"}, "/opt/site"},
        {"portable copy ignores the XDG folders",
         Inputs("/home/op/run/norva-dudazur", true, "/x/conf", "/x/state"), true, "/home/op/run/norva-dudazur.INI",
         {"/home/op/run/norva-dudazur.defaults.INI"}, "/home/op/run"},
        {"installed, no XDG variables: ~/.config and ~/.local/state",
         Inputs("/usr/bin/norva-dudazur", false), false, "/home/op/.config/norva-dudazur/norva-dudazur.INI",
         {"/usr/bin/norva-dudazur.defaults.INI", kEtc}, "/home/op/.local/state/norva-dudazur"},
        {"installed, XDG variables set",
         Inputs("/usr/bin/norva-dudazur", false, "/x/conf", "/x/state/"), false, "/x/conf/norva-dudazur/norva-dudazur.INI",
         {"/usr/bin/norva-dudazur.defaults.INI", kEtc}, "/x/state/norva-dudazur"},
        {"installed, relative XDG values are ignored",
         Inputs("/usr/bin/norva-dudazur", false, "conf", "state"), false,
         "/home/op/.config/norva-dudazur/norva-dudazur.INI", {"/usr/bin/norva-dudazur.defaults.INI", kEtc},
         "/home/op/.local/state/norva-dudazur"},
        {"root may write /usr/bin, yet the relay's files do not go there",
         Inputs("/usr/bin/norva-dudazur", true), false, "/home/op/.config/norva-dudazur/norva-dudazur.INI",
         {"/usr/bin/norva-dudazur.defaults.INI", kEtc}, "/home/op/.local/state/norva-dudazur"},
        {"systemd unit: its folders win over XDG",
         Inputs("/usr/bin/norva-dudazur", false, "/x/conf", "/x/state", "/etc/norva-dudazur", "/var/lib/norva-dudazur"),
         false, "/etc/norva-dudazur/norva-dudazur.INI", {"/usr/bin/norva-dudazur.defaults.INI", kEtc},
         "/var/lib/norva-dudazur"},
        {"systemd unit naming several folders: the first",
         Inputs("/usr/bin/norva-dudazur", false, "", "", "/etc/a:/etc/b", "/var/lib/a:/var/lib/b"), false,
         "/etc/a/norva-dudazur.INI", {"/usr/bin/norva-dudazur.defaults.INI", kEtc}, "/var/lib/a"},
        {"systemd unit running a portable copy: its folders win as well",
         Inputs("/srv/relay/norva-dudazur", true, "", "", "/etc/nd", "/var/lib/nd"), true, "/etc/nd/norva-dudazur.INI",
         {"/srv/relay/norva-dudazur.defaults.INI"}, "/var/lib/nd"},
        {"only one systemd variable set: the other folder follows the usual rule",
         Inputs("/usr/bin/norva-dudazur", false, "", "", "", "/var/lib/nd"), false,
         "/home/op/.config/norva-dudazur/norva-dudazur.INI", {"/usr/bin/norva-dudazur.defaults.INI", kEtc},
         "/var/lib/nd"},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Locations l = LocationsFor(c.in);
        // The flag describes the copy, not where its files went: /srv/relay stays portable
        // although systemd moves its settings and logs, and its defaults are still expected beside
        // it.
        EXPECT_EQ(l.Portable, c.portable);
        EXPECT_EQ(l.SettingsFile, QString::fromUtf8(c.settings));
        EXPECT_EQ(l.DefaultsFiles, c.defaults);
        EXPECT_EQ(l.LogFolder, QString::fromUtf8(c.logs));
    }
}

TEST(Locations, SystemInputsTellAWritableFromAReadOnlyFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString exe = dir.filePath("norva-dudazur");
    EXPECT_TRUE(LocationInputsFromSystem(exe).ExeFolderWritable);
    if (::geteuid() != 0) {  // root writes any folder; the /usr/bin case of the table covers it
        // Mode 0555 takes the write bit from the owner too. It has to be an ASSERT: after a failed
        // chmod the next check would blame the probe.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
        EXPECT_FALSE(LocationInputsFromSystem(exe).ExeFolderWritable);
        ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
    }
}

TEST(Locations, PrivateFoldersAreMadeWithTheirParentsAndMode0700)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString deep = dir.filePath("state/norva-dudazur");
    MakePrivateFolder(deep);
    // The parent is checked too, because an intermediate folder made with the usual mode and umask
    // would be open to other users while the last one looks right.
    for (const QString& f : {dir.filePath("state"), deep}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(f).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << f.toStdString();
    }
    MakePrivateFolder(deep);  // an existing folder is fine

    // A regular file in the parent's place makes the call fail for root too, which a folder
    // without write permission would not.
    QFile file(dir.filePath("plain"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    try {
        MakePrivateFolder(dir.filePath("plain/sub"));
        ADD_FAILURE() << "a folder below a file cannot be made";
    } catch (const std::exception& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("plain/sub"));
    }

    // Folders are made inside an existing home, never the home itself.
    const QString home = dir.filePath("home");
    // The second argument is a folder that must already exist. While it is missing the call throws
    // and leaves nothing behind; once it exists, the same call makes .config and the folder below
    // it.
    ASSERT_THROW(MakePrivateFolder(home + "/.config/norva-dudazur", home), std::exception);
    EXPECT_FALSE(QFileInfo::exists(home));
    ASSERT_TRUE(QDir().mkpath(home));
    MakePrivateFolder(home + "/.config/norva-dudazur", home);
    EXPECT_TRUE(QFileInfo(home + "/.config/norva-dudazur").isDir());
}

// b is created before a: the second check shows that a missing file is skipped, the third that the
// position in the list decides and not which file is older.
TEST(Locations, FirstExistingDefaultsFileWins)
{
    QTemporaryDir dir;
    const QString a = dir.filePath("a.INI"), b = dir.filePath("b.INI");
    EXPECT_EQ(FirstExisting({a, b}), QString());
    QFile fb(b);
    ASSERT_TRUE(fb.open(QIODevice::WriteOnly));
    fb.close();
    EXPECT_EQ(FirstExisting({a, b}), b);
    QFile fa(a);
    ASSERT_TRUE(fa.open(QIODevice::WriteOnly));
    fa.close();
    EXPECT_EQ(FirstExisting({a, b}), a);
}

// ---- the command line ----

TEST(CommandLine, TableOfArguments)
{
    using A = CommandLine::Action;
    // The arguments come without the program name, so an empty list means a plain start. Options
    // are matched exactly, case included, and one at a time: even a repeated --check is refused.
    struct Case {
        QStringList args;
        A action;
        // Compared only for Version, Help and UsageError; in the Run and Check rows the number is
        // never looked at.
        int exit;
    } cases[] = {
        {{}, A::Run, 0},
        {{"--version"}, A::Version, 0},
        {{"--help"}, A::Help, 0},
        {{"--check"}, A::Check, 0},
        {{"--check", "--check"}, A::UsageError, 2},
        {{"--check", "norva-dudazur.INI"}, A::UsageError, 2},  // always the file the relay would use
        {{"-h"}, A::UsageError, 2},
        {{"-v"}, A::UsageError, 2},
        {{"--Version"}, A::UsageError, 2},
        {{"--help", "--version"}, A::UsageError, 2},
        {{"--version", "x"}, A::UsageError, 2},
        {{""}, A::UsageError, 2},
        {{"-platform", "offscreen"}, A::UsageError, 2},  // Qt's own options are not taken either
        {{"norva-dudazur.INI"}, A::UsageError, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CommandLine r = ParseCommandLine(c.args, "1.2.3");
        EXPECT_EQ(r.action, c.action);
        if (c.action != A::Run && c.action != A::Check) {
            EXPECT_EQ(r.exitCode, c.exit);
        }
        if (c.action == A::UsageError) {
            EXPECT_EQ(r.text.count('\n'), 1) << "one line";
            EXPECT_TRUE(r.text.endsWith('\n'));
            EXPECT_TRUE(r.text.contains("--help | --version"));
        }
    }
}

TEST(CommandLine, TextsNameTheVersionAndTheOptions)
{
    EXPECT_EQ(ParseCommandLine({"--version"}, "1.2.3").text, QStringLiteral("norva-dudazur 1.2.3\n"));
    const QString help = ParseCommandLine({"--help"}, "1.2.3").text;
    EXPECT_TRUE(help.contains("1.2.3"));
    EXPECT_TRUE(help.contains("--help"));
    EXPECT_TRUE(help.contains("--version"));
    EXPECT_TRUE(help.contains("--check"));
    // Whatever an argument holds, the usage error stays one line.
    EXPECT_EQ(ParseCommandLine({"a\nb\rc"}, "1").text.count('\n'), 1);
}

TEST(CommandLine, OffscreenOnlyWithoutAnyDisplayOrChosenPlatform)
{
    struct Case {
        const char *display, *wayland, *qpa;
        bool offscreen;
    } cases[] = {
        {"", "", "", true},
        {":0", "", "", false},
        {"", "wayland-0", "", false},
        {"", "", "xcb", false},  // the caller's choice stands, even a failing one
        {"", "", "offscreen", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NeedsOffscreenPlatform(c.display, c.wayland, c.qpa), c.offscreen)
            << c.display << "|" << c.wayland << "|" << c.qpa;
    }
}

// ---- "로그인 시 자동 시작" ----

TEST(Autostart, EntryPathFollowsXdgConfigHome)
{
    EXPECT_EQ(AutostartEntryPath("/x/conf", "/home/op"), QStringLiteral("/x/conf/autostart/norva-dudazur.desktop"));
    EXPECT_EQ(AutostartEntryPath("", "/home/op"), QStringLiteral("/home/op/.config/autostart/norva-dudazur.desktop"));
    EXPECT_EQ(AutostartEntryPath("rel", "/home/op"), QStringLiteral("/home/op/.config/autostart/norva-dudazur.desktop"));
}

TEST(Autostart, ExecQuotingFollowsTheDesktopEntryRules)
{
    EXPECT_EQ(DesktopExecQuote("/usr/bin/norva-dudazur"), QStringLiteral("/usr/bin/norva-dudazur"));
    EXPECT_EQ(DesktopExecQuote("/home/op/my relay/norva-dudazur"), QStringLiteral("\"/home/op/my relay/norva-dudazur\""));
    // A single percent sign would start a field code in an Exec line, so it is doubled; this alone
    // needs no quotes.
    EXPECT_EQ(DesktopExecQuote("/a/100%/x"), QStringLiteral("/a/100%%/x"));
    // Two layers of escaping apply, first the Exec quoting and then the escaping of string values
    // in the file. The dollar sign becomes \$ and its backslash is then doubled, so the file holds
    // \\$.
    EXPECT_EQ(DesktopExecQuote("/a/$b"), QStringLiteral("\"/a/\\\\$b\""));
    // The same two layers turn one backslash into two and then into four.
    EXPECT_EQ(DesktopExecQuote("/a\\b"), QStringLiteral("\"/a\\\\\\\\b\""));
}

TEST(Autostart, WriteReadAndRemoveTheEntry)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The home is not used because the config folder is absolute. Neither that folder nor its
    // autostart subfolder exists yet, so SetAutostart has to make both.
    const QString entry = AutostartEntryPath(dir.filePath("conf"), "/nowhere");
    // A relay in a folder whose name needs quoting.
    const QString exe = dir.filePath("my relay/norva-dudazur");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("my relay")));
    QFile program(exe);
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    program.close();
    EXPECT_FALSE(AutostartEnabled(entry, exe));

    SetAutostart(entry, true, exe);
    EXPECT_TRUE(AutostartEnabled(entry, exe));
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    f.close();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    // The newline in front keeps TryExec= from matching, and the one behind makes the quoted path
    // the whole command, without arguments.
    EXPECT_TRUE(text.contains("\nExec=\"" + exe.toUtf8() + "\"\n"));
    // TryExec holds a plain path rather than a command line, so the space stays without quotes.
    EXPECT_TRUE(text.contains("\nTryExec=" + exe.toUtf8() + "\n"));
    EXPECT_TRUE(text.contains("\nStartupWMClass=Norva_Dudazur\n"));
    EXPECT_TRUE(text.contains("\nIcon=norva-dudazur\n"));
    EXPECT_TRUE(text.contains("\nName[ko]="));

    // Another copy of the relay does not tick this one's box; once the entry's program is
    // gone, neither does it.
    EXPECT_FALSE(AutostartEnabled(entry, dir.filePath("norva-dudazur")));
    ASSERT_TRUE(QFile::remove(exe));
    EXPECT_FALSE(AutostartEnabled(entry, exe));

    SetAutostart(entry, true, "/usr/bin/norva-dudazur");  // writing again replaces it
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("\nExec=/usr/bin/norva-dudazur\n"));
    f.close();

    SetAutostart(entry, false, QString());
    EXPECT_FALSE(QFileInfo::exists(entry));
    SetAutostart(entry, false, QString());  // removing a missing entry is no error
}

// Whether the session would start this very executable from an entry: what the box shows.
TEST(Autostart, OnlyAnActiveEntryWhoseExecStartsThisExecutableCounts)
{
    // The files of a machine: the relay installed, a portable copy, a link to the installed
    // one, and PATH finding the installed one by its bare name.
    const std::map<QString, QString> files{
        {"/usr/bin/norva-dudazur", "/usr/bin/norva-dudazur"},
        {"norva-dudazur", "/usr/bin/norva-dudazur"},
        {"/usr/local/bin/relay", "/usr/bin/norva-dudazur"},
        {"/home/op/my relay/norva-dudazur", "/home/op/my relay/norva-dudazur"},
        {"/home/op/a\\b$/norva-dudazur", "/home/op/a\\b$/norva-dudazur"},
        {"/opt/100%/norva-dudazur", "/opt/100%/norva-dudazur"},
        {"/usr/bin/env", "/usr/bin/env"},
    };
    // Stands in for the disk and PATH: a name gives the real path behind it, links followed, or an
    // empty string when nothing is there. That is how /usr/local/bin/relay and the bare name both
    // count as /usr/bin/norva-dudazur.
    const auto resolve = [&](const QString& p) {
        const auto it = files.find(p);
        return it == files.end() ? QString() : it->second;
    };
    const QString installed = "/usr/bin/norva-dudazur";
    struct Case {
        // C++ escapes sit on top of those of the file. In the row for a\b$ the file holds
        // a\\\\b\\$ between quotes; undoing the string escapes gives a\\b\$, and undoing the Exec
        // quoting gives a\b$.
        const char* text;
        // The path of the running relay, as the row sees it. Equal text is not enough: for
        // /home/op/old/norva-dudazur the Exec line matches it exactly, yet nothing resolves there
        // and the answer is false.
        QString exe;
        // False also when a wrapper such as env starts the relay, since the program is the first
        // word of Exec, and when TryExec names a missing program. Hidden=true counts inside the
        // [Desktop Entry] group; under [Desktop Action x] it leaves the entry active.
        bool starts;
    } const cases[] = {
        {"[Desktop Entry]\nExec=/usr/bin/norva-dudazur\n", installed, true},
        {"[Desktop Entry]\nExec=norva-dudazur\n", installed, true},  // a copy of the menu entry
        {"[Desktop Entry]\nExec=/usr/local/bin/relay --x\n", installed, true},
        {"[Desktop Entry]\nExec=\"/home/op/my relay/norva-dudazur\"\n", "/home/op/my relay/norva-dudazur", true},
        {"[Desktop Entry]\nExec=\"/home/op/a\\\\\\\\b\\\\$/norva-dudazur\"\n", "/home/op/a\\b$/norva-dudazur", true},
        {"[Desktop Entry]\nExec=/opt/100%%/norva-dudazur\n", "/opt/100%/norva-dudazur", true},
        {"[Desktop Entry]\nTryExec=/usr/bin/norva-dudazur\nExec=/usr/bin/norva-dudazur\n", installed, true},
        {"[Desktop Entry]\r\nExec=/usr/bin/norva-dudazur\r\n", installed, true},
        // Another copy, a program that is gone, another program.
        {"[Desktop Entry]\nExec=\"/home/op/my relay/norva-dudazur\"\n", installed, false},
        {"[Desktop Entry]\nExec=/home/op/old/norva-dudazur\n", "/home/op/old/norva-dudazur", false},
        {"[Desktop Entry]\nExec=/usr/bin/env norva-dudazur\n", installed, false},
        {"[Desktop Entry]\nTryExec=/home/op/old/norva-dudazur\nExec=/usr/bin/norva-dudazur\n", installed, false},
        // Switched off by the session, or no entry at all.
        {"[Desktop Entry]\nExec=/usr/bin/norva-dudazur\nHidden=true\n", installed, false},
        {"[Desktop Entry]\nExec=/usr/bin/norva-dudazur\nX-GNOME-Autostart-enabled=false\n", installed, false},
        {"[Desktop Entry]\nExec=/usr/bin/norva-dudazur\n[Desktop Action x]\nHidden=true\n", installed, true},
        {"[Desktop Action x]\nExec=/usr/bin/norva-dudazur\n", installed, false},
        {"[Desktop Entry]\nName=x\n", installed, false},
        {"", installed, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AutostartStartsExe(ParseAutostartEntry(c.text), c.exe, resolve), c.starts) << c.text;

    // What the relay writes, read back.
    for (const QString& exe : {QString("/home/op/my relay/norva-dudazur"), QString("/home/op/a\\b$/norva-dudazur"),
                               QString("/opt/100%/norva-dudazur")}) {
        // Writing and parsing have to be exact opposites: a space, a backslash with a dollar sign,
        // and a percent sign each have to come back as the plain path.
        const AutostartEntry e = ParseAutostartEntry(AutostartEntryText(exe));
        EXPECT_EQ(e.Program, exe);
        EXPECT_EQ(e.TryExec, exe);
        EXPECT_TRUE(AutostartStartsExe(e, exe, resolve)) << exe.toStdString();
    }
}

TEST(Autostart, AFolderThatCannotBeMadeIsAnError)
{
    QTemporaryDir dir;
    QFile plain(dir.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString entry = AutostartEntryPath(dir.filePath("plain"), "/nowhere");
    EXPECT_THROW(SetAutostart(entry, true, "/usr/bin/norva-dudazur"), std::exception);
    EXPECT_FALSE(AutostartEnabled(entry, "/usr/bin/norva-dudazur"));
}

} // namespace
