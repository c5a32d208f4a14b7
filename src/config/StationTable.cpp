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
