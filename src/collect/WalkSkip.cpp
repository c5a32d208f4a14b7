#include "collect/WalkSkip.h"

#include "platform/Error.h"

bool WalkSkip::OnCollectorFailure(const std::exception& e)
{
    if (!dynamic_cast<const ConnectError*>(&e))
        return false;
    OnCollectorConnectFailed();
    return true;
}

QString WalkSkip::StationReason() const
{
    switch (reason_) {
    case Reason::DatabaseUnreachable: return QStringLiteral("DB 연결 실패로 건너뜀");
    case Reason::CollectorUnreachable: return QStringLiteral("MODBUS 수집기 연결 실패로 건너뜀");
    case Reason::None: break;
    }
    return QStringLiteral("건너뜀");
}

std::optional<QString> WalkSkip::Line() const
{
    if (skipped_ <= 0)
        return std::nullopt;
    switch (reason_) {
    case Reason::DatabaseUnreachable:
        return QStringLiteral("DB 연결 실패로 남은 관측소 %1개 건너뜀").arg(skipped_);
    case Reason::CollectorUnreachable:
        return QStringLiteral("MODBUS 수집기 연결 실패로 남은 관측소 %1개 건너뜀").arg(skipped_);
    case Reason::None:
        break;
    }
    return std::nullopt;
}
