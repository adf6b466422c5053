#pragma once

#include "WinSocket.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <unordered_map>

class QSocketNotifier;

// Every socket of the process is watched through one epoll descriptor behind one
// notifier: Qt's own dispatcher polls each notifier on every pass of the loop,
// which with thousands of clients made a broadcast take seconds.
//
// Registrations are edge-triggered: a handler hears of a change of state once and
// must take everything that is ready. Handlers run on the main thread, each
// through the handler guard, also inside nested loops of modal windows.
class TSocketDispatcher
{
public:
    // Receives the epoll events of one notification.
    using Handler = std::function<void(uint32_t events)>;

    void Watch(int handle, uint32_t events, Handler handler);
    void Change(int handle, uint32_t events);
    // Before the descriptor is closed. Nothing when it is not watched.
    void Forget(int handle);

private:
    TSocketDispatcher();
    friend TSocketDispatcher& SocketDispatcher();

    struct Watcher
    {
        uint32_t Serial;
        Handler Run;
    };

    void Dispatch();
    void Control(int operation, int handle, uint32_t events, uint32_t serial);

    int Epoll;
    QSocketNotifier* Notifier;
    std::unordered_map<int, Watcher> Watchers;
    // Tells a descriptor number watched again apart from the one forgotten under
    // it, whose events may still be waiting in the current batch.
    uint32_t NextSerial = 0;
};

// The process's dispatcher, made on first use; from then on SIGPIPE is ignored.
TSocketDispatcher& SocketDispatcher();
