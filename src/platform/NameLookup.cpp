#include "platform/NameLookup.h"

#include <QSocketNotifier>
#include <QUrl>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

std::mutex& TestHostsMutex()
{
    static std::mutex m;
    return m;
}

QHash<QString, QStringList>& TestHosts()
{
    static QHash<QString, QStringList> hosts;
    return hosts;
}

// The addresses getaddrinfo gives for `host` (IPv4 and IPv6 only, each once, in its
// order); `flags` are its hints' flags.
NetAddressList Resolve(const char* host, int flags)
{
    NetAddressList out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0)
        return out;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        NetAddress a;
        std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        const bool seen = std::any_of(out.begin(), out.end(), [&](const NetAddress& b) {
            return b.len == a.len && std::memcmp(&b.ss, &a.ss, a.len) == 0;
        });
        if (!seen)
            out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
}

// The name as it goes to the resolver (international names in their ASCII form), or
// empty when it cannot be a host name at all: such a name is turned down here, before any
// query leaves the machine.
QByteArray LookupName(const QString& host)
{
    const QByteArray ace = QUrl::toAce(host);
    if (ace.isEmpty() || ace.size() > 253 + (ace.endsWith('.') ? 1 : 0))
        return QByteArray();
    const QByteArray bare = ace.endsWith('.') ? ace.chopped(1) : ace;
    for (const QByteArray& label : bare.split('.')) {
        if (label.isEmpty() || label.size() > 63)
            return QByteArray();
        for (const char c : label) {
            const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!letterOrDigit && c != '-' && c != '_')
                return QByteArray();
        }
    }
    return ace;
}

// A table entry of the tests, when the name has one.
bool TestAnswer(const QByteArray& name, NetAddressList& out)
{
    std::lock_guard<std::mutex> lock(TestHostsMutex());
    const auto it = TestHosts().constFind(QString::fromLatin1(name).toLower());
    if (it == TestHosts().constEnd())
        return false;
    for (const QString& a : *it) {
        const NetAddressList one = LiteralAddresses(a);
        out.insert(out.end(), one.begin(), one.end());
    }
    return true;
}

} // namespace

socklen_t NetAddress::WithPort(quint16 port, sockaddr_storage& out) const
{
    out = ss;
    if (out.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&out)->sin_port = htons(port);
    return len;
}

QString NetAddress::Text() const
{
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = ss.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
    if (!::inet_ntop(ss.ss_family, raw, buf, sizeof buf))
        return QString();
    return QString::fromLatin1(buf);
}

NetAddressList LiteralAddresses(const QString& host)
{
    QString h = host.trimmed();
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    if (h.isEmpty() || h.size() >= 256)
        return {};
    return Resolve(h.toLatin1().constData(), AI_NUMERICHOST);
}

// The lookup's own share: whoever lets go last closes the eventfd, so an abandoned
// lookup simply drops its share and ends unseen.
struct NameLookup::Job {
    int efd = -1;
    std::atomic<bool> done{false};
    NetAddressList addresses;  // written by the lookup before `done`
    ~Job()
    {
        if (efd >= 0)
            ::close(efd);
    }
    void Finish()
    {
        done.store(true, std::memory_order_release);
        const quint64 one = 1;
        ssize_t rc;
        do {
            rc = ::write(efd, &one, sizeof one);
        } while (rc < 0 && errno == EINTR);
    }
};

NameLookup::NameLookup(QObject* parent) : QObject(parent) {}

NameLookup::~NameLookup()
{
    Cancel();
}

bool NameLookup::Running() const
{
    return static_cast<bool>(done_);
}

void NameLookup::Cancel()
{
    ++generation_;
    if (notifier_) {
        notifier_->setEnabled(false);
        QObject::disconnect(notifier_, nullptr, this, nullptr);
        notifier_->deleteLater();  // it may be the sender that got us here
        notifier_ = nullptr;
    }
    job_.reset();
    done_ = nullptr;
}

void NameLookup::Start(const QString& host, Done done)
{
    Cancel();
    done_ = std::move(done);
    const quint64 gen = generation_;
    const QByteArray name = LookupName(host);
    // Turned down, or no thread to be had: answered as a name that does not resolve,
    // through the event loop like any answer.
    auto failLater = [this, gen] {
        QMetaObject::invokeMethod(
            this,
            [this, gen] {
                if (gen != generation_ || !done_)
                    return;
                const Done d = std::move(done_);
                done_ = nullptr;
                d({});
            },
            Qt::QueuedConnection);
    };
    if (name.isEmpty()) {
        failLater();
        return;
    }
    auto job = std::make_shared<Job>();
    job->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->efd < 0) {
        failLater();
        return;
    }
    try {
        std::thread([job, name] {
            NetAddressList found;
            if (!TestAnswer(name, found))
                found = Resolve(name.constData(), 0);
            job->addresses = std::move(found);
            job->Finish();
        }).detach();
    } catch (const std::system_error&) {
        failLater();
        return;
    }
    job_ = job;
    notifier_ = new QSocketNotifier(job->efd, QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] {
        if (!job_ || !job_->done.load(std::memory_order_acquire))
            return;
        const NetAddressList found = std::move(job_->addresses);
        const Done d = std::move(done_);
        Cancel();
        if (d)
            d(found);
    });
}

void NameLookup::SetTestHosts(const QHash<QString, QStringList>& hosts)
{
    std::lock_guard<std::mutex> lock(TestHostsMutex());
    TestHosts().clear();
    for (auto it = hosts.begin(); it != hosts.end(); ++it)
        TestHosts().insert(it.key().toLower(), it.value());
}
