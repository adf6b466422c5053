#include "HostLookup.h"

#include "Application.h"

#include <QCoreApplication>

#include <memory>

#include <arpa/inet.h>
#include <csignal>
#include <netdb.h>
#include <netinet/in.h>

// One getaddrinfo_a request. Its memory belongs to the resolver until the
// resolver's thread has called back; from then on to the main thread, which
// frees it after answering its owner, if the owner still waits for it.
struct PendingLookup
{
    THostLookup* Owner;
    QByteArray Name;
    addrinfo Hints {};
    gaicb Request {};
    sigevent Done {};
    // getaddrinfo_a's own refusal of the request, which then never calls back.
    int Failed = 0;

    // On the resolver's thread: the answer goes to the main thread.
    static void Called(sigval value)
    {
        auto* lookup = static_cast<PendingLookup*>(value.sival_ptr);
        QMetaObject::invokeMethod(QCoreApplication::instance(), [lookup] { lookup->Answer(); }, Qt::QueuedConnection);
    }

    // On the main thread; frees the request.
    void Answer();
};

namespace {

QString FirstAddress(const addrinfo* answers)
{
    for (const addrinfo* answer = answers; answer; answer = answer->ai_next) {
        if (answer->ai_family != AF_INET)
            continue;
        char dotted[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr, dotted, sizeof dotted);
        return QString::fromLatin1(dotted);
    }
    return {};
}

} // namespace

THostLookup::~THostLookup()
{
    Forget();
}

void THostLookup::Start(const QString& name)
{
    Forget();
    auto lookup = std::make_unique<PendingLookup>();
    lookup->Owner = this;
    lookup->Name = name.toUtf8();
    lookup->Hints.ai_family = AF_INET;
    lookup->Hints.ai_socktype = SOCK_STREAM;
    lookup->Request.ar_name = lookup->Name.constData();
    lookup->Request.ar_request = &lookup->Hints;
    lookup->Done.sigev_notify = SIGEV_THREAD;
    lookup->Done.sigev_notify_function = PendingLookup::Called;
    lookup->Done.sigev_value.sival_ptr = lookup.get();
    gaicb* requests[] = { &lookup->Request };
    lookup->Failed = getaddrinfo_a(GAI_NOWAIT, requests, 1, &lookup->Done);
    Pending = lookup.release();
    // Answered from the event loop all the same.
    if (Pending->Failed != 0)
        PendingLookup::Called(Pending->Done.sigev_value);
}

void THostLookup::Forget()
{
    if (Pending) {
        Pending->Owner = nullptr;
        Pending = nullptr;
    }
}

void PendingLookup::Answer()
{
    const std::unique_ptr<PendingLookup> owned(this);
    const int result = Failed != 0 ? Failed : gai_error(&Request);
    const QString address = result == 0 ? FirstAddress(Request.ar_result) : QString();
    if (Request.ar_result)
        freeaddrinfo(Request.ar_result);
    THostLookup* owner = Owner;
    if (!owner)
        return;
    owner->Pending = nullptr;
    const QString reason
        = address.isEmpty() ? QString::fromLocal8Bit(gai_strerror(result != 0 ? result : EAI_NONAME)) : QString();
    // The handler may start another lookup, or destroy its owner.
    if (const auto done = owner->OnDone)
        RunGuarded([&] { done(address, reason); });
}
