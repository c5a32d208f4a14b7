#pragma once

#include <QString>
#include <cstdint>
#include <vector>

class IniFile;

// One measuring station: its number at the server and its name.
struct TStationName {
    std::int32_t id = 0;
    QString name;
};

using StationTable = std::vector<TStationName>;

// Stations of section SYSTEM: ID1..ID10 with StationName1..StationName10; an ID of -1,
// missing or no number skips the entry, and so does a name that is blank after trimming
// (the name is kept as read). Order by key number.
StationTable StationsFromIni(const IniFile& ini);

// The entry at `index`, or null when the index is outside the table.
const TStationName* StationAt(const StationTable& table, std::int64_t index);
// Whether the entry at `index` can be read: inside the table and numbered above 0.
bool IsReadableStation(const StationTable& table, std::int64_t index);
