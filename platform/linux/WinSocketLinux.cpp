#include "WinSocket.h"

#include "SocketDispatcher.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// The kind an error reaches the owner with follows from where it was found, not
// from its number:
// - eeSend: a send fails (EPIPE, ECONNRESET, ETIMEDOUT, ...); the connection is
//   then closed.
// - eeDisconnect: the socket reports an error by itself, EPOLLERR or EPOLLHUP with
//   SO_ERROR set (ECONNRESET when the peer resets, ETIMEDOUT when keepalive finds
//   the peer gone, EHOSTUNREACH, ...): the peer's close, carrying an error. The
//   connection is no longer watched; what follows is the owner's: a server's
//   connection closes, a client's stays open.
// Reading and connecting belong to the components that do them, and so do their
// kinds. Failing to accept is an error of the listening socket, not of a
// connection: TServerSocket reports it through OnListenError, never as eeAccept.
void TCustomWinSocket::RaiseUnhandled(int errorCode)
{
    if (errorCode != 0)
        throw ESocketError(
            QStringLiteral("Socket error: %1 (%2)").arg(SystemErrorText(errorCode)).arg(errorCode));
}

int TCustomWinSocket::PendingError() const
{
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(Handle, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

TCustomWinSocket::TCustomWinSocket(int handle, QString remoteAddress)
    : Handle(handle)
    , PeerAddress(std::move(remoteAddress))
{
}

TCustomWinSocket::~TCustomWinSocket()
{
    CloseSilently();
}

void TCustomWinSocket::Watch(uint32_t events)
{
    WatchedEvents = events;
    if (Watched) {
        WatchAgain();
        return;
    }
    SocketDispatcher().Watch(Handle, events, [weak = weak_from_this()](uint32_t notified) {
        if (const auto self = weak.lock())
            self->Notified(notified);
    });
    Watched = true;
}

// Changing a registration makes epoll look at the socket afresh.
void TCustomWinSocket::WatchAgain()
{
    WatchWritable(!Unsent.isEmpty());
}

void TCustomWinSocket::Close()
{
    if (!Connected())
        return;
    CloseSilently();
    DisconnectEvent();
}

void TCustomWinSocket::CloseSilently()
{
    if (!Connected())
        return;
    if (Watched)
        SocketDispatcher().Forget(Handle);
    Watched = false;
    ::close(Handle);
    Handle = -1;
    Unsent.clear();
}

void TCustomWinSocket::SendText(const QByteArray& text)
{
    if (!Connected())
        return;
    // A failure runs handlers that may drop the owner's reference.
    const auto keepAlive = shared_from_this();
    if (!Unsent.isEmpty() && !FlushUnsent())
        return;
    const qsizetype taken = Send(text.constData(), text.size());
    if (taken > 0 && taken < text.size()) {
        Unsent = text.mid(taken);
        WatchWritable(true);
    }
}

// Returns the bytes the kernel took, 0 when it took none, -1 when the send failed
// and the connection is closed.
qsizetype TCustomWinSocket::Send(const char* data, qsizetype size)
{
    const ssize_t sent = ::send(Handle, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0)
        return sent;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    int errorCode = errno;
    ErrorEvent(eeSend, errorCode);
    Close();
    RaiseUnhandled(errorCode);
    return -1;
}

// True when nothing is owed any more.
bool TCustomWinSocket::FlushUnsent()
{
    const qsizetype taken = Send(Unsent.constData(), Unsent.size());
    if (taken < 0)
        return false;
    Unsent.remove(0, taken);
    if (!Unsent.isEmpty())
        return false;
    WatchWritable(false);
    return true;
}

void TCustomWinSocket::WatchWritable(bool writable)
{
    if (Watched)
        SocketDispatcher().Change(Handle, writable ? WatchedEvents | EPOLLOUT : WatchedEvents);
}

void TCustomWinSocket::Notified(uint32_t events)
{
    if (events & (EPOLLERR | EPOLLHUP)) {
        if (int errorCode = PendingError()) {
            SocketDispatcher().Forget(Handle);
            Watched = false;
            ErrorEvent(eeDisconnect, errorCode);
            RaiseUnhandled(errorCode);
            return;
        }
    }
    // Data the peer sent before its close is read first.
    if (events & EPOLLIN)
        ReadEvent();
    if (events & (EPOLLRDHUP | EPOLLHUP))
        Close();
    else if ((events & EPOLLOUT) && !Unsent.isEmpty())
        FlushUnsent();
}
