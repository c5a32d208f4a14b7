// The window's database connection, station loading from the database, and the read
// operation of one station in both collection modes.

#include "app/TForm1.h"
#include "collect/ModbusFrame.h"
#include "collect/SensorData.h"
#include "collect/SourceQueries.h"
#include "log/LogFile.h"
#include "platform/Error.h"

#include <QScopeGuard>
#include <QTimer>

void TForm1::WriteStationFields(const TStationName& st)
{
    SetText(nArea, QString::number(st.id));
    SetText(szStationName, st.name);
    SetText(szDataTime, LogTimeStamp(Now()));
}

void TForm1::ReadFromDatabase()
{
    if (!FDCon.IsOpen()) {
        // The reconnect is a step of its own: the read goes on when it is done.
        InitMariaDB([this] {
            ReadStep([this] {
                if (!FDCon.IsOpen()) {
                    walk_.skip.OnDatabaseReconnectFailed();
                    if (const TStationName* st = StationAt(StName, AddCount))
                        Status().StationReadFailed(st->id, QStringLiteral("DB 연결 실패"), Now());
                    FinishRead();
                    return;
                }
                // The reconnect may have reloaded a shorter table.
                if (!IsReadableStation(StName, AddCount)) {
                    FinishRead();
                    return;
                }
                QueryStation();
            });
        });
        return;
    }
    QueryStation();
}

void TForm1::QueryStation()
{
    const TStationName st = StName[static_cast<std::size_t>(AddCount)];
    FDCon.QueryText(kReadingQuery, st.name, [this, st](const AsyncDbClient::Outcome& out) {
        ReadStep([&] {
            if (!out.Ok())
                throw Error(out.error);
            const DbResult& rows = out.rows;
            if (rows.IsEmpty()) {
                AddLog(Prefix() + QStringLiteral("DB 데이터 없음 [") + st.name + QLatin1Char(']'));
                Status().StationReadFailed(st.id, QStringLiteral("DB 데이터 없음"), Now());
                FinishRead();
                return;
            }
            const QString data = rows.Text(0, QStringLiteral("SensorData"));
            const std::optional<SensorReading> reading = ReadingFromSensorData(data);
            if (!reading) {
                AddLog(Prefix() + QStringLiteral("DB 데이터 형식 오류 [") + st.name + QStringLiteral("]: ") + data);
                Status().StationReadFailed(st.id, QStringLiteral("형식 오류"), Now());
                FinishRead();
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
            FinishRead();
        });
    });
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
    cs2.Connect([this, st, request](const Error* failure) {
        ReadStep([&] {
            if (failure) {
                ReadFailed(*failure);
                return;
            }
            DebugLog(Prefix() + QStringLiteral("미세먼지 수집기 접속 완료"));
            cs2.Write(request);
            // An exception answer is 9 bytes long: read that much first, so it fails at once
            // instead of waiting for bytes that never come.
            cs2.ReadExact(kModbusAnswerHeadSize, [this, st](const QByteArray& head, const Error* failure) {
                ReadStep([&] {
                    if (failure) {
                        ReadFailed(*failure);
                        return;
                    }
                    CheckModbusAnswerHead(head);
                    cs2.ReadExact(kModbusAnswerSize - kModbusAnswerHeadSize,
                                  [this, st, head](const QByteArray& rest, const Error* failure) {
                        ReadStep([&] {
                            if (failure) {
                                ReadFailed(*failure);
                                return;
                            }
                            const QByteArray answer = head + rest;
                            const ModbusReading reading = ModbusReadingFromAnswer(answer);
                            SetText(nPm10Value, QString::number(reading.pm10));
                            SetText(nPm25Value, QString::number(reading.pm25));
                            WriteStationFields(st);
                            DebugLog([&] { return Prefix() + QStringLiteral("RCV MODBUS Dust : ") + HexDump(answer); });
                            Status().StationRead(st.id, QString::number(reading.pm10), QString::number(reading.pm25), Now());
                            addBtnClick();
                            FinishRead();
                        });
                    });
                });
            });
        });
    });
}

void TForm1::InitMariaDB(std::function<void()> then)
{
    // An open under way (start-up, a mode switch, a tick) is waited for, not started again.
    if (then)
        dbOpenWaiters_.push_back(std::move(then));
    if (dbOpening_)
        return;
    auto finish = [this] {
        dbOpening_ = false;
        auto waiters = std::move(dbOpenWaiters_);
        dbOpenWaiters_.clear();
        for (auto& w : waiters)
            Guard(w);
    };
    try {
        if (FDCon.IsOpen())
            FDCon.Close();
        DbParams params;
        params.Host = DB_IP;
        params.Port = DB_Port;
        params.User = DB_ID;
        params.Password = DB_PW;
        params.Database = DB_DB;
        params.ConnectTimeoutSec = Env().DbConnectTimeoutSec;
        params.ReadTimeoutSec = Env().DbReadTimeoutSec;
        params.WriteTimeoutSec = Env().DbWriteTimeoutSec;
        dbOpening_ = true;
        FDCon.Open(params, [this, finish](const AsyncDbClient::Outcome& out) {
            Guard([&] {
                auto done = qScopeGuard(finish);
                if (!out.Ok()) {
                    AddLog(Prefix() + QStringLiteral("MariaDB 연결 실패: ") + out.error);
                    Status().SourceUnreachable(QStringLiteral("DB 연결 실패"), Now());
                    return;
                }
                AddLog(Prefix() + QStringLiteral("MariaDB 연결 성공 (") + DB_IP + QLatin1Char(':') +
                       QString::number(DB_Port) + QLatin1Char('/') + DB_DB + QLatin1Char(')'));
                Status().SourceReachable(Now());
                done.dismiss();
                LoadStationFromDB(finish);
            });
        });
    } catch (const std::exception& e) {
        AddLog(Prefix() + QStringLiteral("MariaDB 연결 실패: ") + ExceptionMessage(e));
        Status().SourceUnreachable(QStringLiteral("DB 연결 실패"), Now());
        finish();
    }
}

void TForm1::LoadStationFromDB(std::function<void()> then)
{
    auto done = qScopeGuard([&] {
        if (then)
            Guard(then);
    });
    if (!FDCon.IsOpen())
        return;
    done.dismiss();
    FDCon.Query(kStationQuery, [this, then](const AsyncDbClient::Outcome& out) {
        bool loaded = false;
        Guard([&] {
            try {
                if (!out.Ok())
                    throw Error(out.error);
                const DbResult& rows = out.rows;
                // Built aside: a failure half way leaves the old table whole.
                StationTable table;
                table.reserve(static_cast<std::size_t>(rows.RecordCount()));
                for (int k = 0; k < rows.RecordCount(); ++k)
                    table.push_back({k + 1, rows.Text(k, QStringLiteral("BlinkerName"))});
                StName = std::move(table);
                Status().SetStations(StName);
                AddLog(Prefix() + QStringLiteral("MariaDB 실시간 관측소 로드 완료: ") + QString::number(StName.size()) +
                       QStringLiteral("개"));
                loaded = true;
            } catch (const std::exception& e) {
                AddLog(Prefix() + QStringLiteral("DB 관측소 로드 실패: ") + ExceptionMessage(e));
            }
        });
        if (loaded) {
            WarnSharedStationNames(then);
            return;
        }
        if (then)
            Guard(then);
    });
}

// Stations that share a name all read the one row the reading query finds first, so one
// row's reading goes out for each of them and the others' never.
void TForm1::WarnSharedStationNames(std::function<void()> then)
{
    FDCon.Query(kSharedNamesQuery, [this, then](const AsyncDbClient::Outcome& out) {
        Guard([&] {
            try {
                if (!out.Ok())
                    throw Error(out.error);
                std::vector<SharedStationName> shared;
                for (int k = 0; k < out.rows.RecordCount(); ++k)
                    shared.push_back({out.rows.Text(k, QStringLiteral("name")), out.rows.Text(k, QStringLiteral("n")).toInt()});
                if (const QString line = SharedStationNamesLine(shared); !line.isEmpty())
                    AddLog(Prefix() + line);
            } catch (const std::exception& e) {
                AddLog(Prefix() + QStringLiteral("관측소 이름 중복 확인 실패: ") + ExceptionMessage(e));
            }
        });
        if (then)
            Guard(then);
    });
}

void TForm1::readBtnClick()
{
    // One read at a time: a press while one waits (or while a tick waits on the database)
    // does nothing; the walk takes its turn after it.
    if (read_.active || (walk_.running && walk_.awaitingDb) || dbOpening_)
        return;
    if (!IsReadableStation(StName, AddCount))
        return;
    read_.active = true;
    // The name of the failure line: the entry at the index when the failure is logged (a
    // reconnect may have reloaded the table), else the one the read started with.
    read_.startName = StName[static_cast<std::size_t>(AddCount)].name;
    ReadStep([this] {
        if (FCollectMode == 1)
            ReadFromDatabase();
        else
            ReadFromModbus();
    });
}

void TForm1::ReadStep(const std::function<void()>& step)
{
    Guard([&] {
        try {
            step();
        } catch (const std::exception& e) {
            ReadFailed(e);
        }
    });
}

void TForm1::ReadFailed(const std::exception& e)
{
    // The read ends even when its line cannot be logged.
    auto end = qScopeGuard([this] { FinishRead(); });
    const TStationName* now = StationAt(StName, AddCount);
    const QString name = now ? now->name : read_.startName;
    AddLog(Prefix() + QStringLiteral("미세먼지 수집 실패 [") + name + QStringLiteral("]: ") + ExceptionMessage(e));
    NoteReadFailure(now ? now->id : 0, ExceptionMessage(e));
    // Only a failed connect to the collector passes over the rest of the walk.
    if (FCollectMode != 1)
        walk_.skip.OnCollectorFailure(e);
}

void TForm1::FinishRead()
{
    if (!read_.active)
        return;
    read_.active = false;
    if (FCollectMode != 1 && cs2.Connected())
        cs2.Disconnect();
    if (walk_.running && walk_.awaitingRead) {
        InWalk([this] {
            walk_.awaitingRead = false;
            PauseAfterStation();
        });
        return;
    }
    // A tick that came while an operator's read waited gets its walk now.
    if (!walk_.running && walk_.tickPending && !closing_) {
        walk_.tickPending = false;
        QTimer::singleShot(0, this, [this] { Guard([this] { tmrUpIntervalTimer(); }); });
    }
}

void TForm1::AbandonRead()
{
    if (!read_.active)
        return;
    read_.active = false;
    // What the read waited on is closed at once: the collector's connection, or the
    // database connection in the middle of its query (the next read opens a new one).
    cs2.Disconnect();
    if (FDCon.Busy())
        CloseDatabase();
}

void TForm1::CloseDatabase()
{
    FDCon.Close();
    dbOpening_ = false;
    dbOpenWaiters_.clear();
}
