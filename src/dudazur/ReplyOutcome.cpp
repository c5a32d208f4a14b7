#include "dudazur/ReplyOutcome.h"

ReplyOutcome OutcomeOfReply(const ReplyInfo& reply, int chunkLength)
{
    ReplyOutcome out;
    switch (reply.kind) {
    case ReplyKind::Error:
        out.notice = QStringLiteral("오류 패킷 발생 >> ") + ErrorMeaning(reply.errCode);
        out.login = ReplyOutcome::Login::Refused;
        break;
    case ReplyKind::LoginAccepted:
        out.debugText = QStringLiteral("RCV Login : Rx<< ");
        out.notice = QStringLiteral("로그인(BIND) 성공");
        out.login = ReplyOutcome::Login::Accepted;
        break;
    case ReplyKind::AliveAnswered:
        out.debugText = QStringLiteral("RCV Alive : Rx<< ");
        out.notice = QStringLiteral("생존 신호 수신 완료");
        break;
    case ReplyKind::AddAnswered:
        out.debugText = QStringLiteral("RCV Add : Rx<< ");
        out.registrationsAnswered = chunkLength == 32 ? 1 : chunkLength / 32;
        out.notice = chunkLength == 32
                         ? QStringLiteral("정보 등록(ADD) 완료")
                         : QStringLiteral("정보 등록(ADD) %1건 일괄 완료 (길이: %2)").arg(chunkLength / 32).arg(chunkLength);
        break;
    case ReplyKind::ReqAnswered:
        out.debugText = QStringLiteral("RCV Req : Rx<< ");
        out.notice = QStringLiteral("정보 요청 응답 완료");
        break;
    case ReplyKind::ReqMultiAnswered:
        out.debugText = QStringLiteral("RCV ReqMulti : Rx<< ");
        out.notice = QStringLiteral("정보 요청(멀티) 응답 완료");
        break;
    case ReplyKind::Unknown:
        out.debugText = QStringLiteral("RCV Unknown (%1 bytes): Rx<< ").arg(chunkLength);
        break;
    }
    return out;
}
