#pragma once

#include <QString>

#include <vector>

// A port on `address` that nothing listens on: the kernel just handed it out and it was
// given back at once. 0 when none could be had.
quint16 ClosedPort(const QString& address);

// An address:port that takes no new connection and gives no answer, as a host that drops
// every packet does: a listening socket whose accept queue is full (backlog 0, filled by
// connections of its own that nobody accepts), so the kernel drops every further SYN.
class SynDropper {
public:
    SynDropper(const QString& address, quint16 port);
    ~SynDropper();
    SynDropper(const SynDropper&) = delete;
    SynDropper& operator=(const SynDropper&) = delete;
    // The queue is full: a connect there is left without an answer.
    bool Dropping() const { return dropping_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    bool dropping_ = false;
};
