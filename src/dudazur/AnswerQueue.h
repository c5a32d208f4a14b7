#pragma once

#include "dudazur/LinkRules.h"
#include "dudazur/packet/Packet.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// The requests one server connection has not answered yet, in the order they went out. The
// home-network server answers every request, in order, so a registration counts as
// delivered only once its answer came, not when the socket took it, and a server that
// stops reading shows as registrations left waiting.
//
// Which request an answer belongs to: a typed answer (MSG_ADD_ACK, MSG_ALIVE_ACK, ...)
// answers the oldest request of its own kind, so a keep-alive's answer never confirms a
// registration; requests of other kinds before it that are no registrations are dropped,
// since an in-order server will never answer them now. An untyped answer (32 zero bytes,
// or an answer type that the length rule filed under another kind) tells nothing by its
// type and answers the oldest requests, whatever they are: after the login, one untyped
// answer is classified as a keep-alive's, yet it answers a registration when that is
// what waits first. Each 32 bytes of a batch are one answer. An error reply answers the
// oldest request; a registration it answers is refused. Login answers and refusals are
// not the queue's: logins are watched by LinkWatch.

enum class RequestKind { Registration, KeepAlive, Request, RequestMulti };

// The registrations one reply settled, by station number, oldest first.
struct AnswerMatch {
    std::vector<std::int32_t> answered;
    std::vector<std::int32_t> refused;
};

class AnswerQueue {
public:
    static constexpr std::chrono::seconds kAnswerWait{10};

    explicit AnswerQueue(std::chrono::milliseconds answerWait = kAnswerWait) : wait_(answerWait) {}

    // A request went out whole at `now`. `station` is the registered station's number; none
    // for other requests, or for a registration made by hand for no station of the table.
    void OnSent(RequestKind kind, std::optional<std::int32_t> station, LinkClock::time_point now);
    // One reply part as ScanReplies gives it, other than one that answers a login.
    AnswerMatch OnReply(const ReplyInfo& reply);
    // The connection ended, or a login starts a new session on it: nothing that waits will
    // be answered now. Returns the stations of the registrations given up, oldest first.
    std::vector<std::int32_t> Clear();
    // Watching starts again at `now` (automatic operation switched on): the wait of what
    // was sent before counts from here, not from when nobody watched.
    void Restart(LinkClock::time_point now) { watchFrom_ = now; }

    // Registrations waiting for their answer.
    int Registrations() const { return registrations_; }
    // The oldest registration has waited longer than the answer wait: the server no longer
    // answers.
    bool Overdue(LinkClock::time_point now) const;
    std::chrono::milliseconds AnswerWait() const { return wait_; }

private:
    struct Waiting {
        RequestKind kind;
        std::optional<std::int32_t> station;
        LinkClock::time_point sentAt;
    };
    // Takes entry `at` out; a registration goes into `to` (when it names a station).
    void Take(std::deque<Waiting>::iterator at, std::vector<std::int32_t>* to);
    // A typed answer of `kind`.
    void AnswerOldestOf(RequestKind kind, AnswerMatch& match);
    // An answer that tells nothing by its type; an error reply when `refuses`.
    void AnswerOldest(bool refuses, AnswerMatch& match);

    std::chrono::milliseconds wait_;
    std::deque<Waiting> waiting_;
    int registrations_ = 0;
    LinkClock::time_point watchFrom_{};
};

// "등록 응답 없음 (10초, 미응답 3건) - 연결 종료"
QString RegistrationsUnansweredLine(std::chrono::milliseconds answerWait, int unanswered);
