// Watching two sites from one place with the real Prometheus programs (Debian's prometheus
// and prometheus-node-exporter): each site's relay program writes its metrics file, the
// site's node_exporter serves it, a site Prometheus in agent mode scrapes it and
// remote-writes to a central Prometheus, which holds the alert rules. The agents run the
// example configuration of dist/prometheus, the central one the rules file, both with
// short intervals. Loopback addresses 127.0.36.x are this file's.

#include "support/ChildProcess.h"
#include "support/RelayProgram.h"
#include "support/SimProcess.h"
#include "support/TestDb.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

namespace {

const QString kCentral = QStringLiteral("127.0.36.1:9090");

struct SiteAddresses {
    QString name, sim, nodeExporter, agent;
};
const SiteAddresses kSites[] = {
    {QStringLiteral("a"), QStringLiteral("127.0.36.11"), QStringLiteral("127.0.36.12:9100"),
     QStringLiteral("127.0.36.13:9090")},
    {QStringLiteral("b"), QStringLiteral("127.0.36.21"), QStringLiteral("127.0.36.22:9100"),
     QStringLiteral("127.0.36.23:9090")},
};

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// `text` with `from` replaced by `to`, failing the test when `from` is not there: a changed
// example must not slip through unchanged.
QString Replaced(QString text, const QString& from, const QString& to)
{
    EXPECT_TRUE(text.contains(from)) << "no \"" << from.toStdString() << "\" in the example";
    return text.replace(from, to);
}

// A program of its own, its output in a file (the test prints it when something fails).
// It ends with the test, whatever happens to the test.
class Program {
public:
    Program(const QString& name, const QString& program, const QStringList& args, const QString& logPath,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
        : name_(name), log_(logPath), p_(program, args, Options(env, logPath))
    {
    }
    bool Started() const { return p_.Started(); }
    bool Running() const { return p_.Running(); }
    void Stop() { p_.Stop(); }
    std::string Log() const
    {
        const QByteArray all = ReadFile(log_);
        return "---- " + name_.toStdString() + " (last lines) ----\n" + all.right(3000).toStdString() + "\n";
    }

private:
    static ChildOptions Options(const QProcessEnvironment& env, const QString& logPath)
    {
        ChildOptions o;
        o.env = env;
        o.outputFile = logPath;
        o.startTimeoutMs = 10000;
        o.stopGraceMs = 10000;
        return o;
    }

    QString name_;
    QString log_;
    ChildProcess p_;
};

// The central Prometheus's HTTP API, asked on loopback and never through a proxy.
class Api {
public:
    Api() { net_.setProxy(QNetworkProxy::NoProxy); }

    // The result vector of an instant query; empty on any error.
    QJsonArray Query(const QString& promql)
    {
        QUrl url(QStringLiteral("http://") + kCentral + QStringLiteral("/api/v1/query"));
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("query"), promql);
        url.setQuery(q);
        QNetworkReply* reply = net_.get(QNetworkRequest(url));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        QJsonArray result;
        if (reply->isFinished() && reply->error() == QNetworkReply::NoError)
            result = QJsonDocument::fromJson(reply->readAll()).object()[QStringLiteral("data")].toObject()[QStringLiteral("result")].toArray();
        reply->abort();
        reply->deleteLater();
        return result;
    }

    // site -> station -> value of an instant query's series.
    std::map<QString, std::map<QString, QString>> BySiteAndStation(const QString& promql, const char* key = "station")
    {
        std::map<QString, std::map<QString, QString>> out;
        for (const QJsonValue& v : Query(promql)) {
            const QJsonObject metric = v.toObject()[QStringLiteral("metric")].toObject();
            out[metric[QStringLiteral("site")].toString()][metric[QString::fromLatin1(key)].toString()] =
                v.toObject()[QStringLiteral("value")].toArray().at(1).toString();
        }
        return out;
    }

private:
    QNetworkAccessManager net_;
};

bool Eventually(const std::function<bool()>& done, int timeoutMs)
{
    return SimProcess::SpinUntil(done, timeoutMs);
}

class PrometheusE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"prometheus", "promtool", "prometheus-node-exporter"})
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                << tool << " is missing: Debian packages prometheus and prometheus-node-exporter";
        ASSERT_TRUE(tmp_.isValid());
        // Nothing of the programs' own goes through a proxy of the machine's.
        env_ = QProcessEnvironment::systemEnvironment();
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env_.remove(QString::fromLatin1(v));
    }

    std::string Logs() const
    {
        std::string all;
        for (const auto& p : programs_)
            all += p->Log();
        return all;
    }

    Program& Start(const QString& name, const QString& program, const QStringList& args,
                   const QProcessEnvironment& env)
    {
        programs_.push_back(std::make_unique<Program>(name, program, args, tmp_.filePath(name + QStringLiteral(".log")), env));
        EXPECT_TRUE(programs_.back()->Started()) << name.toStdString();
        return *programs_.back();
    }

    QTemporaryDir tmp_;
    QProcessEnvironment env_;
    std::vector<std::unique_ptr<Program>> programs_;
};

TEST_F(PrometheusE2eTest, TwoSitesReachTheCentreAndASiteThatLosesItsServerAlerts)
{
    DUDAZUR_REQUIRE_TEST_DB();

    // The central Prometheus: the rules file, evaluated every second, each "for" a couple
    // of seconds.
    QString rules = QString::fromUtf8(ReadFile(QStringLiteral(DUDAZUR_SOURCE_DIR "/dist/prometheus/norva-dudazur-rules.yml")));
    rules = Replaced(rules, QStringLiteral("    rules:\n"), QStringLiteral("    interval: 1s\n    rules:\n"));
    EXPECT_TRUE(rules.contains(QStringLiteral("for: 5m")));
    rules.replace(QRegularExpression(QStringLiteral("for: [0-9]+m")), QStringLiteral("for: 2s"));
    ASSERT_TRUE(WriteFile(tmp_.filePath("rules.yml"), rules.toUtf8()));
    ASSERT_TRUE(WriteFile(tmp_.filePath("central.yml"), "global:\n  evaluation_interval: 1s\n"
                                                        "rule_files:\n  - rules.yml\n"));
    ASSERT_TRUE(QDir().mkpath(tmp_.filePath("central-data")));
    Program& central = Start(QStringLiteral("central"), QStringLiteral("prometheus"),
                             {QStringLiteral("--config.file=") + tmp_.filePath("central.yml"),
                              QStringLiteral("--storage.tsdb.path=") + tmp_.filePath("central-data"),
                              QStringLiteral("--web.listen-address=") + kCentral,
                              QStringLiteral("--web.enable-remote-write-receiver")},
                             env_);

    std::vector<std::unique_ptr<TestDatabase>> dbs;
    std::vector<std::unique_ptr<SimProcess>> sims;
    const QString agentExample =
        QString::fromUtf8(ReadFile(QStringLiteral(DUDAZUR_SOURCE_DIR "/dist/prometheus/prometheus-site-agent.yml")));
    for (const SiteAddresses& site : kSites) {
        // Its database, server and relay.
        dbs.push_back(std::make_unique<TestDatabase>());
        TestDatabase& db = *dbs.back();
        db.CreateRealTime();
        db.InsertRealTime(site.name + QStringLiteral("-101동"), QStringLiteral("31/12/21.5/40/0/0"));
        db.InsertRealTime(site.name + QStringLiteral("-102동"), QStringLiteral("33/14/22.5/41/0/0"));
        sims.push_back(std::make_unique<SimProcess>(site.sim, 15010,
                                                    QStringList{"--id", "gwuser", "--pw", "0A0B", "--quiet"}));
        ASSERT_TRUE(sims.back()->Start()) << sims.back()->Output().toStdString();

        const QString dir = tmp_.filePath(site.name);
        const QString textfile = dir + QStringLiteral("/textfile");
        ASSERT_TRUE(QDir().mkpath(textfile));
        SiteSettings settings = SiteSettings::DatabaseSite(db.Params(), site.sim);
        settings.metricsDir = textfile;
        auto relayEnv = PrepareRelayFolder(dir, settings);
        ASSERT_TRUE(relayEnv);
        relayEnv->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        relayEnv->remove(QStringLiteral("DISPLAY"));
        Start(QStringLiteral("relay-") + site.name, dir + QStringLiteral("/norva-dudazur"), {}, *relayEnv);

        // Its node_exporter, with the textfile collector only.
        Start(QStringLiteral("node-exporter-") + site.name, QStringLiteral("prometheus-node-exporter"),
              {QStringLiteral("--web.listen-address=") + site.nodeExporter, QStringLiteral("--collector.disable-defaults"),
               QStringLiteral("--collector.textfile"), QStringLiteral("--collector.textfile.directory=") + textfile},
              env_);

        // Its agent, from the example.
        QString agent = agentExample;
        agent = Replaced(agent, QStringLiteral("scrape_interval: 30s"), QStringLiteral("scrape_interval: 1s"));
        agent = Replaced(agent, QStringLiteral("site: 'A단지'"), QStringLiteral("site: '") + site.name + QLatin1Char('\''));
        agent = Replaced(agent, QStringLiteral("'127.0.0.1:9100'"), QLatin1Char('\'') + site.nodeExporter + QLatin1Char('\''));
        agent = Replaced(agent, QStringLiteral("'https://prometheus.example.invalid/api/v1/write'"),
                         QStringLiteral("'http://") + kCentral +
                             QStringLiteral("/api/v1/write'\n    queue_config:\n      batch_send_deadline: 1s"));
        const QString agentFile = dir + QStringLiteral("/agent.yml");
        ASSERT_TRUE(WriteFile(agentFile, agent.toUtf8()));
        ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/agent-data")));
        Start(QStringLiteral("agent-") + site.name, QStringLiteral("prometheus"),
              {QStringLiteral("--enable-feature=agent"), QStringLiteral("--config.file=") + agentFile,
               QStringLiteral("--storage.agent.path=") + dir + QStringLiteral("/agent-data"),
               QStringLiteral("--web.listen-address=") + site.agent},
              env_);
    }

    Api api;
    // Both sites' stations at the centre, registered, each under its site's name.
    const std::map<QString, std::map<QString, QString>> allUp{{"a", {{"1", "1"}, {"2", "1"}}},
                                                              {"b", {{"1", "1"}, {"2", "1"}}}};
    ASSERT_TRUE(Eventually([&] { return api.BySiteAndStation("norva_dudazur_station_up") == allUp; }, 40000))
        << Logs();
    const QJsonArray names = api.Query(QStringLiteral("norva_dudazur_station_pm10{site=\"b\",name=\"b-102동\"}"));
    ASSERT_EQ(names.size(), 1) << Logs();
    EXPECT_EQ(names[0].toObject()["value"].toArray().at(1).toString(), QStringLiteral("33"));
    // The stale-file rule's series, as node_exporter names the file; and nothing else of
    // node_exporter's own passes the agent's filter.
    EXPECT_EQ(api.BySiteAndStation("node_textfile_mtime_seconds{file=~\".*norva_dudazur.prom\"}").size(), 2u) << Logs();
    EXPECT_TRUE(api.Query(QStringLiteral("go_goroutines")).isEmpty());
    EXPECT_TRUE(central.Running());

    // Site b loses its server: the centre sees it unbound and the rule fires for b alone.
    sims[1]->Stop();
    const std::map<QString, std::map<QString, QString>> bDown{{"a", {{"1", "1"}}}, {"b", {{"1", "0"}}}};
    EXPECT_TRUE(Eventually([&] { return api.BySiteAndStation("norva_dudazur_server_bound", "server") == bDown; }, 20000))
        << Logs();
    auto firing = [&] {
        std::set<QString> sites;
        for (const QJsonValue& v :
             api.Query(QStringLiteral("ALERTS{alertname=\"NorvaDudazurServerNotBound\",alertstate=\"firing\"}")))
            sites.insert(v.toObject()["metric"].toObject()["site"].toString());
        return sites;
    };
    EXPECT_TRUE(Eventually([&] { return firing() == std::set<QString>{"b"}; }, 20000)) << Logs();
    EXPECT_EQ(firing(), std::set<QString>{"b"});
}

} // namespace
