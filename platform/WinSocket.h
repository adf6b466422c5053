#pragma once

#include "Exception.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>

// The system's text for an error number, in the user's language.
QString SystemErrorText(int errorCode);

// The kinds of error a connection reports, in the class library's order.
enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept };

// A socket error that no handler took care of, or a socket that cannot be opened.
class ESocketError : public Exception
{
public:
    explicit ESocketError(QString message, int errorCode = 0)
        : Exception(std::move(message))
        , ErrorCode(errorCode)
    {
    }

    // The system's error number, where there is one.
    int ErrorCode;
};

// One TCP connection, non-blocking, with its events handled on the main thread.
// The component that made it owns it and hears of its errors and of its end.
class TCustomWinSocket : public std::enable_shared_from_this<TCustomWinSocket>
{
public:
    virtual ~TCustomWinSocket();
    TCustomWinSocket(const TCustomWinSocket&) = delete;
    TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

    // The peer's IPv4 address in dotted-decimal form.
    QString RemoteAddress() const { return PeerAddress; }
    // False from the moment the connection is closed.
    bool Connected() const { return Handle >= 0; }

    // One send that never waits. What the connection cannot take at once is
    // dropped without a report; any other failure reports an error of kind eeSend
    // and closes the connection before returning. A text the kernel takes only in
    // part is finished later, and texts that come meanwhile are dropped, so the
    // peer only ever receives whole texts.
    void SendText(const QByteArray& text);

    // Closes at once; the owner's disconnect event runs before this returns.
    void Close();

protected:
    TCustomWinSocket(int handle, QString remoteAddress);

    // The owner's events. ErrorEvent clears errorCode to say the error was handled.
    virtual void ErrorEvent(TErrorEvent kind, int& errorCode) = 0;
    virtual void DisconnectEvent() = 0;
    // Data waits, or the peer has closed; heard only by a connection watched for
    // EPOLLIN, and followed by the close when the peer has closed.
    virtual void ReadEvent() { }

    // Starts watching the connection for the given (epoll) events, or changes them.
    void Watch(uint32_t events);
    // What is ready at this moment is notified again, as if it had just happened.
    void WatchAgain();
    // Closes without any event, for an owner that shuts down.
    void CloseSilently();

    virtual void Notified(uint32_t events);
    int SocketHandle() const { return Handle; }
    // The error the socket holds (SO_ERROR), and clears it.
    int PendingError() const;
    // Raises an error that the owner's handler left set.
    static void RaiseUnhandled(int errorCode);

private:
    bool FlushUnsent();
    qsizetype Send(const char* data, qsizetype size);
    void WatchWritable(bool writable);

    int Handle;
    QString PeerAddress;
    uint32_t WatchedEvents = 0;
    // After an error notification the connection is no longer watched: a dead
    // connection would only repeat the news, and the next send finds it out.
    bool Watched = false;
    // The tail of a text the kernel took only in part.
    QByteArray Unsent;
};
