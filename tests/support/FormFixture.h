#pragma once

#include "app/TForm1.h"
#include "support/EventLoop.h"
#include "support/ManualClock.h"
#include "support/SiteSettings.h"
#include "platform/CompanionNotifier.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// A companion notifier that records what would have been posted.
class FakeNotifier : public CompanionNotifier {
public:
    bool windowPresent = false;
    struct Post {
        std::uint32_t msg, wParam, lParam;
    };
    std::vector<Post> posts;
    // When each lookup came: one per registration.
    std::vector<std::chrono::steady_clock::time_point> lookups;
    // A test's fault: called with the notifier's operation ("FindWindow", "BeginWalk");
    // it may throw.
    std::function<void(const char*)> fault;
    std::uint32_t FindWindow(const QString& title) override;
    void BeginWalk() override;
    void PostMessage(std::uint32_t window, std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam) override;
};

// A window in a temp folder of its own: the executable path, settings file, defaults file
// and log folders all live there, with a settable clock and no real companion window.
// Create is the tests' one way to make a window: from a site's settings, or from a file
// the test wrote itself (WriteSettings, WriteDefaults) or none (the first start).
class FormFixture {
public:
    FormFixture();
    ~FormFixture();

    QString Dir() const { return dir_.path(); }
    QString ExePath() const { return dir_.path() + QStringLiteral("/norva-dudazur"); }
    QString SettingsPath() const { return dir_.path() + QStringLiteral("/norva-dudazur.INI"); }

    // Writes a settings file as it is (UTF-8, CR LF) before the window is made: a text no
    // site would write, for the reader's tests.
    void WriteSettings(const QString& iniText);
    // Writes a site's settings file before the window is made.
    void WriteSettings(const SiteSettings& settings) { settings.Write(SettingsPath()); }
    void WriteDefaults(const QString& iniText);

    // Makes the window (its creation step runs here) over the settings file that is there,
    // the environment as `adjust` leaves it.
    TForm1& Create(std::function<void(TForm1Env&)> adjust = nullptr);
    // Writes `settings`, then makes the window.
    TForm1& Create(const SiteSettings& settings, std::function<void(TForm1Env&)> adjust = nullptr);
    // Same, then lets the start-up tick run and empties the view: a window a test of the
    // link takes over from here.
    TForm1& CreateSettled(const SiteSettings& settings, std::function<void(TForm1Env&)> adjust = nullptr);
    TForm1& Form() { return *form_; }
    void Destroy();

    ManualClock clock{QDateTime(QDate(2026, 12, 15), QTime(13, 0, 0))};
    FakeNotifier notifier;

    // Lines of the log view that contain `needle`.
    QStringList ViewLinesWith(const QString& needle) const;
    // The view's lines without their time prefix (and in order).
    QStringList ViewMessages() const;
    QByteArray ReadFile(const QString& path) const;
    QString HourFile(const QDateTime& t) const;

private:
    QTemporaryDir dir_;
    std::unique_ptr<TForm1> form_;
};

// Waits until the start-up timer has run: it stops the keep-alive timer, so a login that
// is accepted before it would lose its keep-alives.
bool SettleStartup(TForm1& f);

class StationStatusView;
// The station view on the screen, once something opened it; null while none is shown.
StationStatusView* ShownStationView();
// Opens the station view with the window's button "상태 보기" and returns it.
StationStatusView* OpenStationView(TForm1& f);
