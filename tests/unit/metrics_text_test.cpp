// The metrics file's text: the contract dashboards and alert rules are written against,
// and what promtool makes of it.

#include "metrics/MetricsText.h"
#include "support/ChildProcess.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

// 2026-12-15 04:00:00 UTC, 1797307200 s after the epoch.
const QDateTime kT0(QDate(2026, 12, 15), QTime(4, 0, 0), QTimeZone::utc());

QDateTime At(double secs)
{
    return kT0.addMSecs(static_cast<qint64>(secs * 1000));
}

StationTable Table(std::initializer_list<std::pair<int, const char*>> rows)
{
    StationTable t;
    for (const auto& [id, name] : rows)
        t.push_back(TStationName{id, QString::fromUtf8(name)});
    return t;
}

// A site with both servers, three stations, one walk behind it.
RelayStatus Site()
{
    RelayStatus s;
    s.SetRun(QStringLiteral("1.1.0"), kT0);
    s.SetServerConfigured(2, true);
    s.SetServerAddress(1, QStringLiteral("192.0.2.10"));
    s.SetServerAddress(2, QStringLiteral("192.0.2.11"));
    s.SetInterval(10);
    s.SetSourceMode(true);
    s.SetStations(Table({{1, "202동"}, {2, "205동"}, {3, "관리동"}}));
    s.ServerConnecting(1);
    s.ServerConnected(1);
    s.ServerLoggedIn(1);
    s.ServerAnswered(1, false, At(1));
    s.ServerConnecting(2);
    s.ServerConnected(2);
    s.ServerAnswered(2, true, At(1));  // its login refused
    s.SendFailed(2);
    s.BeginWalk(At(10));
    s.StationRead(1, QStringLiteral("31"), QStringLiteral("12"), At(10));
    s.RegistrationSent(1, kServer1, At(10.5));
    s.ReadingSent(1, SentReading{31, 12, 21.5f, 40.1f, true});
    s.StationAnswered(1, 1, At(10.6));
    s.StationReadFailed(2, QStringLiteral("DB 데이터 없음"), At(11));
    s.StationRead(3, QStringLiteral("8"), QStringLiteral("4"), At(12));
    s.RegistrationSent(3, 0, At(12));
    s.EndWalk(At(12.25));
    s.ServerAnswered(1, false, At(10.6));
    s.SetLogState(false, 3);
    return s;
}

// What promtool check metrics says of a text: its exit code and its output.
std::pair<int, QString> Promtool(const QByteArray& text)
{
    ChildOptions options;
    options.channels = QProcess::MergedChannels;
    options.startTimeoutMs = 10000;
    ChildProcess p(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")}, options);
    if (!p.Started())
        return {-1, QStringLiteral("promtool did not start (Debian package prometheus): ") + p.Process().errorString()};
    p.Process().write(text);
    p.Process().closeWriteChannel();
    const std::optional<int> exitCode = p.WaitExit(30000);
    if (!exitCode)
        return {-1, QStringLiteral("promtool did not end")};
    return {*exitCode, QString::fromUtf8(p.Output())};
}

} // namespace

TEST(MetricsTextTest, SiteGivesEveryFamilyWithHelpTypeAndLabels)
{
    const QByteArray expected =
        "# HELP norva_dudazur_up 1 while the relay runs; 0 in the file it writes at its clean end.\n"
        "# TYPE norva_dudazur_up gauge\n"
        "norva_dudazur_up 1\n"
        "# HELP norva_dudazur_build_info The relay's version; the value is always 1.\n"
        "# TYPE norva_dudazur_build_info gauge\n"
        "norva_dudazur_build_info{version=\"1.1.0\"} 1\n"
        "# HELP norva_dudazur_start_time_seconds When the relay started, in seconds since the epoch.\n"
        "# TYPE norva_dudazur_start_time_seconds gauge\n"
        "norva_dudazur_start_time_seconds 1797307200\n"
        "# HELP norva_dudazur_server_connected 1 while the connection to the home-network server stands.\n"
        "# TYPE norva_dudazur_server_connected gauge\n"
        "norva_dudazur_server_connected{server=\"1\",address=\"192.0.2.10\"} 1\n"
        "norva_dudazur_server_connected{server=\"2\",address=\"192.0.2.11\"} 1\n"
        "# HELP norva_dudazur_server_bound 1 while the server has accepted the relay's login on its connection.\n"
        "# TYPE norva_dudazur_server_bound gauge\n"
        "norva_dudazur_server_bound{server=\"1\",address=\"192.0.2.10\"} 1\n"
        "norva_dudazur_server_bound{server=\"2\",address=\"192.0.2.11\"} 0\n"
        "# HELP norva_dudazur_server_last_answer_timestamp_seconds When the server last answered, in seconds since "
        "the epoch.\n"
        "# TYPE norva_dudazur_server_last_answer_timestamp_seconds gauge\n"
        "norva_dudazur_server_last_answer_timestamp_seconds{server=\"1\",address=\"192.0.2.10\"} 1797307210.6\n"
        "norva_dudazur_server_last_answer_timestamp_seconds{server=\"2\",address=\"192.0.2.11\"} 1797307201\n"
        "# HELP norva_dudazur_registrations_total Registration packets the server's socket took whole.\n"
        "# TYPE norva_dudazur_registrations_total counter\n"
        "norva_dudazur_registrations_total{server=\"1\",address=\"192.0.2.10\"} 1\n"
        "norva_dudazur_registrations_total{server=\"2\",address=\"192.0.2.11\"} 0\n"
        "# HELP norva_dudazur_registrations_answered_total Registrations the server answered.\n"
        "# TYPE norva_dudazur_registrations_answered_total counter\n"
        "norva_dudazur_registrations_answered_total{server=\"1\",address=\"192.0.2.10\"} 1\n"
        "norva_dudazur_registrations_answered_total{server=\"2\",address=\"192.0.2.11\"} 0\n"
        "# HELP norva_dudazur_registrations_unanswered_total Registrations given up without an answer: the "
        "connection ended, or was closed as deaf, first.\n"
        "# TYPE norva_dudazur_registrations_unanswered_total counter\n"
        "norva_dudazur_registrations_unanswered_total{server=\"1\",address=\"192.0.2.10\"} 0\n"
        "norva_dudazur_registrations_unanswered_total{server=\"2\",address=\"192.0.2.11\"} 0\n"
        "# HELP norva_dudazur_send_failures_total Packets the server's socket did not take whole.\n"
        "# TYPE norva_dudazur_send_failures_total counter\n"
        "norva_dudazur_send_failures_total{server=\"1\",address=\"192.0.2.10\"} 0\n"
        "norva_dudazur_send_failures_total{server=\"2\",address=\"192.0.2.11\"} 1\n"
        "# HELP norva_dudazur_error_replies_total Error replies of the server.\n"
        "# TYPE norva_dudazur_error_replies_total counter\n"
        "norva_dudazur_error_replies_total{server=\"1\",address=\"192.0.2.10\"} 0\n"
        "norva_dudazur_error_replies_total{server=\"2\",address=\"192.0.2.11\"} 1\n"
        "# HELP norva_dudazur_logins_total Logins the server accepted.\n"
        "# TYPE norva_dudazur_logins_total counter\n"
        "norva_dudazur_logins_total{server=\"1\",address=\"192.0.2.10\"} 1\n"
        "norva_dudazur_logins_total{server=\"2\",address=\"192.0.2.11\"} 0\n"
        "# HELP norva_dudazur_source_up 1 while the source of the readings (the database or the MODBUS collector) "
        "can be reached.\n"
        "# TYPE norva_dudazur_source_up gauge\n"
        "norva_dudazur_source_up{mode=\"database\"} 1\n"
        "# HELP norva_dudazur_walks_total Walks over the station table that ended.\n"
        "# TYPE norva_dudazur_walks_total counter\n"
        "norva_dudazur_walks_total 1\n"
        "# HELP norva_dudazur_walk_duration_seconds How long the last walk over the stations took.\n"
        "# TYPE norva_dudazur_walk_duration_seconds gauge\n"
        "norva_dudazur_walk_duration_seconds 2.25\n"
        "# HELP norva_dudazur_last_walk_end_timestamp_seconds When the last walk over the stations ended, in "
        "seconds since the epoch.\n"
        "# TYPE norva_dudazur_last_walk_end_timestamp_seconds gauge\n"
        "norva_dudazur_last_walk_end_timestamp_seconds 1797307212.25\n"
        "# HELP norva_dudazur_interval_seconds The collection interval: seconds from one walk to the next.\n"
        "# TYPE norva_dudazur_interval_seconds gauge\n"
        "norva_dudazur_interval_seconds 10\n"
        "# HELP norva_dudazur_log_write_failing 1 while the hour log file cannot be written.\n"
        "# TYPE norva_dudazur_log_write_failing gauge\n"
        "norva_dudazur_log_write_failing 0\n"
        "# HELP norva_dudazur_log_lines_waiting Log lines waiting to be written to the hour log file.\n"
        "# TYPE norva_dudazur_log_lines_waiting gauge\n"
        "norva_dudazur_log_lines_waiting 3\n"
        "# HELP norva_dudazur_station_up 1 when the station's last registration went to one server at least; 0 "
        "when it was skipped, could not be read or was not sent.\n"
        "# TYPE norva_dudazur_station_up gauge\n"
        "norva_dudazur_station_up{station=\"1\",name=\"202동\"} 1\n"
        "norva_dudazur_station_up{station=\"2\",name=\"205동\"} 0\n"
        "norva_dudazur_station_up{station=\"3\",name=\"관리동\"} 0\n"
        "# HELP norva_dudazur_station_last_registered_timestamp_seconds When one server at least last took a "
        "registration of the station, in seconds since the epoch.\n"
        "# TYPE norva_dudazur_station_last_registered_timestamp_seconds gauge\n"
        "norva_dudazur_station_last_registered_timestamp_seconds{station=\"1\",name=\"202동\"} 1797307210.5\n"
        "# HELP norva_dudazur_station_pm10 PM10 of the last reading registered, in micrograms per cubic metre.\n"
        "# TYPE norva_dudazur_station_pm10 gauge\n"
        "norva_dudazur_station_pm10{station=\"1\",name=\"202동\"} 31\n"
        "# HELP norva_dudazur_station_pm25 PM2.5 of the last reading registered, in micrograms per cubic metre.\n"
        "# TYPE norva_dudazur_station_pm25 gauge\n"
        "norva_dudazur_station_pm25{station=\"1\",name=\"202동\"} 12\n"
        "# HELP norva_dudazur_station_temperature_celsius Temperature of the last reading registered.\n"
        "# TYPE norva_dudazur_station_temperature_celsius gauge\n"
        "norva_dudazur_station_temperature_celsius{station=\"1\",name=\"202동\"} 21.5\n"
        "# HELP norva_dudazur_station_humidity_percent Relative humidity of the last reading registered.\n"
        "# TYPE norva_dudazur_station_humidity_percent gauge\n"
        "norva_dudazur_station_humidity_percent{station=\"1\",name=\"202동\"} 40.1\n"
        "# HELP norva_dudazur_station_read_failures_total Reads of the station that failed.\n"
        "# TYPE norva_dudazur_station_read_failures_total counter\n"
        "norva_dudazur_station_read_failures_total{station=\"1\",name=\"202동\"} 0\n"
        "norva_dudazur_station_read_failures_total{station=\"2\",name=\"205동\"} 1\n"
        "norva_dudazur_station_read_failures_total{station=\"3\",name=\"관리동\"} 0\n";
    const QByteArray text = MetricsText(Site());
    EXPECT_EQ(text.toStdString(), expected.toStdString());

    const auto [code, output] = Promtool(text);
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.isEmpty()) << output.toStdString();
}

TEST(MetricsTextTest, EventsShowInTheirSeries)
{
    struct Case {
        const char* what;
        std::function<void(RelayStatus&)> events;
        std::vector<const char*> present;  // whole lines
        std::vector<const char*> absent;   // anywhere in the text
    };
    const std::vector<Case> cases = {
        {"before anything happened: no answer, no walk, no reading, nothing sent",
         [](RelayStatus&) {},
         {"norva_dudazur_walks_total 0", "norva_dudazur_server_bound{server=\"1\",address=\"192.0.2.10\"} 0",
          "norva_dudazur_station_up{station=\"1\",name=\"202동\"} 0",
          "norva_dudazur_station_read_failures_total{station=\"1\",name=\"202동\"} 0"},
         {"server=\"2\"", "last_answer", "walk_duration", "last_walk_end", "last_registered", "station_pm10",
          "temperature"}},
        {"every server that took a registration counts it",
         [](RelayStatus& s) {
             s.SetServerConfigured(2, true);
             s.RegistrationSent(1, kServer1 | kServer2, At(1));
             s.RegistrationSent(1, kServer1 | kServer2, At(2));
             s.RegistrationSent(1, kServer1, At(3));
             s.RegistrationSent(1, 0, At(4));
         },
         {"norva_dudazur_registrations_total{server=\"1\",address=\"192.0.2.10\"} 3",
          "norva_dudazur_registrations_total{server=\"2\",address=\"\"} 2",
          "norva_dudazur_station_up{station=\"1\",name=\"202동\"} 0",
          "norva_dudazur_station_last_registered_timestamp_seconds{station=\"1\",name=\"202동\"} 1797307203"},
         {}},
        {"answers and registrations given up count per server",
         [](RelayStatus& s) {
             s.SetServerConfigured(2, true);
             s.RegistrationSent(1, kServer1 | kServer2, At(1));
             s.RegistrationSent(2, kServer1 | kServer2, At(2));
             s.StationAnswered(1, 1, At(3));
             s.StationAnswered(2, 1, At(3));
             s.StationAnswered(1, 2, At(3));
             s.StationUnanswered(2, 2);
         },
         {"norva_dudazur_registrations_answered_total{server=\"1\",address=\"192.0.2.10\"} 2",
          "norva_dudazur_registrations_answered_total{server=\"2\",address=\"\"} 1",
          "norva_dudazur_registrations_unanswered_total{server=\"1\",address=\"192.0.2.10\"} 0",
          "norva_dudazur_registrations_unanswered_total{server=\"2\",address=\"\"} 1"},
         {}},
        {"a registration at some servers only is up",
         [](RelayStatus& s) {
             s.SetServerConfigured(2, true);
             s.RegistrationSent(1, kServer2, At(1));
         },
         {"norva_dudazur_station_up{station=\"1\",name=\"202동\"} 1"},
         {}},
        {"a station skipped after a registration: down, its last reading stays",
         [](RelayStatus& s) {
             s.RegistrationSent(1, kServer1, At(1));
             s.ReadingSent(1, SentReading{31, 12, -3.5f, 80, true});
             s.StationNotSent(1, QStringLiteral("건너뜀"), At(70));
         },
         {"norva_dudazur_station_up{station=\"1\",name=\"202동\"} 0",
          "norva_dudazur_station_temperature_celsius{station=\"1\",name=\"202동\"} -3.5",
          "norva_dudazur_station_last_registered_timestamp_seconds{station=\"1\",name=\"202동\"} 1797307201"},
         {}},
        {"a MODBUS reading has no temperature or humidity",
         [](RelayStatus& s) {
             s.SetSourceMode(false);
             s.RegistrationSent(1, kServer1, At(1));
             s.ReadingSent(1, SentReading{31, 12, 0, 0, false});
         },
         {"norva_dudazur_station_pm10{station=\"1\",name=\"202동\"} 31", "norva_dudazur_source_up{mode=\"modbus\"} 1"},
         {"temperature", "humidity"}},
        {"read failures count; the source unreachable",
         [](RelayStatus& s) {
             s.StationReadFailed(1, QStringLiteral("수집 실패"), At(1));
             s.StationReadFailed(1, QStringLiteral("수집 실패"), At(2));
             s.SourceUnreachable(QStringLiteral("DB 연결 실패"), At(2));
         },
         {"norva_dudazur_station_read_failures_total{station=\"1\",name=\"202동\"} 2",
          "norva_dudazur_source_up{mode=\"database\"} 0"},
         {}},
        {"logins, error replies and the connection",
         [](RelayStatus& s) {
             s.ServerConnected(1);
             s.ServerLoggedIn(1);
             s.ServerDown(1, QStringLiteral("오류 104"), At(1));
             s.ServerConnected(1);
             s.ServerLoggedIn(1);
             s.ServerAnswered(1, true, At(2));
             s.ServerConnected(1);  // the error reply takes the login back
         },
         {"norva_dudazur_logins_total{server=\"1\",address=\"192.0.2.10\"} 2",
          "norva_dudazur_error_replies_total{server=\"1\",address=\"192.0.2.10\"} 1",
          "norva_dudazur_server_connected{server=\"1\",address=\"192.0.2.10\"} 1",
          "norva_dudazur_server_bound{server=\"1\",address=\"192.0.2.10\"} 0"},
         {}},
        {"a station read by hand outside the table has its series; number 0 never",
         [](RelayStatus& s) {
             s.RegistrationSent(9, kServer1, At(1));
             s.StationReadFailed(0, QStringLiteral("수집 실패"), At(1));
         },
         {"norva_dudazur_station_up{station=\"9\",name=\"\"} 1"},
         {"station=\"0\""}},
        {"the clean end, with the log failing",
         [](RelayStatus& s) {
             s.SetLogState(true, 20000);
             s.SetEnding();
         },
         {"norva_dudazur_up 0", "norva_dudazur_log_write_failing 1", "norva_dudazur_log_lines_waiting 20000"},
         {}},
    };
    for (const Case& c : cases) {
        RelayStatus s;
        s.SetRun(QStringLiteral("1.1.0"), kT0);
        s.SetServerAddress(1, QStringLiteral("192.0.2.10"));
        s.SetStations(Table({{1, "202동"}}));
        c.events(s);
        const QByteArray text = MetricsText(s);
        const QList<QByteArray> lines = text.split('\n');
        for (const char* line : c.present)
            EXPECT_TRUE(lines.contains(QByteArray(line))) << c.what << ": no line " << line << "\n" << text.constData();
        for (const char* part : c.absent)
            EXPECT_FALSE(text.contains(part)) << c.what << ": " << part << "\n" << text.constData();
    }
}

TEST(MetricsTextTest, LabelValuesAreEscapedAndValidUtf8)
{
    const QByteArray r = "\xEF\xBF\xBD";  // U+FFFD
    const std::vector<std::pair<QByteArray, QByteArray>> cases = {
        {"202동", "202동"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"a\rb\tc", "a\rb\tc"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},         // beyond the BMP
        {"\x80" "a", r + "a"},                           // a lone continuation byte
        {"a\xEB\xB0", "a" + r},                           // cut off at the end
        {"\xEB\xB0" "b", r + "b"},                       // cut off before ASCII: one replacement
        {"\xEB\xB0\"", r + "\\\""},                      // ... and the quote still escaped
        {"\xC0\x80", r + r},                              // overlong
        {"\xED\xA0\x80", r + r + r},                     // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},             // beyond U+10FFFF
        {"\xF5\xFF", r + r},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(EscapeLabelValue(in).toHex(' ').toStdString(), out.toHex(' ').toStdString()) << in.toHex(' ').constData();
}

TEST(MetricsTextTest, SampleValues)
{
    const std::vector<std::pair<double, const char*>> cases = {
        {0, "0"},
        {21.5, "21.5"},
        {-3, "-3"},
        {1797307210.123, "1797307210.123"},
        {1e21, "1e+21"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& [v, text] : cases)
        EXPECT_EQ(SampleValue(v).toStdString(), text);
}

TEST(MetricsTextTest, HostileNamesAndValuesStillMakeAFilePromtoolTakes)
{
    RelayStatus s;
    s.SetRun(QStringLiteral("1.1.0\"\n"), kT0);
    s.SetServerAddress(1, QStringLiteral("host\\name\"x"));
    StationTable t;
    t.push_back({1, QStringLiteral("a \"quoted\" \\name\\")});
    t.push_back({2, QStringLiteral("two\nlines\r\n")});
    t.push_back({3, QString::fromUtf8("bad \xFF\xFE bytes")});
    t.push_back({4, QStringLiteral("lone ") + QChar(0xD800) + QStringLiteral(" surrogate")});
    t.push_back({5, QString()});
    t.push_back({6, QStringLiteral("# TYPE norva_dudazur_up counter")});
    s.SetStations(t);
    for (int id = 1; id <= 6; ++id) {
        s.RegistrationSent(id, kServer1, At(id));
        s.ReadingSent(id, SentReading{id, id, std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::quiet_NaN(), true});
    }
    const QByteArray text = MetricsText(s);
    EXPECT_TRUE(QString::fromUtf8(text).toUtf8() == text) << "valid UTF-8 throughout";
    const auto [code, output] = Promtool(text);
    EXPECT_EQ(code, 0) << output.toStdString() << "\n" << text.constData();
    EXPECT_TRUE(output.isEmpty()) << output.toStdString();
}
