#include "dudazur/StatusNotes.h"

std::optional<DesktopNote> NoteFor(const StatusChange& change, const QDateTime& startedAt)
{
    if (startedAt.isValid() && change.at < startedAt.addSecs(kQuietStartSecs))
        return std::nullopt;
    if (change.first && change.up)
        return std::nullopt;
    DesktopNote note;
    note.party = change.party;
    note.urgent = !change.up;
    note.title = change.headline;
    if (change.up) {
        note.title.replace(QStringLiteral(" 연결됨"), QStringLiteral(" 다시 연결됨"))
            .replace(QStringLiteral(" 로그인됨"), QStringLiteral(" 다시 로그인됨"));
    }
    const QString time = change.at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    note.body = change.detail.isEmpty() ? time : change.detail + QStringLiteral(" (") + time + QLatin1Char(')');
    return note;
}
