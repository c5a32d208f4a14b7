// The window's registration and information-request handlers.

#include "app/TForm1.h"
#include "platform/Error.h"

// A packet goes to a server only while its socket is connected and its login accepted.
bool TForm1::ServerReady(const ServerLink& s) const
{
    return InUse(s) && s.sock.Active() && s.bound;
}

// Sends a packet whole to every ready server, server 1 first, each followed by its dump
// line (debug only) and its notice. Returns how many servers it was handed to.
template <std::size_t N>
int TForm1::SendToReadyServers(const std::array<std::uint8_t, N>& packet, RequestKind kind, const QString& dumpMarker,
                               const std::function<QString()>& doneText, std::optional<std::int32_t> station)
{
    // The dump is made only when a debug line needs it.
    QString dump;
    int sent = 0;
    for (ServerLink& s : servers_) {
        if (!ServerReady(s))
            continue;
        // A send the socket did not take whole counts for nothing: the error and disconnect
        // path has already run, so the server is no longer ready for the rest of the walk.
        if (s.sock.Socket()->SendBuf(packet.data(), static_cast<int>(N)) != static_cast<int>(N)) {
            NoteSendFailed(s);
            continue;
        }
        linkWatch_[Index(s)].OnRequestSent();
        answers_[Index(s)].OnSent(kind, station, LinkClock::now());
        ++sent;
        DebugLog([&] {
            if (dump.isEmpty())
                dump = HexDump(packet);
            return Prefix(s.label) + dumpMarker + dump;
        });
        AddLog(Prefix(s.label) + doneText());
        NoteTaken(s);
    }
    return sent;
}


void TForm1::addBtnClick()
{
    // An information request marks the servers that took it as well; those marks are no
    // registration's.
    sentTo_ = 0;
    bool sent = false;
    try {
        const AddFields fields{Text(nArea),      Text(szDataTime), Text(szMangName), Text(szDataTerm),
                               Text(szStationName), Text(nPm10Value), Text(nPm25Value), Text(fCtValue),
                               Text(fRhValue),   Text(fO3Value),   Text(fNo2Value),  Text(fUvValue)};
        const AddPacket packet = BuildAdd(fields);

        // The completion lines name the station of the table entry being registered. An
        // index outside the table (an empty or shortened table, a manual press) must never
        // be read: the station is then named by the name field's text.
        auto doneText = [this] {
            const TStationName* st = StationAt(StName, AddCount);
            return QStringLiteral("정보 등록 패킷 전송 완료 : ") + (st ? st->name : Text(szStationName));
        };
        const TStationName* st = StationAt(StName, AddCount);
        sent = SendToReadyServers(packet, RequestKind::Registration, QStringLiteral("Send Add : Tx>> "), doneText,
                                  st ? std::optional<std::int32_t>(st->id) : std::nullopt) > 0;
        NotifyCompanion(sent);
        NoteRegistration();
    } catch (const std::exception& e) {
        if (const std::uint32_t win = Env().notifier->FindWindow(COMPANION_WINDOW_TITLE)) {
            Env().notifier->PostMessage(win, WM_REGISTRATION_FAILED, 0, 0);
            DebugLog(Prefix() + QStringLiteral("윈도우 메시지(실패) 전송."));
        }
        AddLog(Prefix() + QStringLiteral("정보 등록 패킷 전송 오류: ") + ExceptionMessage(e));
        NoteRegistration(QStringLiteral("전송 오류"));
    }
}

void TForm1::NotifyCompanion(bool sent)
{
    const std::uint32_t win = Env().notifier->FindWindow(COMPANION_WINDOW_TITLE);
    if (!win)
        return;
    if (sent)
        Env().notifier->PostMessage(win, WM_REGISTRATION_SENT, 1, 1);
    else
        Env().notifier->PostMessage(win, WM_REGISTRATION_FAILED, 0, 0);
    noticeFlush_.Request();
    DebugLog(Prefix() + QStringLiteral("윈도우 메시지 전송."));
}

void TForm1::FlushNotices()
{
    noticeFlush_.Ran();
    Env().notifier->Flush();
}

void TForm1::reqBtnClick()
{
    SendToReadyServers(BuildReq(Text(nAreaReq)), RequestKind::Request, QStringLiteral("Send Req : Tx>> "),
                       [] { return QStringLiteral("정보 요청 패킷 전송 완료"); });
}

void TForm1::reqMultiBtnClick()
{
    SendToReadyServers(BuildReqMulti(Text(nAreaReq)), RequestKind::RequestMulti, QStringLiteral("Send ReqMulti : Tx>> "),
                       [] { return QStringLiteral("정보 요청(멀티) 패킷 전송 완료"); });
}
