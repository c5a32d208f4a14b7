#pragma once

#include "dudazur/LinkRules.h"

#include <QByteArray>
#include <chrono>
#include <cstdint>

// Puts the replies of one server connection together when one arrives over several reads
// (a byte at a time, or in pieces shorter than its header): the bytes of each read are
// handed over, and what is whole is given back to be judged, in order. The beginning of a
// reply (IncompleteReplyTail) waits for its rest at most kMaxWait from its first byte; then
// it is judged as it is. Whatever else comes is given back at once, as it came, so a reply
// that comes whole is judged as before.
class ReplyAssembler {
public:
    static constexpr std::chrono::milliseconds kMaxWait{2000};

    explicit ReplyAssembler(std::chrono::milliseconds maxWait = kMaxWait) : maxWait_(maxWait) {}

    // The bytes of one read, come at `now`. Returns what is to be judged now (may be empty).
    QByteArray Add(const std::uint8_t* bytes, std::size_t n, LinkClock::time_point now);
    // What waits, to be judged as it is: at the deadline, or when the connection ends.
    QByteArray TakeAll();

    bool Waiting() const { return !waiting_.isEmpty(); }
    // When what waits is to be judged as it is (meaningful while Waiting()).
    LinkClock::time_point Deadline() const { return deadline_; }

private:
    std::chrono::milliseconds maxWait_;
    QByteArray waiting_;
    LinkClock::time_point deadline_{};
};
