#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

// One address of a peer, without its port.
struct NetAddress {
    sockaddr_storage ss{};
    socklen_t len = 0;

    int Family() const { return ss.ss_family; }
    // The address with `port` filled in, ready for connect().
    socklen_t WithPort(quint16 port, sockaddr_storage& out) const;
    // Numeric form, e.g. "127.0.0.1" or "::1".
    QString Text() const;
};
using NetAddressList = std::vector<NetAddress>;

// The addresses a host written out as a number stands for (one, or none when `host` is
// not a literal IPv4 or IPv6 address). Never asks a resolver.
NetAddressList LiteralAddresses(const QString& host);

// Resolves a host name on a thread of its own (getaddrinfo blocks for as long as the
// resolver takes); the answer comes back through the event loop. A lookup that is
// abandoned (Cancel, or this object going away) finishes unheard.
class NameLookup : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const NetAddressList&)>;

    explicit NameLookup(QObject* parent = nullptr);
    ~NameLookup() override;

    // Starts resolving; `done` runs once, from the event loop, with the addresses in the
    // resolver's order (IPv4 and IPv6 only, each once), empty when the name does not
    // resolve or cannot be a host name at all (turned down before any query). A lookup
    // under way is abandoned first.
    void Start(const QString& host, Done done);
    void Cancel();
    bool Running() const;

    // Tests only: names in this table are answered from it (their addresses in order) and
    // never reach the system's resolver; an empty table ends the override.
    static void SetTestHosts(const QHash<QString, QStringList>& hosts);

private:
    struct Job;
    std::shared_ptr<Job> job_;
    class QSocketNotifier* notifier_ = nullptr;
    Done done_;
    quint64 generation_ = 0;
};
