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

    // Raises ESocketError with the system's text when it cannot listen. Raises
    // the process's soft descriptor limit to its hard limit first, so that the
    // server can hold as many clients as the system lets it.
    void Open();
    // Ends listening and closes every connection without sending anything and
    // without any event.
    void Close();
    // Ends listening only: the connections stay open and listed.
    void CloseListening();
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
    // Clients are being turned away for want of descriptors (EMFILE, ENFILE), or
    // accepting has stopped for want of memory and resumes by itself. A client
    // beyond what the descriptors allow is accepted and closed at once, so it sees
    // a clean close instead of a connect that never gets an answer. Raised once,
    // and again only after a client has been served since; with no handler it is
    // raised as ESocketError.
    std::function<void(int errorCode)> OnListenError;

private:
    friend class TServerClientWinSocket;

    void Accept();
    void Admit(int handle, QString remoteAddress);
    int TurnAwayWithSpare();
    void ReportShortage(int errorCode);
    void PauseAccepting(int errorCode);
    void ClientClosed(TServerClientWinSocket* client);
    void UnlistLater(const std::shared_ptr<TServerClientWinSocket>& client);

    int ListenHandle = -1;
    std::vector<std::shared_ptr<TServerClientWinSocket>> Clients;
    // Open connections, and how many the descriptors left for them allow: the
    // rest of the limit is kept for the process's own files, threads and display.
    int OpenConnections = 0;
    int Capacity = 0;
    // Held only to be given up for a moment, so that a client can be taken and
    // closed when every other descriptor is in use.
    int SpareHandle = -1;
    bool ShortageReported = false;
    bool AcceptPaused = false;
    // Finds descriptors freed elsewhere in the process.
    TTimer AcceptRetry;
};
