#pragma once

#include "RemoteAccessProbe.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// TUN devices posing as the kernel's PPP links, made in a network namespace of the
// test's own (OwnNetworkNamespace).

constexpr int ARPHRD_PPP_TYPE = 512;

inline QString ErrnoText(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), qt_error_string(errno));
}

class TunDevice
{
public:
    explicit TunDevice(const char* name)
        : Fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC))
    {
        ifreq request {};
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (Fd < 0)
            Error = ErrnoText("open /dev/net/tun");
        else
            Check(ioctl(Fd, TUNSETIFF, &request), "TUNSETIFF");
        std::memcpy(Name, request.ifr_name, IFNAMSIZ);
    }
    ~TunDevice() { Remove(); }

    // A link type can change only while the device is down.
    void SetLinkType(int type) { Check(ioctl(Fd, TUNSETLINK, type), "TUNSETLINK"); }
    void SetCarrier(int on) { Check(ioctl(Fd, TUNSETCARRIER, &on), "TUNSETCARRIER"); }

    void BringUp()
    {
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request {};
        std::memcpy(request.ifr_name, Name, IFNAMSIZ);
        Check(ioctl(sock, SIOCGIFFLAGS, &request), "SIOCGIFFLAGS");
        request.ifr_flags |= IFF_UP;
        Check(ioctl(sock, SIOCSIFFLAGS, &request), "SIOCSIFFLAGS");
        close(sock);
    }

    // A device that is not persistent vanishes when its descriptor closes.
    void Remove()
    {
        if (Fd >= 0)
            close(Fd);
        Fd = -1;
    }

    HRASCONN Index() const { return if_nametoindex(Name); }

    QString Error;

private:
    void Check(int result, const char* what)
    {
        if (result != 0 && Error.isEmpty())
            Error = ErrnoText(what);
    }

    int Fd;
    char Name[IFNAMSIZ] {};
};

// Link changes reach the flags through the kernel's link watcher some time after
// the carrier changes; its link notifications say when to look again.
class LinkEvents
{
public:
    LinkEvents()
        : Fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE))
    {
        sockaddr_nl address {};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK;
        bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~LinkEvents() { close(Fd); }

    // The poll's summary once it reads expected, or the last one read when no
    // further link event came in time.
    QString WaitFor(const QString& expected)
    {
        for (;;) {
            const QString seen = Summary(PollConnections());
            pollfd events { Fd, POLLIN, 0 };
            if (seen == expected || poll(&events, 1, 10000) <= 0)
                return seen;
            char buffer[8192];
            while (recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) { }
        }
    }

private:
    int Fd;
};
