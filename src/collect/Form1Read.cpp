// The window's database connection, station loading from the database, and the read
// operation of one station in both collection modes.

#include "app/TForm1.h"
#include "collect/ModbusFrame.h"
#include "collect/SensorData.h"
#include "log/LogFile.h"
#include "platform/Error.h"

namespace {

// Rows whose sensor text has exactly six parts. The literals are in single quotes so the
// query also works under the ANSI_QUOTES server mode.
const QString kStationQuery =
    QStringLiteral("SELECT * FROM real_time WHERE LENGTH(sensordata) - LENGTH(REPLACE(sensordata, '/', '')) = 5");
const QString kReadingQuery = QStringLiteral("SELECT * FROM real_time WHERE BlinkerName = ?");
// The station rows' names that several of them share, compared by the database itself (its
// collation decides, as it does for the reading query's "="); NULL reads as the empty
// name, as it does in the station table.
const QString kSharedNamesQuery = QStringLiteral(
    "SELECT COALESCE(BlinkerName, '') AS name, COUNT(*) AS n FROM real_time"
    " WHERE LENGTH(sensordata) - LENGTH(REPLACE(sensordata, '/', '')) = 5"
    " GROUP BY COALESCE(BlinkerName, '') HAVING COUNT(*) > 1 ORDER BY name");

} // namespace

void TForm1::WriteStationFields(const TStationName& st)
{
    SetText(nArea, QString::number(st.id));
    SetText(szStationName, st.name);
    SetText(szDataTime, LogTimeStamp(Now()));
}

void TForm1::ReadFromDatabase()
{
    if (!FDCon.IsOpen()) {
        InitMariaDB();
        if (!FDCon.IsOpen()) {
            walk_.skip.OnDatabaseReconnectFailed();
            return;
        }
        // The reconnect may have reloaded a shorter table.
        if (!IsReadableStation(StName, AddCount))
            return;
    }
    const TStationName st = StName[static_cast<std::size_t>(AddCount)];
    const DbResult rows = FDCon.QueryText(kReadingQuery, st.name);
    if (rows.IsEmpty()) {
        AddLog(Prefix() + QStringLiteral("DB 데이터 없음 [") + st.name + QLatin1Char(']'));
        Status().StationReadFailed(st.id, QStringLiteral("DB 데이터 없음"), Now());
        return;
    }
    const QString data = rows.Text(0, QStringLiteral("SensorData"));
    const std::optional<SensorReading> reading = ReadingFromSensorData(data);
    if (!reading) {
        AddLog(Prefix() + QStringLiteral("DB 데이터 형식 오류 [") + st.name + QStringLiteral("]: ") + data);
        Status().StationReadFailed(st.id, QStringLiteral("형식 오류"), Now());
        return;
    }
    SetText(nPm10Value, reading->pm10);
    SetText(nPm25Value, reading->pm25);
    SetText(fCtValue, reading->ct);
    SetText(fRhValue, reading->rh);
    WriteStationFields(st);
    DebugLog([&] { return Prefix() + QStringLiteral("RCV DB Dust [") + st.name + QStringLiteral("]: ") + data; });
    Status().StationRead(st.id, reading->pm10, reading->pm25, Now());
    addBtnClick();
}

void TForm1::ReadFromModbus()
{
    const TStationName st = StName[static_cast<std::size_t>(AddCount)];
    // Built before connecting: an address the collector cannot have sends nothing.
    const QByteArray request =
        BuildReadHoldingRequest(ModbusStartAddress(AutoChk, st.id, Text(miseAddress)));

    cs2.Host = Env().ModbusHost;
    cs2.Port = Env().ModbusPort;
    cs2.ConnectTimeoutMs = Env().ModbusTimeoutMs;
    cs2.ReadTimeoutMs = Env().ModbusTimeoutMs;
    cs2.Connect();
    DebugLog(Prefix() + QStringLiteral("미세먼지 수집기 접속 완료"));
    cs2.Write(request);

    // An exception answer is 9 bytes long: read that much first, so it fails at once
    // instead of waiting for bytes that never come.
    QByteArray answer = cs2.ReadExact(kModbusAnswerHeadSize);
    CheckModbusAnswerHead(answer);
    answer += cs2.ReadExact(kModbusAnswerSize - kModbusAnswerHeadSize);

    const ModbusReading reading = ModbusReadingFromAnswer(answer);
    SetText(nPm10Value, QString::number(reading.pm10));
    SetText(nPm25Value, QString::number(reading.pm25));
    WriteStationFields(st);
    DebugLog([&] { return Prefix() + QStringLiteral("RCV MODBUS Dust : ") + HexDump(answer); });
    Status().StationRead(st.id, QString::number(reading.pm10), QString::number(reading.pm25), Now());
    addBtnClick();
}


void TForm1::InitMariaDB()
{
    try {
        if (FDCon.IsOpen())
            FDCon.Close();
        DbParams params;
        params.Host = DB_IP;
        params.Port = DB_Port;
        params.User = DB_ID;
        params.Password = DB_PW;
        params.Database = DB_DB;
        FDCon.Open(params);
        AddLog(Prefix() + QStringLiteral("MariaDB 연결 성공 (") + DB_IP + QLatin1Char(':') + QString::number(DB_Port) +
               QLatin1Char('/') + DB_DB + QLatin1Char(')'));
        Status().SourceReachable();
        LoadStationFromDB();
    } catch (const std::exception& e) {
        AddLog(Prefix() + QStringLiteral("MariaDB 연결 실패: ") + ExceptionMessage(e));
        Status().SourceUnreachable(QStringLiteral("DB 연결 실패"), Now());
    }
}

void TForm1::LoadStationFromDB()
{
    if (!FDCon.IsOpen())
        return;
    try {
        const DbResult rows = FDCon.Query(kStationQuery);
        // Built aside: a failure half way leaves the old table whole.
        StationTable table;
        table.reserve(static_cast<std::size_t>(rows.RecordCount()));
        for (int k = 0; k < rows.RecordCount(); ++k)
            table.push_back({k + 1, rows.Text(k, QStringLiteral("BlinkerName"))});
        StName = std::move(table);
        Status().SetStations(StName);
        AddLog(Prefix() + QStringLiteral("MariaDB 실시간 관측소 로드 완료: ") + QString::number(StName.size()) +
               QStringLiteral("개"));
    } catch (const std::exception& e) {
        AddLog(Prefix() + QStringLiteral("DB 관측소 로드 실패: ") + ExceptionMessage(e));
        return;
    }
    WarnSharedStationNames();
}

// Stations that share a name all read the one row the reading query finds first, so one
// row's reading goes out for each of them and the others' never.
void TForm1::WarnSharedStationNames()
{
    try {
        const DbResult rows = FDCon.Query(kSharedNamesQuery);
        std::vector<SharedStationName> shared;
        for (int k = 0; k < rows.RecordCount(); ++k)
            shared.push_back({rows.Text(k, QStringLiteral("name")), rows.Text(k, QStringLiteral("n")).toInt()});
        if (const QString line = SharedStationNamesLine(shared); !line.isEmpty())
            AddLog(Prefix() + line);
    } catch (const std::exception& e) {
        AddLog(Prefix() + QStringLiteral("관측소 이름 중복 확인 실패: ") + ExceptionMessage(e));
    }
}

void TForm1::readBtnClick()
{
    if (!IsReadableStation(StName, AddCount))
        return;
    // The name of the failure line: the entry at the index when the failure is logged (a
    // reconnect may have reloaded the table), else the one the read started with.
    const QString startName = StName[static_cast<std::size_t>(AddCount)].name;
    try {
        if (FCollectMode == 1)
            ReadFromDatabase();
        else
            ReadFromModbus();
    } catch (const std::exception& e) {
        const TStationName* now = StationAt(StName, AddCount);
        const QString name = now ? now->name : startName;
        AddLog(Prefix() + QStringLiteral("미세먼지 수집 실패 [") + name + QStringLiteral("]: ") + ExceptionMessage(e));
        NoteReadFailure(now ? now->id : 0, ExceptionMessage(e));
        // Only a failed connect to the collector passes over the rest of the walk.
        if (FCollectMode != 1)
            walk_.skip.OnCollectorFailure(e);
    }
    if (FCollectMode != 1 && cs2.Connected())
        cs2.Disconnect();
}
