#include "ClientSocket.h"

#include "Application.h"
#include "SocketDispatcher.h"
#include "SocketOptions.h"

#include <QScopeGuard>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

// How system errors reach the client, by where they are found:
// - eeConnect: the attempt fails, with the connecting socket's SO_ERROR
//   (ECONNREFUSED, ETIMEDOUT, ENETUNREACH, EHOSTUNREACH, ...), or with ETIMEDOUT
//   once ConnectLimit has passed without an answer. When connect()
//   itself already knows such an outcome, it still comes from the event loop, as
//   every outcome of an attempt does. The attempt never becomes Active.
// - eeDisconnect: as for every connection (WinSocketLinux.cpp), the server's
//   reset or keepalive finding it gone; the connection stays Active.
// - A receive that fails closes the connection; the client hears of it through
//   OnDisconnect, not as eeReceive.
// - Any other failure of socket(), its options or connect() is found at once and
//   raised by Open.
// The client never sends, so eeSend does not arise, nor eeGeneral or eeAccept.
namespace {

// A server that never answers is given up after this long, as a Windows connect
// gave up after about 21 s; the kernel would retry its handshake for two minutes.
constexpr std::chrono::seconds ConnectLimit { 20 };

bool KnownAtOnce(int errorCode)
{
    switch (errorCode) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

QString Dotted(const in_addr& address)
{
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    return QString::fromLatin1(dotted);
}

// Runs a copy: the handler may replace itself or destroy the component.
template <class Handler, class... Args> void Run(const Handler& handler, Args&... args)
{
    if (handler) {
        const Handler running = handler;
        running(args...);
    }
}

[[noreturn]] void FailAtOnce(const std::function<void()>& onDisconnect, const QString& text)
{
    Run(onDisconnect);
    throw ESocketError(text);
}

} // namespace

// An attempt, and once it succeeds the connection it became.
class ClientConnection final : public TCustomWinSocket
{
public:
    ClientConnection(TClientSocket* owner, int handle, QString serverAddress)
        : TCustomWinSocket(handle, std::move(serverAddress))
        , Owner(owner)
    {
        Limit.setSingleShot(true);
        Limit.callOnTimeout([this] {
            // The handlers may drop the component's reference.
            const auto keepAlive = shared_from_this();
            if (!Established && Connected())
                RunGuarded([this] { Fail(ETIMEDOUT); });
        });
    }

    // Starts the attempt's wait for the server's answer.
    void Await()
    {
        Watch(EPOLLOUT);
        Limit.start(ConnectLimit);
    }

    bool Active() const { return Established && Connected(); }

    // Given up, or its component is gone: no event any more.
    void Detach()
    {
        Owner = nullptr;
        CloseSilently();
    }

    void FailLater(int errorCode)
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak = weak_from_this(), errorCode] {
                const auto self = std::static_pointer_cast<ClientConnection>(weak.lock());
                if (self && self->Connected())
                    RunGuarded([&] { self->Fail(errorCode); });
            },
            Qt::QueuedConnection);
    }

    // One read of at most ReadLimit bytes. A read that finds more waiting
    // after them is too long: what follows of it, up to the moment the
    // connection is found empty, is dropped.
    QByteArray Receive()
    {
        char buffer[TClientSocket::ReadLimit];
        qsizetype size = 0;
        while (size < TClientSocket::ReadLimit) {
            const ssize_t count = recv(SocketHandle(), buffer + size, sizeof buffer - size_t(size), MSG_DONTWAIT);
            if (count > 0)
                size += count;
            // At the server's close, its notification follows.
            else if (count == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            else if (errno != EINTR) {
                Overlong = false;
                Close();
                return {};
            }
        }
        const bool tail = Overlong;
        int waiting = 0;
        Overlong = size == TClientSocket::ReadLimit && ioctl(SocketHandle(), FIONREAD, &waiting) == 0 && waiting > 0;
        return tail ? QByteArray() : QByteArray(buffer, size);
    }

    QString LocalAddress() const
    {
        sockaddr_in local {};
        socklen_t size = sizeof local;
        if (!Connected() || getsockname(SocketHandle(), reinterpret_cast<sockaddr*>(&local), &size) != 0
            || local.sin_family != AF_INET || local.sin_addr.s_addr == htonl(INADDR_ANY))
            return {};
        return Dotted(local.sin_addr);
    }

protected:
    void Notified(uint32_t events) override
    {
        if (Established) {
            TCustomWinSocket::Notified(events);
            return;
        }
        Limit.stop();
        if (const int errorCode = PendingError()) {
            Fail(errorCode);
            return;
        }
        Established = true;
        // Whatever the server sent or did meanwhile is notified at once.
        Watch(EPOLLIN | EPOLLRDHUP);
        if (Owner)
            Run(Owner->OnConnect);
    }

    void ReadEvent() override
    {
        int waiting = 0;
        if (!Owner || !Owner->OnRead || ioctl(SocketHandle(), FIONREAD, &waiting) != 0 || waiting == 0)
            return;
        // Edge-triggered, bytes the handler leaves would never be notified again,
        // nor a close or an error that came while its nested loop ran. Looking
        // again from the event loop lets everything else in between the pieces of
        // a long read.
        const auto again = qScopeGuard([this] {
            if (Connected())
                WatchAgain();
        });
        if (Overlong)
            Receive();
        else
            Run(Owner->OnRead);
    }

    void ErrorEvent(TErrorEvent kind, int& errorCode) override
    {
        if (Owner)
            Run(Owner->OnError, kind, errorCode);
    }

    void DisconnectEvent() override
    {
        if (Owner)
            Run(Owner->OnDisconnect);
    }

private:
    void Fail(int errorCode)
    {
        CloseSilently();
        ErrorEvent(eeConnect, errorCode);
        RaiseUnhandled(errorCode);
    }

    TClientSocket* Owner;
    bool Established = false;
    // The read under way is longer than ReadLimit.
    bool Overlong = false;
    QTimer Limit;
};

TClientSocket::TClientSocket() = default;

TClientSocket::~TClientSocket()
{
    if (Connection)
        Connection->Detach();
}

void TClientSocket::Open()
{
    if (Connection) {
        Connection->Detach();
        Connection.reset();
    }
    if (Address.isEmpty())
        FailAtOnce(OnDisconnect, QStringLiteral("No server address to connect to"));
    in_addr server {};
    // A NUL would end the text early for inet_pton.
    if (Address.contains(QChar::Null) || inet_pton(AF_INET, Address.toLatin1().constData(), &server) != 1)
        FailAtOnce(OnDisconnect, QStringLiteral("'%1' is not an IPv4 address").arg(Address));
    uint16_t port = 0;
    try {
        port = NetworkPort(Port);
    } catch (const ESocketError& error) {
        FailAtOnce(OnDisconnect, error.Message);
    }

    const int handle = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (handle < 0)
        FailAtOnce(OnDisconnect, SystemErrorText(errno));
    const auto connection = std::make_shared<ClientConnection>(this, handle, Dotted(server));
    try {
        KeepConnectionAlive(handle);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = port;
        address.sin_addr = server;
        const int result = ::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const int errorCode = result == 0 ? 0 : errno;
        if (errorCode == 0 || errorCode == EINPROGRESS)
            connection->Await();
        else if (KnownAtOnce(errorCode))
            connection->FailLater(errorCode);
        else
            throw ESocketError(SystemErrorText(errorCode));
    } catch (const ESocketError& error) {
        FailAtOnce(OnDisconnect, error.Message);
    }
    Connection = connection;
}

void TClientSocket::Close()
{
    if (!Active())
        return;
    // OnDisconnect may open anew and so drop the connection being closed.
    const auto connection = Connection;
    connection->Close();
}

bool TClientSocket::Active() const
{
    return Connection && Connection->Active();
}

QByteArray TClientSocket::ReceiveText()
{
    if (!Active())
        return {};
    // A failing receive runs OnDisconnect, which may open anew.
    const auto connection = Connection;
    return connection->Receive();
}

QString TClientSocket::LocalAddress() const
{
    return Connection ? Connection->LocalAddress() : QString();
}

QString TClientSocket::RemoteAddress() const
{
    return Active() ? Connection->RemoteAddress() : QString();
}
