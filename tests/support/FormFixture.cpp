/*
 * Builds a real window inside a temp folder, with a settable clock and a recording notifier, and
 * reads back what the window logged. Settings and defaults have to be on disk before Create, which
 * constructs the window over them and then spins the event loop until the database opening has
 * ended. The window's environment points at the fixture's own clock and notifier, so the window
 * must not outlive the fixture. The view readers dereference the window and need a Create before
 * them.
 */
#include "support/FormFixture.h"
#include "support/Form1Probe.h"

#include "app/StationStatusView.h"
#include "log/LogFile.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

std::uint32_t FakeNotifier::FindWindow(const QString& title)
{
    // The fault runs before the lookup is recorded, so a lookup whose fault throws leaves no entry
    // in `lookups`.
    if (fault)
        fault("FindWindow");
    lookups.push_back(std::chrono::steady_clock::now());
    return windowPresent && title == QStringLiteral("미세먼지 모니터링 시스템") ? 42u : 0u;
}

void FakeNotifier::BeginWalk()
{
    if (fault)
        fault("BeginWalk");
}

void FakeNotifier::PostMessage(std::uint32_t, std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam)
{
    posts.push_back({msg, wParam, lParam});
}

FormFixture::FormFixture() = default;

FormFixture::~FormFixture()
{
    Destroy();
}

void FormFixture::WriteSettings(const QString& iniText)
{
    QFile f(SettingsPath());
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QString t = iniText;
        // Line ends are first reduced to LF, so text that already has CR LF does not end up with
        // CR CR LF: both "a\nb" and "a\r\nb" are written as "a\r\nb".
        t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        t.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
        f.write(t.toUtf8());
    }
}

void FormFixture::WriteDefaults(const QString& iniText)
{
    QFile f(dir_.path() + QStringLiteral("/norva-dudazur.defaults.INI"));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(iniText.toUtf8());
}

TForm1& FormFixture::Create(std::function<void(TForm1Env&)> adjust)
{
    TForm1Env env;
    env.ExePath = ExePath();
    env.clock = &clock;
    env.notifier = &notifier;
    env.ModalErrorBoxes = false;
    env.StationPauseMs = 0;
    env.EchoLogToStderr = 0;  // the tests run offscreen; their output stays readable
    // Nothing listens here: a walk in MODBUS mode of a test that names no collector never
    // reaches the one a MODBUS test runs beside it on 127.0.0.1:502.
    env.ModbusHost = QStringLiteral("127.0.0.250");
    // Runs after the test defaults are set, so a test can override any of them.
    if (adjust)
        adjust(env);
    // The new window is constructed before the assignment destroys an earlier one; call Destroy
    // first when the two must not overlap.
    form_ = std::make_unique<TForm1>(env);
    // The database is opened on the event loop: the window is taken as created once that
    // has ended, as a site sees it a moment after start.
    WaitUntil([this] { return !Probe(*form_).DatabaseBusy(); }, 60000);
    return *form_;
}

TForm1& FormFixture::Create(const SiteSettings& settings, std::function<void(TForm1Env&)> adjust)
{
    WriteSettings(settings);
    return Create(std::move(adjust));
}

TForm1& FormFixture::CreateSettled(const SiteSettings& settings, std::function<void(TForm1Env&)> adjust)
{
    TForm1& f = Create(settings, std::move(adjust));
    // A start-up that does not settle marks the test as failed but does not stop it: the window is
    // still returned.
    EXPECT_TRUE(SettleStartup(f));
    // Cleared only after the start-up tick, so that lines logged up to then do not show up in the
    // test's view.
    f.ClrBtnClick();
    return f;
}

void FormFixture::Destroy()
{
    form_.reset();
}

QStringList FormFixture::ViewLinesWith(const QString& needle) const
{
    QStringList out;
    for (const QString& l : Form1Probe(*form_).LogLines())
        if (l.contains(needle))
            out << l;
    return out;
}

QStringList FormFixture::ViewMessages() const
{
    // Anchored at the line's start, so "[2026-12-15 13:00:00] x" becomes "x", and a line without
    // the prefix stays whole.
    static const QRegularExpression prefix(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] "));
    QStringList out;
    for (QString l : Form1Probe(*form_).LogLines()) {
        l.remove(prefix);
        out << l;
    }
    return out;
}

QByteArray FormFixture::ReadFile(const QString& path) const
{
    QFile f(path);
    // A file that cannot be opened reads the same as an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QString FormFixture::HourFile(const QDateTime& t) const
{
    return LogPathsFor(dir_.path(), t).FileName;
}

bool SettleStartup(TForm1& f)
{
    return WaitUntil([&] { return !Probe(f).tmrInit().Enabled(); }, 3000);
}

StationStatusView* ShownStationView()
{
    // Hidden views may still be among the top-level widgets, hence the visibility check.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* v = qobject_cast<StationStatusView*>(w); v && v->isVisible())
            return v;
    return nullptr;
}

StationStatusView* OpenStationView(TForm1& f)
{
    f.StatusBtnClick();
    return ShownStationView();
}
