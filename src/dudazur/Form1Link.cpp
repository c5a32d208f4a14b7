// The window's server-link handlers: connections, login, keep-alive and replies. Both
// servers run the same steps; only the items of ServerLink differ.

#include "app/TForm1.h"
#include "platform/Error.h"

TForm1::ServerLink TForm1::Link(int server)
{
    if (server == 1)
        return {cs, FIsConnecting, FIsBound, ServerIP, LoginId, LoginPw, QStringLiteral("서버1"), QStringLiteral("cs")};
    return {csHome2, FIsConnecting2, FIsBound2, ServerIP2, LoginId2, LoginPw2, QStringLiteral("서버2"),
            QStringLiteral("csHome2")};
}

// The keep-alive timer keeps running after one server drops while the other is bound.
bool TForm1::OtherServerKeepsAlive(int server) const
{
    return server == 1 ? (FUseServer2 && FIsBound2) : FIsBound;
}

void TForm1::ConnectServer(int server)
{
    ServerLink s = Link(server);
    if (s.sock.Active() || s.connecting)
        return;
    s.connecting = true;
    s.sock.Host = s.ip;
    s.sock.Port = Env().ServerPort;
    try {
        s.sock.Open();
    } catch (const std::exception& e) {
        s.connecting = false;
        AddLog(Prefix() + s.label + QStringLiteral(" 소켓 접속 예외: ") + ExceptionMessage(e));
    }
}

void TForm1::OnConnected(int server, CustomWinSocket& socket)
{
    ServerLink s = Link(server);
    s.connecting = false;
    s.bound = false;
    AddLog(Prefix() + QStringLiteral("Sys>> %1.Connected - vo %2 접속 성공").arg(s.sockName, s.label));
    SendLogin(&socket, s.label, s.id, s.pw);
}

void TForm1::OnDisconnected(int server)
{
    ServerLink s = Link(server);
    s.connecting = false;
    s.bound = false;
    if (!OtherServerKeepsAlive(server))
        aliveTimer.SetEnabled(false);
    AddLog(Prefix() + QStringLiteral("Sys>> %1.DisConnected - vo %2 연결 해제").arg(s.sockName, s.label));
    SetButtonEnabled(csConnectBtn, true);
}

void TForm1::OnSocketError(int server, int& errorCode)
{
    ServerLink s = Link(server);
    AddLog(Prefix() + s.label + QStringLiteral(" Socket Error>> ") + QString::number(errorCode));
    errorCode = 0;
    s.connecting = false;
    s.bound = false;
    if (!OtherServerKeepsAlive(server))
        aliveTimer.SetEnabled(false);
    try {
        s.sock.Close();
    } catch (...) {
        // Closing is best effort here; the error has been reported above.
    }
    SetButtonEnabled(csConnectBtn, true);
}


void TForm1::ConnectServer1() { ConnectServer(1); }

void TForm1::ConnectServer2()
{
    if (!FUseServer2)
        return;
    ConnectServer(2);
}

void TForm1::csConnectBtnClick()
{
    ConnectServer1();
    if (FUseServer2)
        ConnectServer2();
    SetButtonEnabled(csConnectBtn, !cs.Active() || (FUseServer2 && !csHome2.Active()));
}

void TForm1::LogoutBtnClick()
{
    FIsBound = false;
    FIsBound2 = false;
    aliveTimer.SetEnabled(false);
    if (cs.Active())
        cs.Close();
    if (csHome2.Active())
        csHome2.Close();
    SetButtonEnabled(csConnectBtn, true);
}

void TForm1::csConnect(ClientSocket&, CustomWinSocket& socket) { OnConnected(1, socket); }
void TForm1::csHome2Connect(ClientSocket&, CustomWinSocket& socket) { OnConnected(2, socket); }
void TForm1::csDisconnect(ClientSocket&, CustomWinSocket&) { OnDisconnected(1); }
void TForm1::csHome2Disconnect(ClientSocket&, CustomWinSocket&) { OnDisconnected(2); }

void TForm1::csError(ClientSocket&, CustomWinSocket&, ErrorEvent, int& ErrorCode)
{
    OnSocketError(1, ErrorCode);
}

void TForm1::csHome2Error(ClientSocket&, CustomWinSocket&, ErrorEvent, int& ErrorCode)
{
    OnSocketError(2, ErrorCode);
}

// ---------------------------------------------------------------------------------------
// Login and keep-alive

void TForm1::SendLogin(CustomWinSocket* socket, const QString& label, const QString& id, const QString& pw)
{
    if (!socket || !socket->Connected())
        return;
    const BindPacket packet = BuildBind(id, pw);
    socket->SendBuf(packet.data(), static_cast<int>(packet.size()));
    if (Checked(DebugCheck))
        AddLog(Prefix(label) + QStringLiteral("Send Login : Tx>> ") + HexDumpMaskedLogin(packet));
    AddLog(Prefix(label) + QStringLiteral("로그인 패킷 전송 완료 (ID: ") + id + QLatin1Char(')'));
}

void TForm1::SendAlive(CustomWinSocket* socket, const QString& label)
{
    if (!socket || !socket->Connected())
        return;
    const AlivePacket packet = BuildAlive();
    socket->SendBuf(packet.data(), static_cast<int>(packet.size()));
    if (Checked(DebugCheck))
        AddLog(Prefix(label) + QStringLiteral("Send Alive : Tx>> ") + HexDump(packet));
    AddLog(Prefix(label) + QStringLiteral("생존 신호 패킷 전송 완료"));
}

void TForm1::loginBtnClick()
{
    if (cs.Active())
        SendLogin(cs.Socket(), QStringLiteral("서버1"), LoginId, LoginPw);
    if (FUseServer2 && csHome2.Active())
        SendLogin(csHome2.Socket(), QStringLiteral("서버2"), LoginId2, LoginPw2);
}

void TForm1::AliveBtnClick()
{
    if (cs.Active() && FIsBound)
        SendAlive(cs.Socket(), QStringLiteral("서버1"));
    if (FUseServer2 && csHome2.Active() && FIsBound2)
        SendAlive(csHome2.Socket(), QStringLiteral("서버2"));
}

void TForm1::aliveTimerTimer() { AliveBtnClick(); }

// ---------------------------------------------------------------------------------------
// Replies

void TForm1::HandleReply(CustomWinSocket& socket, const QString& label, bool& bound)
{
    constexpr int kChunk = 1025;
    int n = socket.ReceiveLength();
    if (n <= 0)
        return;
    if (n > kChunk)
        n = kChunk;
    std::uint8_t buf[kChunk] = {};
    socket.ReceiveBuf(buf, n);
    const auto len = static_cast<std::size_t>(n);
    const QString dump = HexDump(buf, len);
    const bool debug = Checked(DebugCheck);
    const QString p = Prefix(label);

    const ReplyInfo reply = ClassifyReply(buf, len, bound);
    switch (reply.kind) {
    case ReplyKind::Error:
        AddLog(p + QStringLiteral("오류 패킷 발생 >> ") + ErrorMeaning(reply.errCode));
        bound = false;
        break;
    case ReplyKind::LoginAccepted:
        if (debug)
            AddLog(p + QStringLiteral("RCV Login : Rx<< ") + dump);
        AddLog(p + QStringLiteral("로그인(BIND) 성공"));
        bound = true;
        aliveTimer.SetInterval(Env().AlivePeriodMs);
        aliveTimer.SetEnabled(true);
        break;
    case ReplyKind::AliveAnswered:
        if (debug)
            AddLog(p + QStringLiteral("RCV Alive : Rx<< ") + dump);
        AddLog(p + QStringLiteral("생존 신호 수신 완료"));
        break;
    case ReplyKind::AddAnswered:
        if (debug)
            AddLog(p + QStringLiteral("RCV Add : Rx<< ") + dump);
        if (n == 32)
            AddLog(p + QStringLiteral("정보 등록(ADD) 완료"));
        else
            AddLog(p + QStringLiteral("정보 등록(ADD) %1건 일괄 완료 (길이: %2)").arg(n / 32).arg(n));
        break;
    case ReplyKind::ReqAnswered:
        if (debug)
            AddLog(p + QStringLiteral("RCV Req : Rx<< ") + dump);
        AddLog(p + QStringLiteral("정보 요청 응답 완료"));
        break;
    case ReplyKind::ReqMultiAnswered:
        if (debug)
            AddLog(p + QStringLiteral("RCV ReqMulti : Rx<< ") + dump);
        AddLog(p + QStringLiteral("정보 요청(멀티) 응답 완료"));
        break;
    case ReplyKind::Unknown:
        if (debug)
            AddLog(p + QStringLiteral("RCV Unknown (%1 bytes): Rx<< ").arg(n) + dump);
        break;
    }
}

void TForm1::csRead(ClientSocket&, CustomWinSocket& socket) { HandleReply(socket, QStringLiteral("서버1"), FIsBound); }

void TForm1::csHome2Read(ClientSocket&, CustomWinSocket& socket)
{
    HandleReply(socket, QStringLiteral("서버2"), FIsBound2);
}
