#pragma once

// One registration as a site sends it, for the tests that build a packet from it or check
// what a peer read out of one.

#include "dudazur/packet/Packet.h"

#include <QString>

inline AddFields SampleAddFields()
{
    AddFields f;
    f.nArea = QStringLiteral("1");
    f.szDataTime = QStringLiteral("2023-06-15 17:09:09");
    f.szMangName = QStringLiteral("0");
    f.szDataTerm = QStringLiteral("0");
    f.szStationName = QStringLiteral("202동");
    f.nPm10Value = QStringLiteral("26");
    f.nPm25Value = QStringLiteral("12");
    f.fCtValue = QStringLiteral("21.5");
    f.fRhValue = QStringLiteral("40");
    f.fO3Value = QStringLiteral("0");
    f.fNo2Value = QStringLiteral("0");
    f.fUvValue = QStringLiteral("0");
    return f;
}
