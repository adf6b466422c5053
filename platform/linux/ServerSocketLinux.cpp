#include "ServerSocket.h"

#include "Application.h"
#include "SocketDispatcher.h"
#include "SocketOptions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Enough for what a client might say; a client sending megabytes holds little
// kernel memory.
constexpr int ReceiveBufferBytes = 4096;
constexpr int AcceptRetryMs = 1000;
// Descriptors kept back from clients for what the process opens later: a thread
// that a repaint starts (GLib aborts when it finds none), fonts, the lines file,
// the settings file and its lock, the MQTT bridge's connection (three with the
// library's wake-up pair) and its name lookups.
constexpr int ReservedDescriptors = 64;

// Errors of one connection that went wrong before it was taken; the queue
// behind it is fine.
bool ConnectionLost(int errorCode)
{
    switch (errorCode) {
    case ECONNABORTED:
    case EINTR:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// The soft limit, raised to the hard one where it is lower.
rlim_t RaiseDescriptorLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised { limit.rlim_max, limit.rlim_max };
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

int DescriptorsInUse()
{
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return 0;
    int count = -1; // the folder's own descriptor
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(folder);
    return std::max(count, 0);
}

int OpenSpare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int AcceptFrom(int listenHandle, sockaddr_in* peer)
{
    socklen_t size = sizeof *peer;
    return accept4(listenHandle, reinterpret_cast<sockaddr*>(peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

} // namespace

class TServerClientWinSocket final : public TCustomWinSocket
{
public:
    TServerClientWinSocket(TServerSocket* server, int handle, QString remoteAddress)
        : TCustomWinSocket(handle, std::move(remoteAddress))
        , Server(server)
    {
    }
    using TCustomWinSocket::CloseSilently;
    using TCustomWinSocket::Watch;

protected:
    void ErrorEvent(TErrorEvent kind, int& errorCode) override
    {
        if (Server->OnClientError)
            Server->OnClientError(this, kind, errorCode);
        // A peer that reset the connection or that keepalive found gone will never
        // read again: holding the connection until a send fails would list a client
        // that has left and keep its descriptor.
        if (kind == eeDisconnect)
            Close();
    }
    void DisconnectEvent() override { Server->ClientClosed(this); }

private:
    TServerSocket* Server;
};

TServerSocket::TServerSocket(QObject* owner)
    : QObject(owner)
    , AcceptRetry(nullptr, AcceptRetryMs)
{
    AcceptRetry.OnTimer = [this] { Accept(); };
}

TServerSocket::~TServerSocket()
{
    Close();
}

uint16_t TServerSocket::LocalPort() const
{
    sockaddr_in address {};
    socklen_t size = sizeof address;
    if (!Active() || getsockname(ListenHandle, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

TCustomWinSocket* TServerSocket::Connections(int index) const
{
    if (index < 0 || index >= ActiveConnections())
        throw Exception(QStringLiteral("List index out of bounds (%1)").arg(index));
    return Clients[size_t(index)].get();
}

void TServerSocket::Open()
{
    if (Active())
        return;
    const uint16_t port = NetworkPort(Port);
    const rlim_t limit = RaiseDescriptorLimit();
    const int handle = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (handle < 0)
        throw ESocketError(SystemErrorText(errno));
    try {
        // A restart can listen again at once, while the last run's connections
        // are still in TIME_WAIT.
        SetSocketOption(handle, SOL_SOCKET, SO_REUSEADDR, 1);
        // Accepted connections inherit these; a small receive buffer set before
        // the handshake also keeps the window the client is offered small.
        SetSocketOption(handle, SOL_SOCKET, SO_RCVBUF, ReceiveBufferBytes);
        KeepConnectionAlive(handle);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = port;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // A short queue lets clients complete their connect beyond it while the
        // server drops them under SYN cookies: connected, and never served.
        if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(handle, SOMAXCONN) != 0) {
            const int error = errno;
            throw ESocketError(SystemErrorText(error), error);
        }
        SocketDispatcher().Watch(handle, EPOLLIN, [this](uint32_t) { Accept(); });
    } catch (...) {
        ::close(handle);
        throw;
    }
    ListenHandle = handle;
    SpareHandle = OpenSpare();
    // Connections kept from an earlier listening count among the clients.
    const rlim_t kept = rlim_t(DescriptorsInUse() - OpenConnections) + ReservedDescriptors;
    Capacity = int(std::min<rlim_t>(limit > kept ? limit - kept : 0, INT_MAX));
    ShortageReported = false;
}

void TServerSocket::CloseListening()
{
    if (Active()) {
        SocketDispatcher().Forget(ListenHandle);
        ::close(ListenHandle);
        ListenHandle = -1;
    }
    if (SpareHandle >= 0) {
        ::close(SpareHandle);
        SpareHandle = -1;
    }
    AcceptPaused = false;
    AcceptRetry.SetEnabled(false);
}

void TServerSocket::Close()
{
    CloseListening();
    for (const auto& client : Clients) {
        if (client->Connected()) {
            client->CloseSilently();
            UnlistLater(client);
        }
    }
    OpenConnections = 0;
}

// Takes every waiting connection: the notification is edge-triggered and does not
// come again for connections left in the queue. A client the descriptors cannot
// hold is taken and closed, so the queue never fills with clients that wait for
// nothing and a client that comes after the shortage is served at once.
void TServerSocket::Accept()
{
    // Given up while every descriptor was in use.
    if (Active() && SpareHandle < 0)
        SpareHandle = OpenSpare();
    while (Active()) {
        sockaddr_in peer {};
        const int handle = AcceptFrom(ListenHandle, &peer);
        if (handle >= 0 && OpenConnections >= Capacity) {
            ::close(handle);
            ReportShortage(EMFILE);
        } else if (handle >= 0) {
            char dotted[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
            Admit(handle, QString::fromLatin1(dotted));
        } else if (const int error = errno; error == EAGAIN || error == EWOULDBLOCK) {
            AcceptPaused = false;
            AcceptRetry.SetEnabled(false);
            return;
        } else if (ConnectionLost(error)) {
            continue;
        } else if ((error == EMFILE || error == ENFILE) && SpareHandle >= 0) {
            // Without a descriptor accept fails even when no client waits.
            const int spareError = TurnAwayWithSpare();
            if (spareError == EAGAIN || spareError == EWOULDBLOCK)
                return;
            if (spareError != 0) {
                PauseAccepting(spareError);
                return;
            }
            ReportShortage(error);
        } else {
            PauseAccepting(error);
            return;
        }
    }
}

void TServerSocket::Admit(int handle, QString remoteAddress)
{
    const auto client = std::make_shared<TServerClientWinSocket>(this, handle, std::move(remoteAddress));
    // Without EPOLLIN: data a client sends wakes nothing.
    client->Watch(EPOLLRDHUP);
    Clients.push_back(client);
    ++OpenConnections;
    ShortageReported = false;
    // Each in its own guard, so that a failing handler does not leave the rest of
    // the queue waiting.
    if (OnClientConnect)
        Application->Guard([&] { OnClientConnect(client.get()); });
}

// Every descriptor is in use, by this process or the whole system: the spare is
// given up for one waiting client, which is closed at once. Returns 0 when a
// client was turned away, else the error of that accept.
int TServerSocket::TurnAwayWithSpare()
{
    ::close(SpareHandle);
    sockaddr_in peer {};
    const int handle = AcceptFrom(ListenHandle, &peer);
    const int error = handle >= 0 || ConnectionLost(errno) ? 0 : errno;
    if (handle >= 0)
        ::close(handle);
    SpareHandle = OpenSpare();
    return error;
}

void TServerSocket::ReportShortage(int errorCode)
{
    if (ShortageReported)
        return;
    ShortageReported = true;
    // In a guard of its own, so that the rest of the queue is still taken.
    Application->Guard([&] {
        if (!OnListenError)
            throw ESocketError(SystemErrorText(errorCode));
        OnListenError(errorCode);
    });
}

// For want of memory accept fails at once for each waiting connection: the server
// waits instead, trying again when one of its own connections closes and now and
// then for the rest of the process.
void TServerSocket::PauseAccepting(int errorCode)
{
    if (AcceptPaused)
        return;
    AcceptPaused = true;
    AcceptRetry.SetEnabled(true);
    ReportShortage(errorCode);
}

void TServerSocket::ClientClosed(TServerClientWinSocket* client)
{
    UnlistLater(std::static_pointer_cast<TServerClientWinSocket>(client->shared_from_this()));
    --OpenConnections;
    if (AcceptPaused)
        QMetaObject::invokeMethod(
            this, [this] { Application->Guard([this] { Accept(); }); }, Qt::QueuedConnection);
    if (OnClientDisconnect)
        OnClientDisconnect(client);
}

// Deferred deletion is delivered only once control is back in the loop that was
// running when it was asked for, never in a nested loop that a handler opens: the
// list stays as it is while any handler or broadcast is still running.
void TServerSocket::UnlistLater(const std::shared_ptr<TServerClientWinSocket>& client)
{
    auto* token = new QObject;
    connect(token, &QObject::destroyed, this, [this, weak = std::weak_ptr(client)] {
        const auto found = std::find(Clients.begin(), Clients.end(), weak.lock());
        if (found != Clients.end())
            Clients.erase(found);
    });
    token->deleteLater();
}
