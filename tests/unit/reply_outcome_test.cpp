// What the window makes of one chunk of a server's reply: its lines and the login's fate.

#include "dudazur/ReplyOutcome.h"

#include <gtest/gtest.h>

namespace {

using Login = ReplyOutcome::Login;

ReplyInfo Reply(ReplyKind kind, std::uint32_t errCode = 0)
{
    ReplyInfo r;
    r.kind = kind;
    r.errCode = errCode;
    return r;
}

TEST(ReplyOutcome, EachKindGivesItsLinesAndLoginChange)
{
    const struct {
        ReplyInfo reply;
        int length;
        QString debugText, notice;
        Login login;
    } rows[] = {
        {Reply(ReplyKind::Error, 1), 40, "", "오류 패킷 발생 >> 아이디 불일치", Login::Refused},
        {Reply(ReplyKind::Error, 2), 32, "", "오류 패킷 발생 >> 비밀번호 불일치", Login::Refused},
        {Reply(ReplyKind::Error, 3), 32, "", "오류 패킷 발생 >> 해당 필드 존재", Login::Refused},
        {Reply(ReplyKind::Error, 99), 32, "", "오류 패킷 발생 >> 로그인 미수행 상태 또는 기타 오류", Login::Refused},
        {Reply(ReplyKind::LoginAccepted), 32, "RCV Login : Rx<< ", "로그인(BIND) 성공", Login::Accepted},
        {Reply(ReplyKind::AliveAnswered), 40, "RCV Alive : Rx<< ", "생존 신호 수신 완료", Login::Unchanged},
        {Reply(ReplyKind::AddAnswered), 32, "RCV Add : Rx<< ", "정보 등록(ADD) 완료", Login::Unchanged},
        {Reply(ReplyKind::AddAnswered), 96, "RCV Add : Rx<< ", "정보 등록(ADD) 3건 일괄 완료 (길이: 96)", Login::Unchanged},
        {Reply(ReplyKind::AddAnswered), 40, "RCV Add : Rx<< ", "정보 등록(ADD) 1건 일괄 완료 (길이: 40)", Login::Unchanged},
        {Reply(ReplyKind::AddAnswered), 16, "RCV Add : Rx<< ", "정보 등록(ADD) 0건 일괄 완료 (길이: 16)", Login::Unchanged},
        {Reply(ReplyKind::AddAnswered), 1025, "RCV Add : Rx<< ", "정보 등록(ADD) 32건 일괄 완료 (길이: 1025)",
         Login::Unchanged},
        {Reply(ReplyKind::ReqAnswered), 36, "RCV Req : Rx<< ", "정보 요청 응답 완료", Login::Unchanged},
        {Reply(ReplyKind::ReqMultiAnswered), 40, "RCV ReqMulti : Rx<< ", "정보 요청(멀티) 응답 완료", Login::Unchanged},
        {Reply(ReplyKind::Unknown), 5, "RCV Unknown (5 bytes): Rx<< ", "", Login::Unchanged},
        {Reply(ReplyKind::Unknown), 1025, "RCV Unknown (1025 bytes): Rx<< ", "", Login::Unchanged},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.notice.isEmpty() ? r.debugText.toStdString() : r.notice.toStdString());
        const ReplyOutcome out = OutcomeOfReply(r.reply, r.length);
        EXPECT_EQ(out.debugText, r.debugText);
        EXPECT_EQ(out.notice, r.notice);
        EXPECT_EQ(out.login, r.login);
    }
}

TEST(ReplyOutcome, ClassifiedChunksOfTheWireReachTheirOutcome)
{
    // 32 zero bytes: the login's answer before the bind, the keep-alive's after it.
    const std::uint8_t zeros[32] = {};
    EXPECT_EQ(OutcomeOfReply(ClassifyReply(zeros, 32, false), 32).login, Login::Accepted);
    const ReplyOutcome bound = OutcomeOfReply(ClassifyReply(zeros, 32, true), 32);
    EXPECT_EQ(bound.login, Login::Unchanged);
    EXPECT_EQ(bound.notice, QStringLiteral("생존 신호 수신 완료"));
}

} // namespace
