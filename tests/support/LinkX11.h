#pragma once

// A private X display for the window tests of the companion notice: Xvfb on a display
// number it picks itself, optionally openbox on it, and companion windows (the tool
// companion-window) whose received notices the test reads line by line.

#include "support/XvfbServer.h"
#include "support/ChildProcess.h"

#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <vector>

class LinkXDisplay {
public:
    // Starts Xvfb and waits until it takes connections; Ready() tells whether it did.
    LinkXDisplay();
    ~LinkXDisplay();
    LinkXDisplay(const LinkXDisplay&) = delete;
    LinkXDisplay& operator=(const LinkXDisplay&) = delete;

    bool Ready() const { return ready_; }
    const QString& Display() const { return display_; }

    // Starts openbox and waits until it frames windows; false when it did not.
    bool StartWindowManager();

    // A companion-window with this title; null when it did not come up. Its notices arrive
    // as lines "notice MSG WPARAM LPARAM" (ChildProcess::WaitLine).
    ChildProcess* OpenWindow(const QString& title);
    // Whether a window manager has put the window in a frame of its own.
    bool Framed(std::uint32_t window) const;
    std::uint32_t WindowId(const ChildProcess* window) const;

private:
    std::unique_ptr<XvfbServer> server_;
    std::unique_ptr<ChildProcess> wm_;
    std::vector<std::unique_ptr<ChildProcess>> windows_;
    std::vector<std::uint32_t> ids_;
    QTemporaryDir home_;
    QString display_;
    bool ready_ = false;
};
