#pragma once

#include "Timer.h"
#include "WinSocket.h"

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TServerClientWinSocket;

// The class library's non-blocking listening socket: TCP over IPv4 on all local
// addresses, one connection per client, every event on the main thread.
// The server only ever sends; what clients send stays unread and wakes nothing.
class TServerSocket : public QObject
{
    Q_OBJECT
public:
    explicit TServerSocket(QObject* owner);
    // Closes as Close does.
    ~TServerSocket() override;

    // The server listens at the lowest 16 bits; 0 lets the system choose.
    int32_t Port = 0;
    // The port listened at while active, else 0.
    uint16_t LocalPort() const;

    // Raises ESocketError with the system's text when it cannot listen.
    void Open();
    // Ends listening and closes every connection without sending anything and
    // without any event.
    void Close();
    bool Active() const { return ListenHandle >= 0; }

    // The connections in the order they were accepted. A closed connection stays
    // listed until control is back in the event loop, so indices stay stable in
    // every handler and while a broadcast runs.
    int ActiveConnections() const { return int(Clients.size()); }
    TCustomWinSocket* Connections(int index) const;

    // The new connection is already listed.
    std::function<void(TCustomWinSocket* socket)> OnClientConnect;
    // The connection is no longer Connected() but still listed.
    std::function<void(TCustomWinSocket* socket)> OnClientDisconnect;
    // errorCode holds the system error; left non-zero (or with no handler) it is
    // raised as ESocketError.
    std::function<void(TCustomWinSocket* socket, TErrorEvent kind, int& errorCode)> OnClientError;
    // Accepting has stopped, mostly for want of descriptors (EMFILE, ENFILE) or
    // memory; it resumes by itself. Raised once, and again only after the waiting
    // clients have all been taken; with no handler it is raised as ESocketError.
    std::function<void(int errorCode)> OnListenError;

private:
    friend class TServerClientWinSocket;

    void Accept();
    void Admit(int handle, QString remoteAddress);
    void PauseAccepting(int errorCode);
    void ClientClosed(TServerClientWinSocket* client);
    void UnlistLater(const std::shared_ptr<TServerClientWinSocket>& client);

    int ListenHandle = -1;
    std::vector<std::shared_ptr<TServerClientWinSocket>> Clients;
    bool AcceptPaused = false;
    // Finds descriptors freed elsewhere in the process.
    TTimer AcceptRetry;
};
