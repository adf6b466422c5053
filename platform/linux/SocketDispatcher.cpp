#include "SocketDispatcher.h"

#include "Application.h"
#include "WinSocket.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

TSocketDispatcher& SocketDispatcher()
{
    // Never destroyed: sockets may still be closed while the process ends, after
    // the application object has gone.
    static TSocketDispatcher* dispatcher = new TSocketDispatcher;
    return *dispatcher;
}

QString SystemErrorText(int errorCode)
{
    return QString::fromLocal8Bit(std::strerror(errorCode));
}

TSocketDispatcher::TSocketDispatcher()
    : Epoll(epoll_create1(EPOLL_CLOEXEC))
{
    if (Epoll < 0)
        throw ESocketError(SystemErrorText(errno));
    // A peer that has gone must never end the program through a write to it.
    std::signal(SIGPIPE, SIG_IGN);
    Notifier = new QSocketNotifier(Epoll, QSocketNotifier::Read);
    QObject::connect(Notifier, &QSocketNotifier::activated, [this] { Dispatch(); });
}

void TSocketDispatcher::Watch(int handle, uint32_t events, Handler handler)
{
    const uint32_t serial = ++NextSerial;
    Control(EPOLL_CTL_ADD, handle, events, serial);
    Watchers[handle] = { serial, std::move(handler) };
}

void TSocketDispatcher::Change(int handle, uint32_t events)
{
    const auto found = Watchers.find(handle);
    if (found != Watchers.end())
        Control(EPOLL_CTL_MOD, handle, events, found->second.Serial);
}

void TSocketDispatcher::Forget(int handle)
{
    if (Watchers.erase(handle))
        epoll_ctl(Epoll, EPOLL_CTL_DEL, handle, nullptr);
}

void TSocketDispatcher::Control(int operation, int handle, uint32_t events, uint32_t serial)
{
    epoll_event event {};
    event.events = events | EPOLLET;
    event.data.u64 = (uint64_t(serial) << 32) | uint32_t(handle);
    if (epoll_ctl(Epoll, operation, handle, &event) != 0)
        throw ESocketError(SystemErrorText(errno));
}

// One batch per activation: what is left keeps the epoll descriptor readable and
// comes in the next pass, after the loop has looked at everything else.
void TSocketDispatcher::Dispatch()
{
    epoll_event events[256];
    const int count = epoll_wait(Epoll, events, std::size(events), 0);
    for (int i = 0; i < count; ++i) {
        const int handle = int(uint32_t(events[i].data.u64));
        const uint32_t serial = uint32_t(events[i].data.u64 >> 32);
        const auto found = Watchers.find(handle);
        // An earlier handler of this batch may have forgotten it.
        if (found == Watchers.end() || found->second.Serial != serial)
            continue;
        // The handler may forget itself; the copy outlives that.
        const Handler handler = found->second.Run;
        RunGuarded([&] { handler(events[i].events); });
    }
}
