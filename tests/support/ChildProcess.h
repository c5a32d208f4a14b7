#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

// How a ChildProcess is started; the defaults suit a peer whose stdout is read line by line.
struct ChildOptions {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // MergedChannels: stderr is read with stdout (Output, WaitLine).
    QProcess::ProcessChannelMode channels = QProcess::SeparateChannels;
    QString workingDirectory;
    // When set, stdout is appended to this file instead of being read, and stderr too
    // unless errorFile names another one.
    QString outputFile;
    QString errorFile;  // stderr appended here
    int startTimeoutMs = 5000;
    // How long Stop waits after SIGTERM before SIGKILL.
    int stopGraceMs = 3000;
};

// Every process a test starts (the relay, the simulator, the MODBUS peers, X servers and
// windows) is one of these, so that none outlives its test:
// - the child is killed by the kernel the moment the test program ends, however it ends
//   (SIGKILL as parent-death signal; a test killed with SIGKILL included);
// - the destructor stops it (SIGTERM, SIGKILL after the grace time).
// The parent-death signal follows the thread that started the child, not the process:
// start children from the test's main thread or from one that lives as long as they do.
// The child's environment carries kOwnerVariable=<pid of the test program>, by which a
// check finds the peers of a test that was killed.
class ChildProcess {
public:
    static constexpr const char* kOwnerVariable = "DUDAZUR_TEST_OWNER";

    ChildProcess(const QString& program, const QStringList& args,
                 const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
    ChildProcess(const QString& program, const QStringList& args, const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return started_; }
    bool Running() const { return process_.state() != QProcess::NotRunning; }
    QProcess& Process() { return process_; }

    // The first line not yet taken that starts with `prefix`, waiting up to `ms` for it.
    // Lines before it are taken as well.
    std::optional<QString> WaitLine(const QString& prefix, int ms = 5000);
    // Every complete line printed so far, taken or not.
    QStringList AllLines();
    // Everything printed so far, a line still being written included. Does not block.
    QByteArray Output();

    // Waits for the process to end by itself; its exit code, or nullopt when it did not end
    // in time or crashed.
    std::optional<int> WaitExit(int ms = 5000);
    void Signal(int sig);
    // SIGTERM, then SIGKILL when it has not ended within the grace time.
    void Stop();
    // SIGKILL at once, then waits until it is gone.
    void Kill();

private:
    void Start(const QString& program, const QStringList& args, const ChildOptions& options);
    void Collect();

    QProcess process_;
    int stopGraceMs_ = 3000;
    bool started_ = false;
    QByteArray output_;
    qsizetype parsed_ = 0;  // output_ up to here is split into lines_
    QStringList lines_;
    qsizetype next_ = 0;
};
