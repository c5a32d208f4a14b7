#include "dudazur/ReplyAssembler.h"

#include "dudazur/packet/Packet.h"

QByteArray ReplyAssembler::Add(const std::uint8_t* bytes, std::size_t n, LinkClock::time_point now)
{
    const bool wasWaiting = Waiting();
    waiting_.append(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(n));
    const auto* all = reinterpret_cast<const std::uint8_t*>(waiting_.constData());
    const std::size_t size = static_cast<std::size_t>(waiting_.size());
    const std::size_t tail = IncompleteReplyTail(all, size);
    if (tail == size) {
        // The reply that waited is still not whole: its wait counts from its first byte.
        if (!wasWaiting)
            deadline_ = now + maxWait_;
        return QByteArray();
    }
    QByteArray ready = waiting_.left(static_cast<qsizetype>(size - tail));
    waiting_.remove(0, static_cast<qsizetype>(size - tail));
    // A reply that begins in this read waits from now.
    if (tail > 0)
        deadline_ = now + maxWait_;
    return ready;
}

QByteArray ReplyAssembler::TakeAll()
{
    QByteArray all;
    all.swap(waiting_);
    return all;
}
