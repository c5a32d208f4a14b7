// Program entry: one relay per user. A second start asks the running relay to show its
// window and ends. --check tries the site's parts once and ends, beside a running relay.

#include "app/TForm1.h"
#include "app/Translations.h"
#include "check/SiteCheck.h"
#include "config/CommandLine.h"
#include "config/SetupNotice.h"
#include "log/LogEcho.h"
#include "platform/ServiceNotifier.h"
#include "platform/SingleInstance.h"
#include "platform/StopSignals.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSessionManager>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

const QString kLockName = QStringLiteral("Norva_Dudazur_Dust_SingleInstance_Mutex");
const QString kRestoreMessage = QStringLiteral("NORVA_DUDAZUR_RESTORE_MSG");

#ifndef DUDAZUR_VERSION
#define DUDAZUR_VERSION "0.0.0"
#endif

// Lines of the program entry itself on stderr; under the journal with their priority.
void EntryLine(const QString& text, int priority)
{
    const QByteArray prefix =
        StderrIsJournalFromSystem() ? "<" + QByteArray::number(priority) + ">" : QByteArray();
    std::fprintf(stderr, "%s%s\n", prefix.constData(), text.toUtf8().constData());
}

int RunCheck(int argc, char** argv)
{
    QCoreApplication core(argc, argv);
    SiteCheckEnv env;
    env.ExePath = QCoreApplication::applicationFilePath();
    return RunSiteCheck(env, [](const QString& line) {
        std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
        std::fflush(stdout);
    });
}

} // namespace

int main(int argc, char** argv)
{
    // --help and --version answer before anything is touched: no lock, no settings, no log.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const CommandLine cmd = ParseCommandLine(args, QStringLiteral(DUDAZUR_VERSION));
    // The check takes no lock and writes nothing: an interrupt may simply end it.
    if (cmd.action == CommandLine::Action::Check)
        return RunCheck(argc, argv);
    if (cmd.action != CommandLine::Action::Run) {
        std::fputs(cmd.text.toLocal8Bit().constData(), cmd.action == CommandLine::Action::UsageError ? stderr : stdout);
        return cmd.exitCode;
    }
    // A service manager may stop the relay while it is still starting (a database connect
    // can take seconds): the stop must not kill it without its end line.
    StopSignals::InstallHandlers();
    // Without a display (a headless site, a service) the relay does its work without a window.
    if (NeedsOffscreenPlatform(qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"),
                               qEnvironmentVariable("QT_QPA_PLATFORM")))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    SingleInstance guard(kLockName, kRestoreMessage);
    const SingleInstance::Outcome outcome = guard.Acquire();
    if (outcome == SingleInstance::Outcome::AlreadyRunning) {
        // No window and no display are needed to hand the request over.
        QCoreApplication core(argc, argv);
        // Said also in a terminal, where nothing else would show that the start did anything.
        const bool reached = guard.PostRestore();
        EntryLine(SecondStartText(reached), reached ? 6 : 4);
        return 0;
    }
    // Never without a guard unseen: the line goes to stderr now and into the log once the
    // window exists.
    const QString guardOff = outcome == SingleInstance::Outcome::NoGuard
                                 ? QStringLiteral("중복 실행 방지 꺼짐: ") + guard.GuardOffReason()
                                 : QString();
    if (!guardOff.isEmpty())
        EntryLine(guardOff, 4);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Norva_Dudazur"));
    // Docks and Wayland match the window to the menu entry by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("norva-dudazur"));
    // Qt's own texts in Korean; without the translation file they stay in English.
    InstallKoreanQtTranslation(app);
    // No display name: Qt would append it to the window title, which must stay exact.
    // The window usually sits hidden in the tray: closing an error box must not end the relay.
    QApplication::setQuitOnLastWindowClosed(false);

    TForm1Env env;
    env.ExePath = QCoreApplication::applicationFilePath();
    env.GuardOffNotice = guardOff;
    const QString platform = QGuiApplication::platformName();
    env.NoScreen = platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal");
    auto form = std::make_unique<TForm1>(env);
    TForm1* f = form.get();

    if (outcome == SingleInstance::Outcome::First) {
        QObject::connect(&guard, &SingleInstance::restoreRequested, f, [f] { f->RestoreMainWindow(); });
        guard.Listen();
    }

    StopSignals stop;
    // A stop signal ends the relay as the exit button does: no question, the end line written.
    QObject::connect(&stop, &StopSignals::stopRequested, f, [f] { f->ExitBtnClick(); });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, f,
                     [f](QSessionManager& manager) { f->DeliverSessionQuery(manager); });

    // Settings that cannot be read: where nobody could answer an error box, the relay ends
    // with EX_CONFIG after its line, and a service manager shows the unit failed.
    const bool underServiceManager = !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET") || StderrIsJournalFromSystem();
    if (!f->SettingsFault().isEmpty() && EndsOnSettingsFault(env.NoScreen, underServiceManager)) {
        ServiceNotifier::Status(f->SettingsFault());
        guard.Release();
        form.reset();
        return kExitSettingsUnreadable;
    }

    // The creation step normally puts the window into the tray; when it stopped early the
    // window starts shown, so the operator sees the error.
    f->ShowUnlessInTray();

    // systemd (Type=notify): ready once the loop turns, watched while it turns.
    ServiceNotifier service;
    QTimer::singleShot(0, &service, &ServiceNotifier::Ready);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &service, &ServiceNotifier::Stopping);

    app.exec();

    // A new start counts as the first as soon as the message loop has ended.
    guard.Release();
    form.reset();
    return 0;
}
