#include "config/StationTable.h"

#include "config/IniFile.h"
#include "config/Settings.h"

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
