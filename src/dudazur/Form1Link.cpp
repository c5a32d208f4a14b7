// The window's server-link handlers: connections, login, keep-alive and replies. Both
// servers run the same steps on their entry of the server table.

#include "app/TForm1.h"
#include "dudazur/ReplyOutcome.h"
#include "platform/Error.h"

#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <vector>

bool TForm1::AnyBound() const
{
    for (const ServerLink& s : servers_)
        if (InUse(s) && s.bound)
            return true;
    return false;
}

// The keep-alive timer keeps running after one server drops while the other is bound.
bool TForm1::OtherServerKeepsAlive(const ServerLink& s) const
{
    const ServerLink& other = servers_[1 - Index(s)];
    return InUse(other) && other.bound;
}

void TForm1::ConnectServer(ServerLink& s)
{
    if (s.sock.Active() || s.connecting)
        return;
    s.connecting = true;
    Status().ServerConnecting(ServerNo(s));
    s.sock.Host = s.ip;
    s.sock.Port = Env().ServerPort;
    try {
        s.sock.Open();
    } catch (const std::exception& e) {
        s.connecting = false;
        AddLog(Prefix() + s.label + QStringLiteral(" 소켓 접속 예외: ") + ExceptionMessage(e));
        Status().ServerDown(ServerNo(s), ExceptionMessage(e), Now());
    }
}

void TForm1::OnConnected(ServerLink& s, CustomWinSocket& socket)
{
    s.connecting = false;
    s.bound = false;
    const std::size_t k = Index(s);
    linkWatch_[k].OnClosed();
    GiveUpAnswers(s);
    replyParts_[k].TakeAll();
    replyWait_[k].stop();
    reloginDue_[k] = false;
    AddLog(Prefix() + QStringLiteral("Sys>> %1.Connected - vo %2 접속 성공").arg(s.sockName, s.label));
    Status().ServerConnected(ServerNo(s), Now());
    SendLogin(&socket, s);
}

void TForm1::OnDisconnected(ServerLink& s)
{
    JudgeWaitingReply(s);
    s.connecting = false;
    s.bound = false;
    const std::size_t k = Index(s);
    linkWatch_[k].OnClosed();
    GiveUpAnswers(s);
    reloginDue_[k] = false;
    // A server that ends the connection itself (a restart) is asked again from the next
    // tick on; one the relay closed keeps its pause.
    if (!relayCloses_[k])
        loginBackoff_[k].OnServerClosed(LinkClock::now());
    if (!OtherServerKeepsAlive(s))
        aliveTimer.SetEnabled(false);
    AddLog(Prefix() + QStringLiteral("Sys>> %1.DisConnected - vo %2 연결 해제").arg(s.sockName, s.label));
    Status().ServerDown(ServerNo(s), relayCloses_[k] ? relayCloseReason_[k] : QString(), Now());
    SetButtonEnabled(csConnectBtn, true);
}

void TForm1::OnSocketError(ServerLink& s, int& errorCode)
{
    JudgeWaitingReply(s);
    AddLog(Prefix() + s.label + QStringLiteral(" Socket Error>> ") + QString::number(errorCode));
    Status().ServerDown(ServerNo(s), QStringLiteral("오류 ") + QString::number(errorCode), Now());
    errorCode = 0;
    s.connecting = false;
    s.bound = false;
    linkWatch_[Index(s)].OnClosed();
    GiveUpAnswers(s);
    if (!OtherServerKeepsAlive(s))
        aliveTimer.SetEnabled(false);
    try {
        s.sock.Close();
    } catch (...) {
        // Closing is best effort here; the error has been reported above.
    }
    SetButtonEnabled(csConnectBtn, true);
}

void TForm1::csConnectBtnClick()
{
    bool allActive = true;
    for (ServerLink& s : servers_) {
        if (!InUse(s))
            continue;
        ConnectServer(s);
        allActive = allActive && s.sock.Active();
    }
    SetButtonEnabled(csConnectBtn, !allActive);
}

void TForm1::CloseServerLinks(LinkClose how)
{
    if (how.endSession) {
        aliveTimer.SetEnabled(false);
        for (ServerLink& s : servers_)
            s.bound = false;
    }
    for (ServerLink& s : servers_)
        if (s.sock.Active())
            CloseByRelay(s);
    if (how.forgetAttempts)
        for (ServerLink& s : servers_)
            s.connecting = false;
    if (how.endSession)
        SetButtonEnabled(csConnectBtn, true);
}

void TForm1::CloseByRelay(ServerLink& s, const QString& reason)
{
    const std::size_t k = Index(s);
    relayCloses_[k] = true;
    relayCloseReason_[k] = reason;
    const auto done = qScopeGuard([&] {
        relayCloses_[k] = false;
        relayCloseReason_[k].clear();
    });
    s.sock.Close();
}

void TForm1::GiveUpAnswers(const ServerLink& s)
{
    const std::vector<std::int32_t> stations = answers_[Index(s)].Clear();
    if (stations.empty())
        return;
    RelayStatus& status = Status();
    for (const std::int32_t station : stations)
        status.StationUnanswered(station, ServerNo(s));
}

void TForm1::LogoutBtnClick() { CloseServerLinks({.endSession = true}); }

void TForm1::csConnect(ClientSocket&, CustomWinSocket& socket) { OnConnected(Server(1), socket); }
void TForm1::csHome2Connect(ClientSocket&, CustomWinSocket& socket) { OnConnected(Server(2), socket); }
void TForm1::csDisconnect(ClientSocket&, CustomWinSocket&) { OnDisconnected(Server(1)); }
void TForm1::csHome2Disconnect(ClientSocket&, CustomWinSocket&) { OnDisconnected(Server(2)); }

void TForm1::csError(ClientSocket&, CustomWinSocket&, ErrorEvent, int& ErrorCode)
{
    OnSocketError(Server(1), ErrorCode);
}

void TForm1::csHome2Error(ClientSocket&, CustomWinSocket&, ErrorEvent, int& ErrorCode)
{
    OnSocketError(Server(2), ErrorCode);
}

// ---------------------------------------------------------------------------------------
// Login and keep-alive

void TForm1::SendLogin(CustomWinSocket* socket, const ServerLink& s)
{
    if (!socket || !socket->Connected())
        return;
    const BindPacket packet = BuildBind(s.id, s.pw);
    // A send the socket did not take whole has already run the error and disconnect path.
    if (socket->SendBuf(packet.data(), static_cast<int>(packet.size())) != static_cast<int>(packet.size())) {
        NoteSendFailed(s);
        return;
    }
    // A login outside a session starts a new one: the server's answers to what went out
    // before it are no longer ours to wait for.
    if (!s.bound)
        GiveUpAnswers(s);
    linkWatch_[Index(s)].OnLoginSent(LinkClock::now());
    DebugLog([&] { return Prefix(s.label) + QStringLiteral("Send Login : Tx>> ") + HexDumpMaskedLogin(packet); });
    AddLog(Prefix(s.label) + QStringLiteral("로그인 패킷 전송 완료 (ID: ") + s.id + QLatin1Char(')'));
}

void TForm1::SendAlive(CustomWinSocket* socket, const ServerLink& s)
{
    if (!socket || !socket->Connected())
        return;
    const AlivePacket packet = BuildAlive();
    if (socket->SendBuf(packet.data(), static_cast<int>(packet.size())) != static_cast<int>(packet.size())) {
        NoteSendFailed(s);
        return;
    }
    linkWatch_[Index(s)].OnRequestSent();
    answers_[Index(s)].OnSent(RequestKind::KeepAlive, std::nullopt, LinkClock::now());
    DebugLog([&] { return Prefix(s.label) + QStringLiteral("Send Alive : Tx>> ") + HexDump(packet); });
    AddLog(Prefix(s.label) + QStringLiteral("생존 신호 패킷 전송 완료"));
}

void TForm1::loginBtnClick()
{
    for (ServerLink& s : servers_)
        if (InUse(s) && s.sock.Active())
            SendLogin(s.sock.Socket(), s);
}

void TForm1::AliveBtnClick()
{
    for (ServerLink& s : servers_)
        if (InUse(s) && s.sock.Active() && s.bound)
            SendAlive(s.sock.Socket(), s);
}

void TForm1::aliveTimerTimer() { AliveBtnClick(); }

// ---------------------------------------------------------------------------------------
// Replies

// Everything waiting is taken, chunk after chunk, so a burst of answers is counted whole;
// a reply that has only begun waits for its rest (at most ReplyAssembler::kMaxWait), and
// each reply of what is whole is applied on its own.
void TForm1::HandleReply(CustomWinSocket& socket, ServerLink& s)
{
    const std::size_t k = Index(s);
    std::vector<std::uint8_t> buf;
    for (;;) {
        int n = socket.ReceiveLength();
        if (n <= 0)
            break;
        n = std::min(n, static_cast<int>(REPLY_READ_CHUNK));
        buf.resize(static_cast<std::size_t>(n));
        n = socket.ReceiveBuf(buf.data(), n);
        if (n <= 0)
            break;
        const auto now = LinkClock::now();
        linkWatch_[k].OnReceived(now);
        JudgeReplies(replyParts_[k].Add(buf.data(), static_cast<std::size_t>(n), now), s);
    }
    if (!replyParts_[k].Waiting()) {
        replyWait_[k].stop();
    } else {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(replyParts_[k].Deadline() - LinkClock::now());
        replyWait_[k].start(std::max<int>(0, static_cast<int>(left.count())));
    }
    ReloginIfDue(s);
}

void TForm1::JudgeReplies(const QByteArray& bytes, ServerLink& s)
{
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const auto n = static_cast<std::size_t>(bytes.size());
    for (const ReplyPart& part : ScanReplies(b, n, s.bound))
        ApplyReply(b, part, s);
}

// What waits for its rest is judged as it is: its time is up, or the connection ended.
void TForm1::JudgeWaitingReply(ServerLink& s)
{
    const std::size_t k = Index(s);
    replyWait_[k].stop();
    if (replyParts_[k].Waiting())
        JudgeReplies(replyParts_[k].TakeAll(), s);
}

void TForm1::ApplyReply(const std::uint8_t* bytes, const ReplyPart& part, ServerLink& s)
{
    const std::uint8_t* at = bytes + part.offset;
    const QString p = Prefix(s.label);
    const ReplyOutcome out = OutcomeOfReply(part.info, static_cast<int>(part.length));
    if (!out.debugText.isEmpty())
        DebugLog([&] { return p + out.debugText + HexDump(at, part.length); });
    if (!out.notice.isEmpty())
        AddLog(p + out.notice);
    const std::size_t k = Index(s);
    LinkWatch& watch = linkWatch_[k];
    const auto now = LinkClock::now();
    // Logins are the watch's; every other answer settles what waits for it.
    const bool loginAnswer = out.login == ReplyOutcome::Login::Accepted ||
                             (out.login == ReplyOutcome::Login::Refused && watch.ErrorAnswersLogin());
    const AnswerMatch match = loginAnswer ? AnswerMatch{} : answers_[k].OnReply(part.info);
    if (out.login == ReplyOutcome::Login::Refused) {
        s.bound = false;
        if (watch.ErrorAnswersLogin()) {
            // The login itself was refused (a wrong account): the next one waits, so the
            // server is not hammered. The connection stays until the pause is over, then
            // the watch closes it as unbound and the tick after it logs in again.
            watch.OnLoginRefused(now);
            if (AutoChk) {
                const auto pause = loginBackoff_[k].OnFailure(now);
                AddLog(p + LoginRetryScheduledLine(pause, loginBackoff_[k].Failures()));
            }
        } else {
            // An answer to a keep-alive or a registration: the server's session with us is
            // gone, not the account. One login goes out at once on this connection, after
            // the replies that came with this one.
            watch.OnAnswers(1);
            if (AutoChk)
                reloginDue_[k] = true;
        }
    } else if (out.login == ReplyOutcome::Login::Accepted) {
        s.bound = true;
        watch.OnBound(now);
        loginBackoff_[k].OnAccepted();
        aliveTimer.SetInterval(Env().AlivePeriodMs);
        aliveTimer.SetEnabled(true);
    } else {
        watch.OnAnswers(part.info.kind == ReplyKind::AddAnswered ? std::max(1, part.info.addCount) : 1);
    }
    NoteReply(s, part.info, out);
    NoteAnswers(s, match);
}

void TForm1::ReloginIfDue(ServerLink& s)
{
    const std::size_t k = Index(s);
    if (!reloginDue_[k])
        return;
    reloginDue_[k] = false;
    if (!AutoChk || !s.sock.Active() || s.bound)
        return;
    AddLog(Prefix(s.label) + ReloginAtOnceLine());
    SendLogin(s.sock.Socket(), s);
}

// Only while automatic operation is on: a connection the operator opened by hand is his.
void TForm1::CheckLinks()
{
    if (!AutoChk)
        return;
    const auto now = LinkClock::now();
    const std::chrono::milliseconds alivePeriod(Env().AlivePeriodMs);
    for (ServerLink& s : servers_) {
        if (!InUse(s) || !s.sock.Active() || s.connecting)
            continue;
        const std::size_t k = Index(s);
        const LinkVerdict verdict = linkWatch_[k].Check(now, s.bound, alivePeriod);
        // A server that takes our bytes but answers none of them is deaf long before it is
        // silent for three keep-alive periods.
        const bool deaf = verdict == LinkVerdict::Healthy && answers_[k].Overdue(now);
        if (verdict == LinkVerdict::Healthy && !deaf)
            continue;
        // After an error reply the connection stays up until the pause is over, so a
        // wrong password does not hammer the server; the tick after the close logs in again.
        if (verdict == LinkVerdict::Unbound && !loginBackoff_[k].NextAttemptDue(now))
            continue;
        // The views show why, as the line says it; a close after an error reply keeps the
        // error reply's own text.
        QString why;
        if (deaf) {
            why = RegistrationsUnansweredLine(answers_[k].AnswerWait(), answers_[k].Registrations());
            AddLog(Prefix(s.label) + why);
        } else if (verdict == LinkVerdict::LoginUnanswered) {
            why = LoginUnansweredLine(std::chrono::milliseconds(Env().LoginWaitMs));
            AddLog(Prefix(s.label) + why);
            const auto pause = loginBackoff_[k].OnFailure(now);
            AddLog(Prefix(s.label) + LoginRetryScheduledLine(pause, loginBackoff_[k].Failures()));
        } else if (verdict == LinkVerdict::Silent) {
            why = SilentLine(LinkWatch::kSilentPeriods * alivePeriod);
            AddLog(Prefix(s.label) + why);
        } else {
            AddLog(Prefix(s.label) + UnboundLine());
        }
        CloseByRelay(s, CloseReason(why));
    }
}

void TForm1::csRead(ClientSocket&, CustomWinSocket& socket) { HandleReply(socket, Server(1)); }
void TForm1::csHome2Read(ClientSocket&, CustomWinSocket& socket) { HandleReply(socket, Server(2)); }
