#include "ServerSocket.h"

#include "Application.h"
#include "SocketDispatcher.h"
#include "SocketOptions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Enough for what a client might say; a client sending megabytes holds little
// kernel memory.
constexpr int ReceiveBufferBytes = 4096;
constexpr int AcceptRetryMs = 1000;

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
        address.sin_port = htons(uint16_t(Port & 0xFFFF));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // A short queue lets clients complete their connect beyond it while the
        // server drops them under SYN cookies: connected, and never served.
        if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(handle, SOMAXCONN) != 0)
            throw ESocketError(SystemErrorText(errno));
        SocketDispatcher().Watch(handle, EPOLLIN, [this](uint32_t) { Accept(); });
    } catch (...) {
        ::close(handle);
        throw;
    }
    ListenHandle = handle;
}

void TServerSocket::Close()
{
    if (Active()) {
        SocketDispatcher().Forget(ListenHandle);
        ::close(ListenHandle);
        ListenHandle = -1;
    }
    AcceptPaused = false;
    AcceptRetry.SetEnabled(false);
    for (const auto& client : Clients) {
        if (client->Connected()) {
            client->CloseSilently();
            UnlistLater(client);
        }
    }
}

// Takes every waiting connection: the notification is edge-triggered and does not
// come again for connections left in the queue.
void TServerSocket::Accept()
{
    while (Active()) {
        sockaddr_in peer {};
        socklen_t size = sizeof peer;
        const int handle
            = accept4(ListenHandle, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (handle >= 0) {
            char dotted[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
            Admit(handle, QString::fromLatin1(dotted));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            AcceptPaused = false;
            AcceptRetry.SetEnabled(false);
            return;
        } else if (!ConnectionLost(errno)) {
            PauseAccepting(errno);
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
    // Each in its own guard, so that a failing handler does not leave the rest of
    // the queue waiting.
    if (OnClientConnect)
        Application->Guard([&] { OnClientConnect(client.get()); });
}

// Out of descriptors the queue keeps its connections and accept fails at once for
// each: the server waits for a descriptor to come free instead, trying again when
// one of its own connections closes and now and then for the rest of the process.
void TServerSocket::PauseAccepting(int errorCode)
{
    if (AcceptPaused)
        return;
    AcceptPaused = true;
    AcceptRetry.SetEnabled(true);
    if (!OnListenError)
        throw ESocketError(SystemErrorText(errorCode));
    OnListenError(errorCode);
}

void TServerSocket::ClientClosed(TServerClientWinSocket* client)
{
    UnlistLater(std::static_pointer_cast<TServerClientWinSocket>(client->shared_from_this()));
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
