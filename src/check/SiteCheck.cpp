/*
 * Runs one check of a site from start to verdict: it reads the settings, then tries the servers
 * and the station source side by side on a local event loop. The source is either a database or a
 * collector, and its stations are read one after another, each answer starting the next request.
 * Every try ends by recording its outcome once, in a server's probe or in sourceDone_, and the
 * loop quits when none is left waiting. A deadline records an outcome for whatever is still open.
 * After that the collected parts are printed as a table, verdict lines and an overall line, and
 * they decide the exit code.
 */
#include "check/SiteCheck.h"

#include "check/CheckRules.h"
#include "collect/ModbusFrame.h"
#include "collect/SensorData.h"
#include "collect/SourceQueries.h"
#include "config/IniFile.h"
#include "config/Locations.h"
#include "config/Settings.h"
#include "config/SetupNotice.h"
#include "config/StationTable.h"
#include "platform/AsyncDbClient.h"
#include "platform/AsyncTcpClient.h"
#include "platform/ClientSocket.h"
#include "platform/Error.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <array>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace {

// One run of the check. Everything waits on the event loop; the deadline ends what still
// waits, so a database or a server that never answers costs at most that.
class Check {
public:
    Check(const SiteCheckEnv& env, const std::function<void(const QString&)>& print) : env_(env), print_(print) {}

    // Missing or unreadable settings return early with their own exit code, before any connection
    // is tried and without a summary. Past that point the result comes from Finish().
    int Run()
    {
        const Locations places = LocationsFor(LocationInputsFromSystem(env_.ExePath));
        const QString path = places.SettingsFile;
        print_(QStringLiteral("설정 파일: ") + path);
        // Not even a leftover of an interrupted write is touched: the check changes nothing.
        struct stat st {};
        // lstat looks at the entry itself, so a link whose target is missing counts as present
        // here and is left to the reading step below.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            print_(QStringLiteral("설정 파일 없음: %1 - 중계기를 처음 시작하면 기본값으로 만들어집니다 "
                                  "(점검은 아무것도 만들지 않습니다)")
                       .arg(path));
            return kExitSettingsUnreadable;
        }
        IniFile ini(path);
        if (ini.ReadError() != 0) {
            print_(SettingsUnreadableText(path, ini.ReadErrorText()));
            return kExitSettingsUnreadable;
        }
        const DeploymentDefaults defaults = DeploymentDefaults::Load(FirstExisting(places.DefaultsFiles));
        s_ = ReadSettings(ini, defaults);
        // Mode 1 reads from the database; any other value selects the collector.
        database_ = s_.CollectMode == 1;
        print_(SettingsSummary(s_));
        settingsPart_ = {QStringLiteral("설정 파일"), path, true, QStringLiteral("정상")};
        const SetupHints hints = SetupHintsFor(path, s_.ServerIP, database_, s_.DB_DB, s_.DB_ID);
        // Hints are only printed. They add no part to the summary and leave the exit code alone.
        for (const QString& h : {hints.server1, hints.database}) {
            if (!h.isEmpty())
                print_(h);
        }

        QEventLoop loop;
        loop_ = &loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, [this] { GiveUp(); });
        deadline.start(env_.DeadlineMs);

        // The servers go first, but they only start here: their answers arrive on the loop while
        // the source is being read, so the waits overlap instead of adding up.
        StartServers();
        if (database_) {
            StartDatabase();
        } else {
            stations_ = StationsFromIni(ini);
            StartCollector();
        }
        // Some outcomes are settled without waiting: a server with no address, or a collector run
        // with no station to read. If nothing else is open, the loop is not entered at all.
        if (!Done())
            loop.exec();
        loop_ = nullptr;
        return Finish();
    }

private:
    // ---- servers: a connect, closed as soon as it stands ----------------------------
    struct ServerTry {
        // False leaves the server out everywhere: it is not tried, not waited for by Done() and
        // has no row in the summary.
        bool used = false;
        QString address;
        std::unique_ptr<ClientSocket> sock;
        std::unique_ptr<QTimer> wait;
        // Empty means the try is still waiting. Once set it is not replaced, so the first outcome
        // stands.
        std::optional<ConnectProbe> probe;
    };

    // The first server is tried in every run, the second only when the settings turn it on.
    // Connect, error and timeout all lead to EndServer(), which keeps whichever comes first.
    void StartServers()
    {
        servers_[0].used = true;
        servers_[0].address = s_.ServerIP;
        servers_[1].used = s_.UseServer2;
        servers_[1].address = s_.ServerIP2;
        for (std::size_t k = 0; k < servers_.size(); ++k) {
            ServerTry& t = servers_[k];
            if (!t.used)
                continue;
            if (TrimControl(t.address).isEmpty()) {
                // Settled at once, with no socket or timer. The missing address still counts as a
                // failed part.
                t.probe = ConnectProbe{ConnectProbe::End::NoAddress};
                continue;
            }
            t.sock = std::make_unique<ClientSocket>();
            t.sock->Host = t.address;
            t.sock->Port = env_.ServerPort;
            t.sock->OnConnect = [this, k](ClientSocket&, CustomWinSocket&) {
                EndServer(k, ConnectProbe{ConnectProbe::End::Connected});
            };
            t.sock->OnError = [this, k](ClientSocket&, CustomWinSocket&, ErrorEvent, int& code) {
                // code is a reference and is reset on the next line, so the number must be copied
                // first or the probe would report 0.
                const int c = code;
                code = 0;
                EndServer(k, ConnectProbe{ConnectProbe::End::Failed, c});
            };
            t.wait = std::make_unique<QTimer>();
            t.wait->setSingleShot(true);
            QObject::connect(t.wait.get(), &QTimer::timeout, [this, k] {
                // Integer division gives whole seconds: a wait of 2500 ms is reported as 2.
                EndServer(k, ConnectProbe{ConnectProbe::End::NoAnswer, 0, env_.ServerWaitMs / 1000});
            });
            t.wait->start(env_.ServerWaitMs);
            try {
                t.sock->Open();
            } catch (const std::exception&) {
                // Open() may already have reported its error through OnError before throwing. That
                // outcome has the system's number and is kept; otherwise 0 stands for a failure
                // without one.
                if (!t.probe)
                    EndServer(k, ConnectProbe{ConnectProbe::End::Failed, 0});
            }
        }
    }

    // Records the outcome of server k, ignoring later ones: a timeout that fires after a connect
    // changes nothing. The probe is set at once, while closing the socket and testing for the end
    // of the check wait for the next turn of the loop.
    void EndServer(std::size_t k, const ConnectProbe& probe)
    {
        ServerTry& t = servers_[k];
        if (t.probe)
            return;
        t.probe = probe;
        if (t.wait)
            t.wait->stop();
        // Later: Close() runs the socket's disconnect event inside this one of its events.
        QTimer::singleShot(0, &queued_, [this, k] {
            if (servers_[k].sock)
                servers_[k].sock->Close();
            CheckDone();
        });
    }

    // ---- database ------------------------------------------------------------------
    void StartDatabase()
    {
        // The part starts as failed with an empty result; EndSource() fills in both. The target
        // shows host, port and database, leaving out the user and password.
        sourcePart_ = {QStringLiteral("DB"),
                       QStringLiteral("%1:%2/%3").arg(s_.DB_IP).arg(s_.DB_Port).arg(s_.DB_DB), false, QString()};
        DbParams p;
        p.Host = s_.DB_IP;
        p.Port = s_.DB_Port;
        p.User = s_.DB_ID;
        p.Password = s_.DB_PW;
        p.Database = s_.DB_DB;
        p.ConnectTimeoutSec = env_.DbTimeoutSec;
        p.ReadTimeoutSec = env_.DbTimeoutSec;
        p.WriteTimeoutSec = env_.DbTimeoutSec;
        db_ = std::make_unique<AsyncDbClient>();
        // Three nested steps: open, list the stations, then read them one at a time. A failure in
        // either of the first two ends the source, as there is nothing to read without the list.
        db_->Open(p, [this](const AsyncDbClient::Outcome& out) {
            if (!out.Ok()) {
                EndSource(QStringLiteral("연결 실패 (%1)").arg(out.error), false);
                return;
            }
            db_->Query(kStationQuery, [this](const AsyncDbClient::Outcome& rows) {
                if (!rows.Ok()) {
                    EndSource(QStringLiteral("관측소 조회 실패 (%1)").arg(rows.error), false);
                    return;
                }
                try {
                    // The database rows carry only names here, so ids are numbered from 1 in row
                    // order.
                    for (int k = 0; k < rows.rows.RecordCount(); ++k)
                        stations_.push_back({k + 1, rows.rows.Text(k, QStringLiteral("BlinkerName"))});
                } catch (const std::exception& e) {
                    EndSource(QStringLiteral("관측소 조회 실패 (%1)").arg(ExceptionMessage(e)), false);
                    return;
                }
                sourceOk_ = true;
                sourcePart_.result = QStringLiteral("정상");
                PrintStations(QStringLiteral("DB real_time"));
                next_ = 0;
                ReadNextFromDatabase();
            });
        });
    }

    // Asks for the station at next_ and calls itself from the answer, so one query is open at a
    // time. A station without usable data is only a failed line and the walk goes on. With three
    // stations and no data for the second, the DB part is fine but the stations part reads 2/3,
    // and the check ends with 1.
    void ReadNextFromDatabase()
    {
        if (next_ >= stations_.size()) {
            // An empty station list also arrives here and leaves the DB part fine; the failure
            // then shows in the stations part, whose total is 0.
            EndSource(QStringLiteral("정상"), true);
            return;
        }
        // A copy, captured by the callback, so the line carries the station that was asked for
        // even if the deadline has moved next_ meanwhile.
        const TStationName st = stations_[next_];
        db_->QueryText(kReadingQuery, st.name, [this, st](const AsyncDbClient::Outcome& out) {
            StationReadingText line;
            line.id = st.id;
            line.name = st.name;
            if (!out.Ok()) {
                line.failure = out.error;
            } else if (out.rows.IsEmpty()) {
                line.failure = QStringLiteral("DB 데이터 없음");
            } else {
                // Caught inside the callback, so a column that cannot be read costs one station
                // and the exception does not travel out through the event loop.
                try {
                    const QString data = out.rows.Text(0, QStringLiteral("SensorData"));
                    if (const auto r = ReadingFromSensorData(data)) {
                        line.ok = true;
                        line.pm10 = r->pm10;
                        line.pm25 = r->pm25;
                        line.ct = r->ct;
                        line.rh = r->rh;
                    } else {
                        line.failure = QStringLiteral("DB 데이터 형식 오류: ") + data;
                    }
                } catch (const std::exception& e) {
                    line.failure = ExceptionMessage(e);
                }
            }
            Station(line);
            // A connection lost half way: the rest cannot be read.
            if (!out.Ok() && !db_->IsOpen()) {
                // The remaining stations get no line, but they stay in stations_ and so count as
                // unread in the total.
                EndSource(QStringLiteral("연결 끊김 (%1)").arg(out.error), false);
                return;
            }
            ++next_;
            ReadNextFromDatabase();
        });
    }

    // ---- MODBUS collector ----------------------------------------------------------
    void StartCollector()
    {
        sourcePart_ = {QStringLiteral("수집기"), QStringLiteral("%1:%2").arg(env_.ModbusHost).arg(env_.ModbusPort), false,
                       QString()};
        StationTable readable;
        for (const TStationName& st : stations_) {
            // Entries without a positive id are dropped before the list is printed and counted, so
            // they do not show up as failures.
            if (st.id > 0)
                readable.push_back(st);
        }
        stations_ = std::move(readable);
        PrintStations(QStringLiteral("설정 파일 [SYSTEM]"));
        next_ = 0;
        ReadNextFromCollector();
    }

    // Reads the station at next_ over a connection of its own. Each way out goes through
    // CollectorStationDone(), which moves on to the next station, except a failed connect, which
    // ends the whole walk.
    void ReadNextFromCollector()
    {
        if (next_ >= stations_.size()) {
            // sourceOk_ is set by the first successful connect, so it is still false when the list
            // was empty or no request could be built.
            EndSource(sourceOk_ ? QStringLiteral("정상") : QStringLiteral("관측소 없음"), sourceOk_);
            return;
        }
        const TStationName st = stations_[next_];
        QByteArray request;
        try {
            // Built before connecting: an id that yields no valid request fails its own station
            // without touching the network.
            request = BuildReadHoldingRequest(ModbusStartAddress(true, st.id, QString()));
        } catch (const std::exception& e) {
            CollectorStationDone(st, ExceptionMessage(e), {});
            return;
        }
        // Replaces the client of the station before. That is possible here because this runs from
        // the loop, after the old client's callback has returned.
        tcp_ = std::make_unique<AsyncTcpClient>();
        tcp_->Host = env_.ModbusHost;
        tcp_->Port = env_.ModbusPort;
        tcp_->ConnectTimeoutMs = env_.ModbusTimeoutMs;
        tcp_->ReadTimeoutMs = env_.ModbusTimeoutMs;
        tcp_->Connect([this, st, request](const Error* failure) {
            if (failure) {
                // As a walk does: a collector that cannot be reached is not tried again
                // for the stations after it.
                sourcePart_.result = QStringLiteral("연결 실패 (%1)").arg(failure->Message());
                // With five stations and the third one's connect failing, the third shows the
                // error, the fourth and fifth are marked as skipped, and the two read earlier stay
                // counted. The collector part fails all the same.
                Station({st.id, st.name, false, {}, {}, {}, {}, failure->Message()});
                for (std::size_t k = next_ + 1; k < stations_.size(); ++k)
                    Station({stations_[k].id, stations_[k].name, false, {}, {}, {}, {},
                             QStringLiteral("수집기 연결 실패로 건너뜀")});
                QTimer::singleShot(0, &queued_, [this] { EndSource(sourcePart_.result, false); });
                return;
            }
            sourceOk_ = true;
            try {
                tcp_->Write(request);
            } catch (const std::exception& e) {
                CollectorStationDone(st, ExceptionMessage(e), {});
                return;
            }
            // The answer is read in two exact pieces, so a head that does not pass the check is
            // reported at once instead of waiting for bytes that may not follow.
            tcp_->ReadExact(kModbusAnswerHeadSize, [this, st](const QByteArray& head, const Error* failure) {
                if (failure) {
                    CollectorStationDone(st, failure->Message(), {});
                    return;
                }
                try {
                    CheckModbusAnswerHead(head);
                } catch (const std::exception& e) {
                    CollectorStationDone(st, ExceptionMessage(e), {});
                    return;
                }
                tcp_->ReadExact(kModbusAnswerSize - kModbusAnswerHeadSize,
                                [this, st, head](const QByteArray& rest, const Error* failure) {
                                    if (failure) {
                                        CollectorStationDone(st, failure->Message(), {});
                                        return;
                                    }
                                    CollectorStationDone(st, QString(), ModbusReadingFromAnswer(head + rest));
                                });
            });
        });
    }

    // An empty failure text is what marks success, so a caller with an error must pass a non-empty
    // one. The reading is used only in that case and only before this returns, which is why a
    // temporary can be passed for it.
    void CollectorStationDone(const TStationName& st, const QString& failure, const ModbusReading& r)
    {
        StationReadingText line;
        line.id = st.id;
        line.name = st.name;
        line.ok = failure.isEmpty();
        line.failure = failure;
        if (line.ok) {
            line.pm10 = QString::number(r.pm10);
            line.pm25 = QString::number(r.pm25);
        }
        Station(line);
        // The callbacks run inside the client's own calls: it goes away on the loop.
        QTimer::singleShot(0, &queued_, [this] {
            if (tcp_)
                tcp_->Disconnect();
            ++next_;
            ReadNextFromCollector();
        });
    }

    // ---- results -------------------------------------------------------------------
    void PrintStations(const QString& from)
    {
        print_(QStringLiteral("관측소 %1곳 (%2):").arg(stations_.size()).arg(from));
    }

    // Prints a station's line and counts it when it was read. It must run before EndSource(),
    // since lines are dropped once the source is done.
    void Station(const StationReadingText& line)
    {
        // An answer that comes after the deadline gave the source up is not counted.
        if (sourceDone_)
            return;
        print_(StationLine(line));
        if (line.ok)
            ++read_;
    }

    // Closes the source with its final result; the first call wins, so an answer after the
    // deadline cannot turn the verdict round. A failure is printed immediately, a success only in
    // the summary. Closing the clients is queued because this can run inside one of their
    // callbacks.
    void EndSource(const QString& result, bool ok)
    {
        if (sourceDone_)
            return;
        sourceDone_ = true;
        sourcePart_.result = result;
        sourcePart_.ok = ok;
        if (!ok)
            print_(VerdictLine(sourcePart_));
        QTimer::singleShot(0, &queued_, [this] {
            if (db_)
                db_->Close();
            if (tcp_)
                tcp_->Disconnect();
            CheckDone();
        });
    }

    // The deadline: what still waits has not answered.
    void GiveUp()
    {
        // Reports the overall deadline as the waiting time, not the shorter or longer wait set for
        // a single server. Servers that already have an outcome keep it.
        for (std::size_t k = 0; k < servers_.size(); ++k) {
            if (servers_[k].used && !servers_[k].probe)
                EndServer(k, ConnectProbe{ConnectProbe::End::NoAnswer, 0, env_.DeadlineMs / 1000});
        }
        if (!sourceDone_) {
            // Must come before EndSource() below, or these lines would be dropped. Stations from
            // next_ on are the ones without an answer yet; if the list itself has not arrived,
            // there are none to print.
            for (std::size_t k = next_; k < stations_.size(); ++k)
                Station({stations_[k].id, stations_[k].name, false, {}, {}, {}, {},
                         QStringLiteral("응답 없음 (시간 초과)")});
            // Past the end, so a late answer that continues the walk finds no station left and
            // sends no further request.
            next_ = stations_.size();
            EndSource(QStringLiteral("응답 없음 (%1초 안에 끝나지 않음)").arg(env_.DeadlineMs / 1000), false);
        }
    }

    // True once the source has ended and every server in use has an outcome. The queued closing
    // steps are not waited for.
    bool Done() const
    {
        if (!sourceDone_)
            return false;
        for (const ServerTry& t : servers_) {
            if (t.used && !t.probe)
                return false;
        }
        return true;
    }

    void CheckDone()
    {
        if (loop_ && Done())
            loop_->quit();
    }

    // Builds the parts in their printed order: settings, source, stations, servers. Call it only
    // when Done() holds, since it reads the probe of each server in use without testing it.
    int Finish()
    {
        std::vector<CheckPart> parts{settingsPart_, sourcePart_};
        CheckPart stations = StationsPart(read_, static_cast<int>(stations_.size()));
        // With the source failed and no station known, "관측소 없음" would blame the configuration, so
        // the text names the failed source instead. The part's ok is already false, as the total
        // is 0.
        if (!sourcePart_.ok && stations_.empty())
            stations.result = QStringLiteral("읽지 못함 (%1 실패)").arg(sourcePart_.name);
        parts.push_back(stations);
        for (std::size_t k = 0; k < servers_.size(); ++k) {
            const ServerTry& t = servers_[k];
            if (!t.used)
                continue;
            const QString target =
                TrimControl(t.address).isEmpty() ? QStringLiteral("-") : QStringLiteral("%1:%2").arg(t.address).arg(env_.ServerPort);
            parts.push_back({k == 0 ? QStringLiteral("서버1") : QStringLiteral("서버2"), target, ConnectOk(*t.probe),
                             ConnectResult(*t.probe)});
        }
        print_(QString());
        // The table ends with a line break, which would give one empty row more if empty parts
        // were kept.
        for (const QString& row : SummaryTable(parts).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            print_(row);
        print_(QString());
        for (const CheckPart& p : parts)
            print_(VerdictLine(p));
        print_(OverallLine(parts));
        return CheckExitCode(parts);
    }

    // This and print_ are references to the caller's objects, which must outlive the check;
    // RunSiteCheck() ensures that by running it to the end before returning.
    const SiteCheckEnv& env_;
    const std::function<void(const QString&)>& print_;
    Settings s_;
    bool database_ = true;
    // Points to Run()'s local loop and is null outside its use, so CheckDone() has to test it
    // first.
    QEventLoop* loop_ = nullptr;
    std::array<ServerTry, 2> servers_;
    std::unique_ptr<AsyncDbClient> db_;
    std::unique_ptr<AsyncTcpClient> tcp_;
    StationTable stations_;
    // Index of the station being read, or the list's size or more when none is left.
    std::size_t next_ = 0;
    int read_ = 0;
    // Used by the collector walk to tell a run that connected at least once from one that did not.
    bool sourceOk_ = false;
    bool sourceDone_ = false;
    CheckPart settingsPart_;
    CheckPart sourcePart_;
    // The context of the steps queued on the loop: a step still queued when the check ends
    // goes with it instead of running on a check that is gone. Last, so it goes first.
    QObject queued_;
};

} // namespace

// Blocks until the check has ended, while a nested event loop keeps handling events.
int RunSiteCheck(const SiteCheckEnv& env, const std::function<void(const QString&)>& print)
{
    Check check(env, print);
    return check.Run();
}
