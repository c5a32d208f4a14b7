#include "config/StationTable.h"

#include "config/IniFile.h"
#include "config/Settings.h"

#include <QStringList>

StationTable StationsFromIni(const IniFile& ini)
{
    StationTable table;
    const QString section = QStringLiteral("SYSTEM");
    for (int i = 1; i <= 10; ++i) {
        const int id = ini.ReadInteger(section, QStringLiteral("ID%1").arg(i), -1);
        const QString name = ini.ReadString(section, QStringLiteral("StationName%1").arg(i), QString());
        if (id == -1)
            continue;
        if (TrimControl(name).isEmpty())
            continue;
        table.push_back(TStationName{id, name});
    }
    return table;
}

const TStationName* StationAt(const StationTable& table, std::int64_t index)
{
    if (index < 0 || static_cast<std::uint64_t>(index) >= table.size())
        return nullptr;
    return &table[static_cast<std::size_t>(index)];
}

bool IsReadableStation(const StationTable& table, std::int64_t index)
{
    const TStationName* st = StationAt(table, index);
    return st && st->id > 0;
}

QString SharedStationNamesLine(const std::vector<SharedStationName>& shared, int limit)
{
    if (shared.empty())
        return QString();
    QStringList parts;
    for (std::size_t i = 0; i < shared.size() && static_cast<int>(i) < limit; ++i)
        parts << QStringLiteral("[%1] %2개").arg(shared[i].name).arg(shared[i].rows);
    QString line = QStringLiteral("관측소 이름 중복: ") + parts.join(QStringLiteral(", "));
    if (static_cast<int>(shared.size()) > limit)
        line += QStringLiteral(" 외 %1개").arg(static_cast<int>(shared.size()) - limit);
    return line;
}
