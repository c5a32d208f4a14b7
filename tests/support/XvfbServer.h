#pragma once

#include "support/ChildProcess.h"

#include <QString>
#include <memory>

// A private X server for one test, on a display number Xvfb picks among the free ones.
// -noreset: the server must not reset when the test's last connection closes.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    bool Ready() const { return ready_; }
    const QString& Display() const { return display_; }
    void Stop();

private:
    std::unique_ptr<ChildProcess> process_;
    QString display_;
    bool ready_ = false;
};
