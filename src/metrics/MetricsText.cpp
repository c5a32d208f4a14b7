#include "metrics/MetricsText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The text grows in one buffer written through a pointer: a file of 5,000 stations has
// 35,000 lines of a few small pieces each, and a library call per piece (QByteArray's
// append of one character is one) cost more than the pieces themselves.
class Out {
public:
    explicit Out(qsizetype reserve = 256) : buf_(reserve, Qt::Uninitialized) {}

    void append(std::string_view s)
    {
        std::memcpy(Room(static_cast<qsizetype>(s.size())), s.data(), s.size());
        used_ += static_cast<qsizetype>(s.size());
    }
    void push_back(char c)
    {
        *Room(1) = c;
        ++used_;
    }
    // Writes a number with std::to_chars straight into the buffer.
    template <typename V>
    void Number(V v)
    {
        char* at = Room(32);
        used_ += std::to_chars(at, at + 32, v).ptr - at;
    }
    std::size_t size() const { return static_cast<std::size_t>(used_); }
    std::string_view View(std::size_t from, std::size_t n) const { return {buf_.constData() + from, n}; }
    QByteArray Take()
    {
        buf_.truncate(used_);
        return std::move(buf_);
    }

private:
    char* Room(qsizetype n)
    {
        if (buf_.size() - used_ < n)
            buf_.resize(std::max(2 * buf_.size(), used_ + n));
        return buf_.data() + used_;
    }

    QByteArray buf_;
    qsizetype used_ = 0;
};

void Append(Out& out, std::string_view s)
{
    out.append(s);
}

void AppendEscaped(Out& out, QByteArrayView in)
{
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const qsizetype n = in.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c == '\\')
                Append(out, "\\\\");
            else if (c == '"')
                Append(out, "\\\"");
            else if (c == '\n')
                Append(out, "\\n");
            else
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The well-formed sequences of the Unicode standard (table 3-7): no overlong
        // forms, no surrogates, nothing beyond U+10FFFF.
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            len = 3;
        } else if (c == 0xED) {
            len = 3;
            hi = 0x9F;
        } else if (c == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4;
            hi = 0x8F;
        }
        if (len == 0) {
            Append(out, kReplacement);
            ++i;
            continue;
        }
        qsizetype k = 1;
        while (k < len && i + k < n) {
            const unsigned char d = p[i + k];
            if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF))
                break;
            ++k;
        }
        // A broken sequence gives one replacement for the part of it that was well begun.
        if (k == len)
            out.append(std::string_view(reinterpret_cast<const char*>(p + i), static_cast<std::size_t>(len)));
        else
            Append(out, kReplacement);
        i += k;
    }
}

void AppendValue(Out& out, double v)
{
    if (std::isnan(v)) {
        Append(out, "NaN");
    } else if (std::isinf(v)) {
        Append(out, v > 0 ? "+Inf" : "-Inf");
    } else {
        out.Number(v);
    }
}

// Floats as the packet carried them: 21.5, not 21.5 widened to a double's 21.499999...
void AppendValue(Out& out, float v)
{
    if (std::isnan(v) || std::isinf(v)) {
        AppendValue(out, static_cast<double>(v));
        return;
    }
    out.Number(v);
}

void AppendValue(Out& out, std::uint64_t v) { out.Number(v); }
void AppendValue(Out& out, std::int64_t v) { out.Number(v); }

void AppendValue(Out& out, std::int32_t v) { AppendValue(out, static_cast<std::int64_t>(v)); }
void AppendValue(Out& out, bool v) { out.push_back(v ? '1' : '0'); }

// Seconds to the millisecond, from whole milliseconds: the same text as the shortest form
// of the double (1797307210.5), written with integer arithmetic, which costs a fraction of
// a floating-point conversion; every station has a time stamp.
struct Millis {
    qint64 ms;
};

void AppendValue(Out& out, Millis v)
{
    qint64 ms = v.ms;
    if (ms < 0) {
        out.push_back('-');
        ms = -ms;
    }
    out.Number(ms / 1000);
    int frac = static_cast<int>(ms % 1000);
    if (frac == 0)
        return;
    char digits[4] = {'.', char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10)};
    std::size_t n = 4;
    while (digits[n - 1] == '0')
        --n;
    out.append(std::string_view(digits, n));
}

Millis Seconds(const QDateTime& t)
{
    return Millis{t.toMSecsSinceEpoch()};
}

void Family(Out& out, std::string_view name, std::string_view type, std::string_view help)
{
    Append(out, "# HELP ");
    Append(out, name);
    out.push_back(' ');
    Append(out, help);
    Append(out, "\n# TYPE ");
    Append(out, name);
    out.push_back(' ');
    Append(out, type);
    out.push_back('\n');
}

// One sample; `labels` is the text between the braces, empty for none.
template <typename V>
void Sample(Out& out, std::string_view name, std::string_view labels, V value)
{
    Append(out, name);
    if (!labels.empty()) {
        out.push_back('{');
        Append(out, labels);
        out.push_back('}');
    }
    out.push_back(' ');
    AppendValue(out, value);
    out.push_back('\n');
}

template <typename V>
void Single(Out& out, std::string_view name, std::string_view type, std::string_view help, V value)
{
    Family(out, name, type, help);
    Sample(out, name, {}, value);
}

bool Connected(ServerState s)
{
    return s == ServerState::Connected || s == ServerState::LoggedIn;
}

bool Registered(const StationStatus& s)
{
    return s.outcome == StationOutcome::Sent || s.outcome == StationOutcome::Partial;
}

} // namespace

QByteArray EscapeLabelValue(QByteArrayView utf8)
{
    Out out;
    AppendEscaped(out, utf8);
    return out.Take();
}

QByteArray SampleValue(double value)
{
    Out out;
    AppendValue(out, value);
    return out.Take();
}

QByteArray MetricsText(const RelayStatus& st)
{
    const RelayRun& run = st.Run();

    // The label text of each station, made once: every station has up to seven series.
    Out stationLabels(static_cast<qsizetype>(st.Stations().size()) * 40 + 64);
    std::vector<std::pair<std::size_t, std::size_t>> labelAt;  // offset and length, by station
    std::vector<const StationStatus*> stations;
    stations.reserve(st.Stations().size());
    labelAt.reserve(st.Stations().size());
    for (const StationStatus& s : st.Stations()) {
        if (s.id <= 0)
            continue;
        const std::size_t from = stationLabels.size();
        Append(stationLabels, "station=\"");
        AppendValue(stationLabels, s.id);
        Append(stationLabels, "\",name=\"");
        AppendEscaped(stationLabels, s.name.toUtf8());
        stationLabels.push_back('"');
        labelAt.emplace_back(from, stationLabels.size() - from);
        stations.push_back(&s);
    }
    auto labelsOf = [&](std::size_t k) {
        return stationLabels.View(labelAt[k].first, labelAt[k].second);
    };

    Out out(static_cast<qsizetype>(4096 + stations.size() * 7 * 64 + 7 * stationLabels.size()));

    Single(out, "norva_dudazur_up", "gauge", "1 while the relay runs; 0 in the file it writes at its clean end.", run.up);
    Family(out, "norva_dudazur_build_info", "gauge", "The relay's version; the value is always 1.");
    {
        Out labels;
        Append(labels, "version=\"");
        AppendEscaped(labels, run.version.toUtf8());
        labels.push_back('"');
        Sample(out, "norva_dudazur_build_info", labels.View(0, labels.size()), true);
    }
    if (run.startedAt.isValid())
        Single(out, "norva_dudazur_start_time_seconds", "gauge", "When the relay started, in seconds since the epoch.",
               Seconds(run.startedAt));

    // ---- servers ----
    Out serverLabels[2];
    bool shown[2] = {false, false};
    for (int n = 1; n <= 2; ++n) {
        const ServerStatus& s = st.Server(n);
        shown[n - 1] = s.configured;
        if (!s.configured)
            continue;
        Out& l = serverLabels[n - 1];
        Append(l, n == 1 ? "server=\"1\",address=\"" : "server=\"2\",address=\"");
        AppendEscaped(l, s.traffic.address.toUtf8());
        l.push_back('"');
    }
    auto perServer = [&](std::string_view name, std::string_view type, std::string_view help, auto value,
                         auto has) {
        bool any = false;
        for (int n = 1; n <= 2; ++n)
            any = any || (shown[n - 1] && has(st.Server(n)));
        if (!any)
            return;
        Family(out, name, type, help);
        for (int n = 1; n <= 2; ++n)
            if (shown[n - 1] && has(st.Server(n)))
                Sample(out, name, serverLabels[n - 1].View(0, serverLabels[n - 1].size()), value(st.Server(n)));
    };
    const auto always = [](const ServerStatus&) { return true; };
    perServer("norva_dudazur_server_connected", "gauge", "1 while the connection to the home-network server stands.",
              [](const ServerStatus& s) { return Connected(s.state); }, always);
    perServer("norva_dudazur_server_bound", "gauge", "1 while the server has accepted the relay's login on its connection.",
              [](const ServerStatus& s) { return s.state == ServerState::LoggedIn; }, always);
    perServer("norva_dudazur_server_last_answer_timestamp_seconds", "gauge",
              "When the server last answered, in seconds since the epoch.",
              [](const ServerStatus& s) { return Seconds(s.traffic.lastAnswer); },
              [](const ServerStatus& s) { return s.traffic.lastAnswer.isValid(); });
    perServer("norva_dudazur_registrations_total", "counter", "Registration packets the server's socket took whole.",
              [](const ServerStatus& s) { return s.traffic.registrations; }, always);
    perServer("norva_dudazur_registrations_answered_total", "counter", "Registrations the server answered.",
              [](const ServerStatus& s) { return s.traffic.registrationsAnswered; }, always);
    perServer("norva_dudazur_registrations_unanswered_total", "counter",
              "Registrations given up without an answer: the connection ended, or was closed as deaf, first.",
              [](const ServerStatus& s) { return s.traffic.registrationsUnanswered; }, always);
    perServer("norva_dudazur_send_failures_total", "counter", "Packets the server's socket did not take whole.",
              [](const ServerStatus& s) { return s.traffic.sendFailures; }, always);
    perServer("norva_dudazur_error_replies_total", "counter", "Error replies of the server.",
              [](const ServerStatus& s) { return s.traffic.errorReplies; }, always);
    perServer("norva_dudazur_logins_total", "counter", "Logins the server accepted.",
              [](const ServerStatus& s) { return s.traffic.logins; }, always);

    // ---- source, walks, log ----
    Family(out, "norva_dudazur_source_up", "gauge",
           "1 while the source of the readings (the database or the MODBUS collector) can be reached.");
    Sample(out, "norva_dudazur_source_up", run.databaseSource ? "mode=\"database\"" : "mode=\"modbus\"", st.SourceOk());

    const auto& last = st.LastWalk();
    Single(out, "norva_dudazur_walks_total", "counter", "Walks over the station table that ended.",
           static_cast<std::uint64_t>(last ? last->serial : 0));
    if (last) {
        Single(out, "norva_dudazur_walk_duration_seconds", "gauge", "How long the last walk over the stations took.",
               Millis{last->began.msecsTo(last->ended)});
        Single(out, "norva_dudazur_last_walk_end_timestamp_seconds", "gauge",
               "When the last walk over the stations ended, in seconds since the epoch.", Seconds(last->ended));
    }
    Single(out, "norva_dudazur_interval_seconds", "gauge", "The collection interval: seconds from one walk to the next.",
           static_cast<std::int64_t>(run.intervalSecs));
    Single(out, "norva_dudazur_log_write_failing", "gauge", "1 while the hour log file cannot be written.",
           run.logWriteFailing);
    Single(out, "norva_dudazur_log_lines_waiting", "gauge", "Log lines waiting to be written to the hour log file.",
           static_cast<std::int64_t>(run.logLinesWaiting));

    // ---- stations ----
    auto perStation = [&](std::string_view name, std::string_view type, std::string_view help, auto value, auto has) {
        bool any = false;
        for (const StationStatus* s : stations)
            if (has(*s)) {
                any = true;
                break;
            }
        if (!any)
            return;
        Family(out, name, type, help);
        for (std::size_t k = 0; k < stations.size(); ++k)
            if (has(*stations[k]))
                Sample(out, name, labelsOf(k), value(*stations[k]));
    };
    const auto every = [](const StationStatus&) { return true; };
    const auto sent = [](const StationStatus& s) { return s.traffic.lastRegistered.isValid(); };
    const auto climate = [](const StationStatus& s) {
        return s.traffic.lastRegistered.isValid() && s.traffic.lastSent.climate;
    };
    perStation("norva_dudazur_station_up", "gauge",
               "1 when the station's last registration went to one server at least; 0 when it was skipped, could "
               "not be read or was not sent.",
               [](const StationStatus& s) { return Registered(s); }, every);
    perStation("norva_dudazur_station_last_registered_timestamp_seconds", "gauge",
               "When one server at least last took a registration of the station, in seconds since the epoch.",
               [](const StationStatus& s) { return Seconds(s.traffic.lastRegistered); }, sent);
    perStation("norva_dudazur_station_pm10", "gauge", "PM10 of the last reading registered, in micrograms per cubic metre.",
               [](const StationStatus& s) { return s.traffic.lastSent.pm10; }, sent);
    perStation("norva_dudazur_station_pm25", "gauge",
               "PM2.5 of the last reading registered, in micrograms per cubic metre.",
               [](const StationStatus& s) { return s.traffic.lastSent.pm25; }, sent);
    perStation("norva_dudazur_station_temperature_celsius", "gauge", "Temperature of the last reading registered.",
               [](const StationStatus& s) { return s.traffic.lastSent.temperature; }, climate);
    perStation("norva_dudazur_station_humidity_percent", "gauge", "Relative humidity of the last reading registered.",
               [](const StationStatus& s) { return s.traffic.lastSent.humidity; }, climate);
    perStation("norva_dudazur_station_read_failures_total", "counter", "Reads of the station that failed.",
               [](const StationStatus& s) { return s.traffic.readFailures; }, every);
    return out.Take();
}
