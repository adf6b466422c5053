#pragma once

#include "WinSocket.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

class ClientConnection;

// The class library's non-blocking client socket: one TCP connection over IPv4 to
// a dotted address (names are looked up by THostLookup), with its outcome, its data and its end
// arriving later as events on the main thread, through the handler guard.
class TClientSocket
{
public:
    TClientSocket();
    // Closes a held connection without any event.
    ~TClientSocket();
    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;

    // Set only while not Active.
    QString Address;
    int32_t Port = 5001;

    // Starts an attempt and returns; an attempt under way is given up for the new
    // one. A failure found at once (an empty or unparsable address, a socket the
    // system refuses) ends the attempt: OnDisconnect runs, then ESocketError is raised.
    void Open();
    // Closes a connection that is Active; OnDisconnect runs before this returns.
    // Without an Active connection it does nothing.
    void Close();
    // True from the moment the connection is established until its end is
    // reported through OnDisconnect. False while an attempt is under way.
    bool Active() const;

    // Every byte waiting on the connection at this moment, as one text, when
    // they are no more than ReadLimit. A longer read gives its first ReadLimit
    // bytes, and the component drops the rest itself, ReadLimit bytes at each
    // pass of the event loop, without notifying OnRead: a server that sends
    // without pause costs neither memory nor the program's answers. When
    // receiving fails, the connection is closed (OnDisconnect runs) and the text
    // is empty.
    QByteArray ReceiveText();
    // Far more than a status message, which is a few bytes.
    static constexpr qsizetype ReadLimit = 4096;
    // The client's own IPv4 address of the connection, dotted; empty when there
    // is none or it cannot be had.
    QString LocalAddress() const;
    // The server's IPv4 address, dotted, while connected; empty otherwise.
    QString RemoteAddress() const;

    // The attempt succeeded: the connection is Active.
    std::function<void()> OnConnect;
    // Data arrived.
    std::function<void()> OnRead;
    // An error: eeConnect for a failed attempt (which never becomes Active),
    // eeDisconnect when an established connection ends with an error (it stays
    // Active), eeReceive, eeSend or eeGeneral as their notifications say. The
    // handler clears errorCode to say it took care of it; otherwise ESocketError
    // is raised after it.
    std::function<void(TErrorEvent kind, int& errorCode)> OnError;
    // The connection ended: the server closed it, receiving failed, or Close. Active
    // is already false when this runs.
    std::function<void()> OnDisconnect;

private:
    std::shared_ptr<ClientConnection> Connection;
};
