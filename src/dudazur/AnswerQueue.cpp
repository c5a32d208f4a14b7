#include "dudazur/AnswerQueue.h"

#include <algorithm>

void AnswerQueue::OnSent(RequestKind kind, std::optional<std::int32_t> station, LinkClock::time_point now)
{
    waiting_.push_back({kind, kind == RequestKind::Registration ? station : std::nullopt, now});
    if (kind == RequestKind::Registration)
        ++registrations_;
}

void AnswerQueue::Take(std::deque<Waiting>::iterator at, std::vector<std::int32_t>* to)
{
    if (at->kind == RequestKind::Registration) {
        --registrations_;
        if (to && at->station)
            to->push_back(*at->station);
    }
    waiting_.erase(at);
}

void AnswerQueue::AnswerOldestOf(RequestKind kind, AnswerMatch& match)
{
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [kind](const Waiting& w) { return w.kind == kind; });
    if (it == waiting_.end())
        return;
    const auto before = it - waiting_.begin();
    Take(it, kind == RequestKind::Registration ? &match.answered : nullptr);
    // What went out before it and is no registration will not be answered any more. A
    // registration before it stays: it is left unanswered, which the wait will tell.
    const auto end = waiting_.begin() + before;
    waiting_.erase(std::remove_if(waiting_.begin(), end,
                                  [](const Waiting& w) { return w.kind != RequestKind::Registration; }),
                   end);
}

void AnswerQueue::AnswerOldest(bool refuses, AnswerMatch& match)
{
    if (waiting_.empty())
        return;
    Take(waiting_.begin(), refuses ? &match.refused : &match.answered);
}

AnswerMatch AnswerQueue::OnReply(const ReplyInfo& reply)
{
    AnswerMatch match;
    const auto typed = [&](RequestKind kind, std::uint32_t ackType, int count) {
        for (int i = 0; i < count; ++i) {
            if (reply.type == ackType)
                AnswerOldestOf(kind, match);
            else
                AnswerOldest(false, match);
        }
    };
    switch (reply.kind) {
    case ReplyKind::AddAnswered: typed(RequestKind::Registration, MSG_ADD_ACK, std::max(1, reply.addCount)); break;
    case ReplyKind::AliveAnswered: typed(RequestKind::KeepAlive, MSG_ALIVE_ACK, 1); break;
    case ReplyKind::ReqAnswered: typed(RequestKind::Request, MSG_REQ_ACK, 1); break;
    case ReplyKind::ReqMultiAnswered: typed(RequestKind::RequestMulti, MSG_REQ_MULTI_ACK, 1); break;
    case ReplyKind::Error: AnswerOldest(true, match); break;
    case ReplyKind::LoginAccepted:
    case ReplyKind::Unknown: break;
    }
    return match;
}

std::vector<std::int32_t> AnswerQueue::Clear()
{
    std::vector<std::int32_t> givenUp;
    for (const Waiting& w : waiting_)
        if (w.kind == RequestKind::Registration && w.station)
            givenUp.push_back(*w.station);
    waiting_.clear();
    registrations_ = 0;
    return givenUp;
}

bool AnswerQueue::Overdue(LinkClock::time_point now) const
{
    for (const Waiting& w : waiting_) {
        if (w.kind != RequestKind::Registration)
            continue;
        return now - std::max(w.sentAt, watchFrom_) > wait_;
    }
    return false;
}

QString RegistrationsUnansweredLine(std::chrono::milliseconds answerWait, int unanswered)
{
    return QStringLiteral("등록 응답 없음 (%1, 미응답 %2건) - 연결 종료").arg(DurationText(answerWait)).arg(unanswered);
}
