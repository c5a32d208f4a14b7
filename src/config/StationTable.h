#pragma once

#include <QString>
#include <cstdint>
#include <utility>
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

// One name that several rows of the station source share, as the database compares names
// (its collation: case and trailing blanks may not count; NULL is taken as the empty
// name), and how many rows share it.
struct SharedStationName {
    QString name;
    int rows = 0;
};
// "관측소 이름 중복: [202동] 2개, [] 2개" (at most `limit` names, then " 외 N개"); empty
// when no name is shared. Every station of such a name reads the same row.
QString SharedStationNamesLine(const std::vector<SharedStationName>& shared, int limit = 20);
